// Load test of the agent hub (not a Google Benchmark, and not run by `make bench`): N agents
// (default 200) connect over real WebSockets on 127.0.0.1 and each sends one 50-metric packet a
// second for D seconds (default 300), against a temporary database with 20 monitors. Every 10 s
// it prints the process's RSS and threads; at the end the acknowledgement latency (p50, p99) and
// the writer transactions per packet (ingest transactions and registry writes, counted at the
// hub's roles). Clients and server share the process: one client thread per agent. SQLite's
// page caches (64 MiB per connection) fill and its memory map (256 MiB) covers more of the file
// as the database grows, so the RSS is printed split: anonymous memory, the mapped files, and the
// anonymous memory less SQLite's heap.
//   build/bench/bench/agentws_load [agents] [seconds]
// The database goes to $QUORVIN_LOAD_DIR (default: the temporary directory); the default run
// writes some hundreds of MiB there (the size is printed at the end).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/crypto/crypto.h"
#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"
#include "server-core/agentws/adapters.h"
#include "server-core/agentws/hub.h"
#include "server-core/httpserver/httpserver.h"
#include "server-core/metrics/store.h"
#include "server-core/store/db.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace agentws = quorvin::servercore::agentws;
namespace store = quorvin::servercore::store;
namespace tel = quorvin::protocol::telemetry;
namespace qtime = quorvin::base::time;
using quorvin::base::Context;
using quorvin::base::Error;
using quorvin::base::Result;
using quorvin::protocol::frame::Frame;

constexpr int kMonitors = 20;

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "agentws_load: %s failed\n", what);
    std::exit(1);
  }
}

