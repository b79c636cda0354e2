// base/json against nlohmann-json on one telemetry-like document: a packet of 500 metrics with
// labels, encoded from and decoded into the same typed records by both libraries. Times travel as
// RFC 3339 text in both (nlohmann through base/time's formatter and parser).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"

namespace {

namespace json = quorvin::base::json;
namespace qtime = quorvin::base::time;

// Field order and omit rules in JsonFields are mirrored by the nlohmann to_json and from_json
// below, so both libraries read and write the same keys.
struct Metric {
  qtime::Time ts;
  std::string kind;
  std::string target;
  std::string layer;
  double value = 0;
  std::string unit;
  std::map<std::string, std::string> labels;
  std::string monitor_id;
  int32_t config_serial = 0;

  // kOmitEmpty fields are skipped when empty (strings, maps) or zero (config_serial); ts, kind and
  // value are always written.
  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("ts", &Metric::ts), Field("kind", &Metric::kind),
                        Field("target", &Metric::target, json::kOmitEmpty),
                        Field("layer", &Metric::layer, json::kOmitEmpty),
                        Field("value", &Metric::value),
                        Field("unit", &Metric::unit, json::kOmitEmpty),
                        Field("labels", &Metric::labels, json::kOmitEmpty),
                        Field("monitor_id", &Metric::monitor_id, json::kOmitEmpty),
                        Field("config_serial", &Metric::config_serial, json::kOmitEmpty));
  }
};

// The packet envelope; its metrics array holds all 500 Metric records.
struct Packet {
  int32_t schema_version = 0;
  std::string agent_id;
  std::string site_id;
  uint64_t sequence = 0;
  qtime::Time sent_at;
  std::vector<Metric> metrics;

  static constexpr auto JsonFields() {
    using json::Field;
    return json::Fields(Field("schema_version", &Packet::schema_version),
                        Field("agent_id", &Packet::agent_id), Field("site_id", &Packet::site_id),
                        Field("sequence", &Packet::sequence), Field("sent_at", &Packet::sent_at),
                        Field("metrics", &Packet::metrics, json::kOmitEmpty));
  }
};

// The same records for nlohmann, with the same omit rules.
void to_json(nlohmann::json& j, const Metric& m) {
  // Starting from an empty object keeps nlohmann's output to exactly the keys set here.
  j = nlohmann::json::object();
  j["ts"] = qtime::FormatRFC3339Nano(m.ts);
  j["kind"] = m.kind;
  if (!m.target.empty()) j["target"] = m.target;
  if (!m.layer.empty()) j["layer"] = m.layer;
  j["value"] = m.value;
  if (!m.unit.empty()) j["unit"] = m.unit;
  if (!m.labels.empty()) j["labels"] = m.labels;
  if (!m.monitor_id.empty()) j["monitor_id"] = m.monitor_id;
  // Zero serials are left out; in MakePacket every i divisible by 7 has serial 0, so about one
  // metric in seven lacks the key.
  if (m.config_serial != 0) j["config_serial"] = m.config_serial;
}

void from_json(const nlohmann::json& j, Metric& m) {
  // at() throws when a required key is missing; optional keys go through find and keep their
  // defaults when absent.
  m.ts = *qtime::ParseRFC3339(j.at("ts").get_ref<const std::string&>());
  j.at("kind").get_to(m.kind);
  if (auto it = j.find("target"); it != j.end()) it->get_to(m.target);
  if (auto it = j.find("layer"); it != j.end()) it->get_to(m.layer);
  j.at("value").get_to(m.value);
  if (auto it = j.find("unit"); it != j.end()) it->get_to(m.unit);
  if (auto it = j.find("labels"); it != j.end()) it->get_to(m.labels);
  if (auto it = j.find("monitor_id"); it != j.end()) it->get_to(m.monitor_id);
  if (auto it = j.find("config_serial"); it != j.end()) it->get_to(m.config_serial);
}

