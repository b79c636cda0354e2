// The agent link's frame encodings on a Packet frame of 500 metrics: MarshalFrame and
// UnmarshalFrame in protobuf and JSON, next to libprotobuf's own SerializeToString and
// ParseFromString of the same schema message (already converted). The protobuf path writes and
// reads the records straight from the bytes, with the UTF-8 check, the decoding bounds and the
// exactly-one rule; the library's figures are the yardstick (its parse gives no records).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/time/time.h"
#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"
#include "protocol/wire/pb/convert.h"

namespace {

namespace wire = quorvin::protocol::wire;
namespace telemetry = quorvin::protocol::telemetry;
using quorvin::base::time::Time;

wire::Frame PacketFrame() {
  auto p = std::make_shared<telemetry::Packet>();
  p->SchemaVersion = 5;
  p->AgentID = "agent_0b5f3c1e-8d2a-4c55-9a61-3f1e2d7c9b40";
  p->SiteID = "site_default";
  p->Sequence = 123456;
  p->SentAt = Time::Unix(1709604672, 123456789);
  p->ReportedConfigVersion = 42;
  const char* kinds[] = {"probe.icmp.rtt_ms", "probe.icmp.loss_pct", "probe.dns.latency_ms",
                         "probe.http.ttfb_ms", "host.cpu_pct"};
  for (int i = 0; i < 500; ++i) {
    telemetry::Metric m;
    m.TS = Time::Unix(1709604600 + i / 5, int64_t(i % 5) * 200'000'000);
    m.Kind = kinds[i % 5];
    m.Target = "target-" + std::to_string(i % 20) + ".example.com";
    m.Layer = "internet";
    m.Value = 12.25 + i * 0.37;
    m.Unit = "ms";
    m.Labels = {{"iface", "eth0"}, {"proto", "udp"}};
    m.MonitorID = "mon_" + std::to_string(i % 20);
    m.ConfigSerial = 7;
    p->Metrics.push_back(std::move(m));
  }
  wire::Frame f;
  f.Packet = p;
  return f;
}

void BM_MarshalFrame(benchmark::State& state, std::string_view ct) {
  const wire::Frame f = PacketFrame();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = wire::MarshalFrame(f, ct);
    if (!out) state.SkipWithError(out.error().text().c_str());
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(bytes);
}

void BM_UnmarshalFrame(benchmark::State& state, std::string_view ct) {
  const std::string in = *wire::MarshalFrame(PacketFrame(), ct);
  for (auto _ : state) {
    auto f = wire::UnmarshalFrame(in, ct);
    if (!f) state.SkipWithError(f.error().text().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.counters["bytes"] = double(in.size());
}

void BM_LibprotobufSerialize(benchmark::State& state) {
  quorvin::wire::v1::Frame m;
  wire::pb::ToProto(PacketFrame(), &m);
  for (auto _ : state) {
    std::string out;
    m.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_LibprotobufParse(benchmark::State& state) {
  quorvin::wire::v1::Frame src;
  wire::pb::ToProto(PacketFrame(), &src);
  const std::string in = src.SerializeAsString();
  for (auto _ : state) {
    quorvin::wire::v1::Frame m;
    m.ParseFromString(in);
    benchmark::DoNotOptimize(m);
  }
}

BENCHMARK_CAPTURE(BM_MarshalFrame, protobuf, wire::kContentTypeProtobuf);
BENCHMARK(BM_LibprotobufSerialize);
BENCHMARK_CAPTURE(BM_UnmarshalFrame, protobuf, wire::kContentTypeProtobuf);
BENCHMARK(BM_LibprotobufParse);
BENCHMARK_CAPTURE(BM_MarshalFrame, json, wire::kContentTypeJSON);
BENCHMARK_CAPTURE(BM_UnmarshalFrame, json, wire::kContentTypeJSON);

}  // namespace