long StatusField(const char* name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(f, line))
    if (line.compare(0, n, name) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

std::string AgentID(int i) { return "agent_load_" + std::to_string(i); }
std::string Token(int i) { return "tok-load-" + std::to_string(i); }

// Counts what reaches the writer: every registry write and every ingest (one transaction each).
std::atomic<long> g_writes{0};

struct CountingRegistry final : agentws::Registry {
  explicit CountingRegistry(agentws::Registry& r) : in(r) {}
  agentws::Registry& in;
  Result<Identity> AuthenticateAgent(const Context& c, std::string_view t) override { return in.AuthenticateAgent(c, t); }
  Error TouchLastSeen(const Context& c, std::string_view a) override { ++g_writes; return in.TouchLastSeen(c, a); }
  Error MarkFirstConnected(const Context& c, std::string_view a) override { ++g_writes; return in.MarkFirstConnected(c, a); }
  Error RecordDisconnect(const Context& c, std::string_view a, std::string_view k) override {
    ++g_writes;
    return in.RecordDisconnect(c, a, k);
  }
  Error UpdateReportedInfo(const Context& c, std::string_view a, std::string_view h, std::string_view p,
                           std::string_view v) override {
    ++g_writes;
    return in.UpdateReportedInfo(c, a, h, p, v);
  }
  Error SetReportedConfigVersion(const Context& c, std::string_view a, int64_t v) override {
    ++g_writes;
    return in.SetReportedConfigVersion(c, a, v);
  }
  Error UpdatePermissions(const Context& c, std::string_view a,
                          const quorvin::protocol::permission::PermissionReport& r) override {
    ++g_writes;
    return in.UpdatePermissions(c, a, r);
  }
};

struct CountingIngest final : agentws::Ingester {
  explicit CountingIngest(agentws::Ingester& i) : in(i) {}
  agentws::Ingester& in;
  Result<quorvin::protocol::frame::Ack> Ingest(const Context& c, std::string_view a, std::string_view s,
                                               const tel::Packet& p) override {
    ++g_writes;
    return in.Ingest(c, a, s, p);
  }
};

Frame PacketFrame(uint64_t seq) {
  auto p = std::make_shared<tel::Packet>();
  p->SchemaVersion = 5;
  p->Sequence = seq;
  p->SentAt = qtime::Now();
  p->ReportedConfigVersion = -1;
  qtime::Time ts = qtime::Now();
  auto metric = [&](const std::string& kind, double v, const std::string& monitor, const std::string& target) {
    tel::Metric m;
    m.TS = ts;
    m.Kind = kind;
    m.Value = v;
    m.MonitorID = monitor;
    m.ConfigSerial = monitor.empty() ? 0 : 3;
    m.Target = target;
    p->Metrics.push_back(m);
  };
  for (int m = 0; m < kMonitors; ++m) {
    std::string id = "probe_" + std::to_string(m), target = "service-" + std::to_string(m) + ".example.com";
    metric("probe.tcp.ok", 1, id, target);
    metric("probe.tcp.connect_ms", 12.5 + m, id, target);
  }
  for (const char* k : {"host.cpu.pct", "host.mem.pct", "host.load.1m", "host.net.rx_bps", "host.net.tx_bps",
                        "agent.cpu_pct", "host.disk.pct", "iface.up", "wifi.signal_dbm", "wifi.quality_pct"})
    metric(k, 42, "", "host");
  return Frame{.Packet = p};
}

std::mutex g_latMu;
std::vector<double> g_latencies;  // milliseconds, guarded by g_latMu
std::atomic<long> g_packets{0}, g_failures{0};

void RunAgent(int i, const std::string& host, const std::string& port, qtime::Duration length,
              std::atomic<bool>& stop) {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  try {
    tcp::resolver r(ioc);
    beast::get_lowest_layer(ws).connect(r.resolve(host, port));
    ws.set_option(websocket::stream_base::decorator([i](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + Token(i));
      req.set(beast::http::field::sec_websocket_protocol, "quorvin.v1.protobuf");
    }));
    ws.handshake(host + ":" + port, "/api/v1/agent/ws");
    ws.binary(true);
    auto send = [&](const Frame& f) {
      auto b = quorvin::protocol::wire::MarshalFrame(f, quorvin::protocol::wire::kContentTypeProtobuf);
      must(bool(b), "marshal");
      ws.write(net::buffer(*b));
    };
    auto hello = std::make_shared<quorvin::protocol::frame::Hello>();
    hello->SchemaVersion = 5;
    hello->Hostname = "load-" + std::to_string(i);
    hello->Platform = "linux";
    hello->AgentVersion = "load";
    hello->ReportedConfigVersion = -1;
    send(Frame{.Hello = hello});
    // Spread the agents over the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 997 % 1000));
    auto next = std::chrono::steady_clock::now();
    auto end = next + std::chrono::nanoseconds(length.count());
    uint64_t seq = 0;
    std::vector<double> mine;
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      Frame f = PacketFrame(++seq);
      auto sent = std::chrono::steady_clock::now();
      send(f);
      for (;;) {
        beast::flat_buffer b;
        ws.read(b);
        auto got = quorvin::protocol::wire::UnmarshalFrame(beast::buffers_to_string(b.data()),
                                                           quorvin::protocol::wire::kContentTypeProtobuf);
        if (got && got->Ack && got->Ack->HighestSequence >= seq) break;
      }
      mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
      ++g_packets;
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    }
    ws.close(websocket::close_code::normal);
    std::lock_guard l(g_latMu);
    g_latencies.insert(g_latencies.end(), mine.begin(), mine.end());
  } catch (const std::exception& e) {
    ++g_failures;
    std::fprintf(stderr, "agent %d: %s\n", i, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int agents = argc > 1 ? std::atoi(argv[1]) : 200;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 300;

  const char* dir = std::getenv("QUORVIN_LOAD_DIR");
  std::string tmpl = ((dir && *dir) ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) /
                     "agentws-loadXXXXXX";
  must(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  auto opened = store::Open(tmpl + "/quorvin.db");
  must(bool(opened), "open");
  std::unique_ptr<store::DB> db = std::move(*opened);
  Context ctx;
  auto t0 = qtime::Time::Unix(0);
  must(bool(db->Exec(ctx, "INSERT INTO sites(id, name, created_at) VALUES('site_default','Default',?)", {t0})), "site");
  for (int i = 0; i < agents; ++i)
    must(bool(db->Exec(ctx, "INSERT INTO agents(id, site_id, token_hash, public_key, created_at) VALUES(?, 'site_default', ?, x'00', ?)",
                   {AgentID(i), quorvin::base::crypto::SHA256Hex(Token(i)), t0})),
         "agent");
  must(bool(db->Exec(ctx, "INSERT INTO monitor_groups(id, site_id, name) VALUES('mgrp_b','site_default','b')")), "group");
  for (int m = 0; m < kMonitors; ++m)
    must(bool(db->Exec(ctx, "INSERT INTO probe_tasks(id, site_id, group_id, kind, target, config_serial) VALUES(?, 'site_default', 'mgrp_b', 'tcp', ?, 3)",
                   {"probe_" + std::to_string(m), "service-" + std::to_string(m) + ".example.com"})),
         "monitor");

  {
    quorvin::servercore::eventbus::Bus bus;
    quorvin::servercore::registry::Service reg(db.get(), 0, &bus);
    quorvin::servercore::metrics::Store metrics(db.get());
    quorvin::servercore::ingest::Service ingest({.db = *db, .bus = &bus, .metrics = metrics});
    quorvin::servercore::config::Service config{.db = db.get(), .reg = &reg, .bus = &bus};
    agentws::RegistryAdapter regA(reg);
    CountingRegistry regC(regA);
    agentws::IngestAdapter ingA(ingest);
    CountingIngest ingC(ingA);
    agentws::ConfigAdapter cfgA(config);
    agentws::Hub hub({.Registry = &regC, .Ingest = &ingC, .Config = &cfgA, .Bus = &bus});
    auto srv = quorvin::servercore::httpserver::Server::Start(
        {.Addr = "127.0.0.1:0", .IOThreads = 2},
        [&](quorvin::servercore::httpserver::ResponseWriter& w, quorvin::servercore::httpserver::Request& r) {
          if (r.Path == "/api/v1/agent/ws") return hub.HandleUpgrade(w, r);
          w.WriteHeader(404);
        });
    must(bool(srv), "listen");
    std::string addr = (*srv)->Addr();
    std::string host = addr.substr(0, addr.rfind(':')), port = addr.substr(addr.rfind(':') + 1);
    std::printf("agentws_load: %d agents, %d s, 50 metrics a packet, %d monitors, listener %s\n", agents, seconds,
                kMonitors, addr.c_str());

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < agents; ++i)
      clients.emplace_back(RunAgent, i, host, port, qtime::Second * seconds, std::ref(stop));
    auto start = std::chrono::steady_clock::now();
    long rss_at_60 = -1, rss_max_after = 0, rss_min_after = 1L << 40;
    long own_at_60 = -1, own_max_after = 0, own_min_after = 1L << 40;
    for (int t = 10; t <= seconds; t += 10) {
      std::this_thread::sleep_until(start + std::chrono::seconds(t));
      long rss = StatusField("VmRSS:"), threads = StatusField("Threads:");
      long anon = StatusField("RssAnon:"), mapped = StatusField("RssFile:") + StatusField("RssShmem:");
      long sqlite_kib = long(sqlite3_memory_used() / 1024), own = anon - sqlite_kib;
      std::printf("t=%3ds rss=%ld KiB (anon %ld, mapped database and files %ld) sqlite heap=%ld KiB "
                  "anon-sqlite=%ld KiB threads=%ld (clients %d) packets=%ld writes/packet=%.2f connected=%zu\n",
                  t, rss, anon, mapped, sqlite_kib, own, threads, agents, g_packets.load(),
                  g_packets ? double(g_writes.load()) / double(g_packets.load()) : 0.0, hub.ConnectedIDs().size());
      std::fflush(stdout);
      if (t == 60) {
        rss_at_60 = rss;
        own_at_60 = own;
      }
      if (t >= 60) {
        rss_max_after = std::max(rss_max_after, rss);
        rss_min_after = std::min(rss_min_after, rss);
        own_max_after = std::max(own_max_after, own);
        own_min_after = std::min(own_min_after, own);
      }
    }
    for (auto& c : clients) c.join();
    hub.CloseAll("server shutting down");
    (*srv)->Stop(Context::Background());

    std::sort(g_latencies.begin(), g_latencies.end());
    auto pct = [](double p) {
      if (g_latencies.empty()) return 0.0;
      return g_latencies[std::min(g_latencies.size() - 1, size_t(p * double(g_latencies.size())))];
    };
    std::printf("packets=%ld failures=%ld ack p50=%.2f ms p99=%.2f ms max=%.2f ms\n", g_packets.load(),
                g_failures.load(), pct(0.50), pct(0.99), g_latencies.empty() ? 0.0 : g_latencies.back());
    std::printf("writer transactions per packet=%.3f (ingest + registry writes, handshakes included)\n",
                g_packets ? double(g_writes.load()) / double(g_packets.load()) : 0.0);
    if (rss_at_60 > 0) {
      std::printf("rss after the first minute: %ld..%ld KiB (spread %.1f%% of the 60 s value)\n", rss_min_after,
                  rss_max_after, 100.0 * double(rss_max_after - rss_min_after) / double(rss_at_60));
      std::printf("anonymous rss less SQLite's heap after the first minute: %ld..%ld KiB (spread %.1f%%)\n", own_min_after,
                  own_max_after, 100.0 * double(own_max_after - own_min_after) / double(own_at_60));
    }
    std::error_code ec;
    std::printf("database %.1f MiB\n", double(std::filesystem::file_size(tmpl + "/quorvin.db", ec)) / 1048576.0);
  }
  (void)db->Close();  // the directory goes anyway
  std::filesystem::remove_all(tmpl);
  return 0;
}