void to_json(nlohmann::json& j, const Packet& p) {
  j = nlohmann::json::object();
  j["schema_version"] = p.schema_version;
  j["agent_id"] = p.agent_id;
  j["site_id"] = p.site_id;
  j["sequence"] = p.sequence;
  j["sent_at"] = qtime::FormatRFC3339Nano(p.sent_at);
  // Serialises the vector through the Metric to_json above.
  if (!p.metrics.empty()) j["metrics"] = p.metrics;
}

void from_json(const nlohmann::json& j, Packet& p) {
  j.at("schema_version").get_to(p.schema_version);
  j.at("agent_id").get_to(p.agent_id);
  j.at("site_id").get_to(p.site_id);
  j.at("sequence").get_to(p.sequence);
  // The ParseRFC3339 result is dereferenced directly, as for ts.
  p.sent_at = *qtime::ParseRFC3339(j.at("sent_at").get_ref<const std::string&>());
  if (auto it = j.find("metrics"); it != j.end()) it->get_to(p.metrics);
}

// Fields cycle through their tables with moduli 8, 6, 5 and 5, so combinations vary across the 500
// metrics; e.g. i = 7 gives wifi.signal_dbm, gateway, layer host, unit bytes.
Packet MakePacket() {
  static const char* kKinds[] = {"probe.icmp.rtt_ms", "probe.icmp.loss_pct", "probe.dns.resolve_ms",
                                 "probe.http.ttfb_ms", "host.cpu.pct", "host.mem.used_bytes",
                                 "iface.rx_bps", "wifi.signal_dbm"};
  static const char* kTargets[] = {"1.1.1.1", "gateway", "example.org", "eth0", "wlan0", "/"};
  // The empty layer, hit when i % 5 == 4, is omitted from the output, exercising the omit path.
  static const char* kLayers[] = {"network", "internet", "host", "lan", ""};
  static const char* kUnits[] = {"ms", "pct", "bytes", "bps", "dbm"};
  Packet p;
  p.schema_version = 5;
  p.agent_id = "agent_3f2c9a1e-8b7d-4c6e-9f10-2a3b4c5d6e7f";
  p.site_id = "site_default";
  p.sequence = 1234567;
  p.sent_at = qtime::Time::Date(2026, 12, 14, 10, 30, 15, 123456789);
  for (int i = 0; i < 500; i++) {
    Metric m;
    // Seconds cycle 0–59 with millisecond fractions: i = 1 gives (7919 % 1000) = 919 ms.
    m.ts = qtime::Time::Date(2026, 12, 14, 10, 30, i % 60, (i * 7919) % 1000 * 1000000);
    m.kind = kKinds[i % 8];
    m.target = kTargets[i % 6];
    m.layer = kLayers[i % 5];
    // Every fourth value is a whole number, e.g. i = 4 gives 4096.0; the rest are fractional, e.g.
    // i = 1 gives 13.076.
    m.value = (i % 4 == 0) ? i * 1024.0 : 12.345 + i * 0.731;
    m.unit = kUnits[i % 5];
    // Two labels each, with a third on every third metric.
    m.labels = {{"agent", "desk-01"}, {"iface", i % 2 ? "eth0" : "wlan0"}};
    if (i % 3 == 0) m.labels["resolver"] = "192.168.1.1:53";
    // Only even-indexed metrics carry a monitor_id; odd ones omit the key.
    if (i % 2 == 0) m.monitor_id = "probe_0c9d8e7f-6a5b-4c3d-2e1f-0a9b8c7d6e5f";
    m.config_serial = i % 7;
    p.metrics.push_back(std::move(m));
  }
  return p;
}

// Built once on first use and shared by every benchmark, so no benchmark's time includes building
// it.
const Packet& Data() {
  static const Packet p = MakePacket();
  return p;
}
// base/json's encoding serves as the decode input for both libraries and as the byte count for
// every benchmark's throughput.
const std::string& Text() {
  static const std::string t = *json::Marshal(Data());
  return t;
}

void BM_Encode_BaseJson(benchmark::State& state) {
  const Packet& p = Data();
  for (auto _ : state) {
    auto s = json::Marshal(p);
    benchmark::DoNotOptimize(s);
  }
  // Throughput counts the bytes of the base/json text, the same figure used by every other
  // benchmark here.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_BaseJson);

void BM_Encode_Nlohmann(benchmark::State& state) {
  const Packet& p = Data();
  for (auto _ : state) {
    std::string s = nlohmann::json(p).dump();
    benchmark::DoNotOptimize(s);
  }
  // Counted with base/json's text length rather than the length of nlohmann's own output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_Encode_Nlohmann);

void BM_Decode_BaseJson(benchmark::State& state) {
  const std::string& t = Text();
  for (auto _ : state) {
    Packet p;
    // Unmarshal's result is truthy on failure, which skips the benchmark.
    if (json::Unmarshal(t, p)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Decode_BaseJson);

void BM_Decode_Nlohmann(benchmark::State& state) {
  const std::string& t = Text();
  for (auto _ : state) {
    // get<Packet> goes through the from_json overloads above, so this times parsing plus typed
    // conversion.
    Packet p = nlohmann::json::parse(t).get<Packet>();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Decode_Nlohmann);

// For context: nlohmann's text stages alone, without the typed records.
void BM_Nlohmann_DumpOnly(benchmark::State& state) {
  // The tree is built once outside the loop, so only dump() is timed.
  const nlohmann::json j = Data();
  for (auto _ : state) {
    std::string s = j.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_Nlohmann_DumpOnly);

void BM_Nlohmann_ParseOnly(benchmark::State& state) {
  const std::string& t = Text();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_Nlohmann_ParseOnly);

// Both libraries on the same document in one run, reported as a ratio (nlohmann time divided by
// base/json time: above 1 means base/json is faster).
template <class F>
double NanosPerCall(F&& f) {
  using Clock = std::chrono::steady_clock;
  // Five untimed calls before the measured loop starts.
  for (int i = 0; i < 5; i++) f();  // warm up
  int n = 0;
  auto start = Clock::now();
  auto end = start;
  // do-while guarantees n ≥ 1, so the division below never divides by zero; calls continue until
  // 300 ms pass, e.g. about 6000 calls at 50 µs each.
  do {
    f();
    n++;
    end = Clock::now();
  } while (end - start < std::chrono::milliseconds(300));
  return std::chrono::duration<double, std::nano>(end - start).count() / n;
}

// Each measurement runs about 300 ms, so one iteration takes roughly 1.2 s for the four.
void BM_Ratio(benchmark::State& state) {
  const Packet& p = Data();
  const std::string& t = Text();
  double enc_base = 0, enc_nl = 0, dec_base = 0, dec_nl = 0;
  for (auto _ : state) {
    enc_base = NanosPerCall([&] { benchmark::DoNotOptimize(json::Marshal(p)); });
    enc_nl = NanosPerCall([&] { benchmark::DoNotOptimize(nlohmann::json(p).dump()); });
    dec_base = NanosPerCall([&] {
      Packet q;
      benchmark::DoNotOptimize(json::Unmarshal(t, q));
    });
    dec_nl = NanosPerCall([&] { benchmark::DoNotOptimize(nlohmann::json::parse(t).get<Packet>()); });
  }
  state.counters["enc_base_us"] = enc_base / 1000;
  state.counters["enc_nlohmann_us"] = enc_nl / 1000;
  // Both measurements come from the same run and process, so the ratio is less exposed to
  // differences between separate benchmark runs.
  state.counters["enc_ratio"] = enc_nl / enc_base;
  state.counters["dec_base_us"] = dec_base / 1000;
  state.counters["dec_nlohmann_us"] = dec_nl / 1000;
  state.counters["dec_ratio"] = dec_nl / dec_base;
  std::printf("document: %zu bytes, 500 metrics\n", t.size());
  std::printf("encode: base/json %.1f us, nlohmann %.1f us, ratio %.2f\n", enc_base / 1000,
              enc_nl / 1000, enc_nl / enc_base);
  std::printf("decode: base/json %.1f us, nlohmann %.1f us, ratio %.2f\n", dec_base / 1000,
              dec_nl / 1000, dec_nl / dec_base);
}
// A single iteration, because NanosPerCall already repeats each call.
BENCHMARK(BM_Ratio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
