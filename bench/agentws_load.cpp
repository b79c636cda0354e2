// Load test of the agent hub (not a Google Benchmark, and not run by `make bench`): N agents
// (default 200) connect over real WebSockets on 127.0.0.1 and each sends one 50-metric packet a
// second for D seconds (default 300), against a temporary database with 20 monitors. The agents
// run in a child process (asynchronous clients on four threads), so the figures of this process
// are the server's own. Every 10 s it prints the server's RSS, threads and live sessions; at the
// end the sessions dropped, the acknowledgement latency (p50, p99) and the writer transactions
// per packet (the ingest's commits, and every registry write counted at the hub's role). SQLite's
// page caches (64 MiB per connection) fill and its memory map (256 MiB) covers more of the file
// as the database grows, so the RSS is printed split: anonymous memory, the mapped files, and the
// anonymous memory less SQLite's heap. The heap is split too: what is allocated (SQLite's
// included) and what malloc keeps freed. The memory per agent is the anonymous memory less
// SQLite's heap above what it was before the agents connected, divided by the agents. For a minute
// after the agents left, it prints what the server still holds.
//   build/bench/bench/agentws_load [agents] [seconds]
// The database goes to $QUORVIN_LOAD_DIR (default: the temporary directory); the default run
// writes some hundreds of MiB there (the size is printed at the end).
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/alloc/alloc.h"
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

// Registry writes, each a transaction of its own on the writer.
std::atomic<long> g_writes{0};

struct CountingRegistry final : agentws::Registry {
  explicit CountingRegistry(agentws::Registry& r) : in(r) {}
  agentws::Registry& in;
  Result<Identity> AuthenticateAgent(const Context& c, std::string_view t) override { return in.AuthenticateAgent(c, t); }
  Error TouchLastSeen(const Context& c, std::string_view a) override { ++g_writes; return in.TouchLastSeen(c, a); }
  Error TouchLastSeenAll(const Context& c, std::span<const std::string> a) override {
    ++g_writes;
    return in.TouchLastSeenAll(c, a);
  }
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

// The agents' side, in the child process: one strand per agent on a few threads. Each agent
// keeps a read outstanding (so pings are answered at once) and writes a packet a second.
struct Agents {
  net::io_context ioc;
  std::string host, port;
  std::chrono::steady_clock::time_point end;
  std::chrono::steady_clock::time_point start;
  std::mutex mu;
  std::vector<double> latencies;  // milliseconds, guarded by mu
  std::vector<double> steady;     // of the packets sent 30 s after the start and later, guarded by mu
  std::vector<double> firstAck;   // seconds from the start to each agent's first ack, guarded by mu
  std::atomic<long> packets{0}, dropped{0}, failed{0};
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(Agents& all, int i) : all_(all), i_(i), ws_(net::make_strand(all.ioc)), timer_(ws_.get_executor()) {}

  void Start() {
    auto self = shared_from_this();
    resolver_ = std::make_unique<tcp::resolver>(ws_.get_executor());
    resolver_->async_resolve(all_.host, all_.port, [self](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return self->Fail("resolve", ec);
      beast::get_lowest_layer(self->ws_).async_connect(r, [self](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return self->Fail("connect", ec);
        self->ws_.set_option(websocket::stream_base::decorator([i = self->i_](websocket::request_type& req) {
          req.set(beast::http::field::authorization, "Bearer " + Token(i));
          req.set(beast::http::field::sec_websocket_protocol, "quorvin.v1.protobuf");
        }));
        self->ws_.async_handshake(self->all_.host + ":" + self->all_.port, "/api/v1/agent/ws",
                                  [self](beast::error_code ec) {
                                    if (ec) return self->Fail("handshake", ec);
                                    self->ws_.binary(true);
                                    auto hello = std::make_shared<quorvin::protocol::frame::Hello>();
                                    hello->SchemaVersion = 5;
                                    hello->Hostname = "load-" + std::to_string(self->i_);
                                    hello->Platform = "linux";
                                    hello->AgentVersion = "load";
                                    hello->ReportedConfigVersion = -1;
                                    self->Send(Frame{.Hello = hello});
                                    self->Read();
                                    // Spread the agents over the second.
                                    self->next_ = std::chrono::steady_clock::now() +
                                                  std::chrono::milliseconds(self->i_ * 997 % 1000);
                                    self->Tick();
                                  });
      });
    });
  }

 private:
  void Send(const Frame& f) {
    auto b = quorvin::protocol::wire::MarshalFrame(f, quorvin::protocol::wire::kContentTypeProtobuf);
    must(bool(b), "marshal");
    out_.push_back(std::move(*b));
    if (out_.size() == 1) WriteNext();
  }
  void WriteNext() {
    auto self = shared_from_this();
    ws_.async_write(net::buffer(out_.front()), [self](beast::error_code ec, size_t) {
      if (ec) return self->Fail("write", ec);
      self->out_.pop_front();
      if (!self->out_.empty()) self->WriteNext();
    });
  }
  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, size_t) {
      if (ec) return self->Fail("read", ec);
      auto got = quorvin::protocol::wire::UnmarshalFrame(beast::buffers_to_string(self->buf_.data()),
                                                         quorvin::protocol::wire::kContentTypeProtobuf);
      self->buf_.consume(self->buf_.size());
      if (got && got->Ack && self->waiting_ && got->Ack->HighestSequence >= self->seq_) {
        self->waiting_ = false;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - self->sent_).count();
        self->mine_.push_back(ms);
        if (self->sent_ >= self->all_.start + std::chrono::seconds(30)) self->steady_.push_back(ms);
        if (self->mine_.size() == 1) {
          double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - self->all_.start).count();
          std::lock_guard l(self->all_.mu);
          self->all_.firstAck.push_back(at);
        }
        ++self->all_.packets;
        if (self->closing_) return self->Close();
      }
      self->Read();
    });
  }
  void Tick() {
    if (next_ >= all_.end) {
      closing_ = true;
      if (!waiting_) Close();
      return;
    }
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // One packet in flight, as agents do; a late ack delays the next packet.
      if (!self->waiting_) {
        self->waiting_ = true;
        self->sent_ = std::chrono::steady_clock::now();
        self->Send(PacketFrame(++self->seq_));
      }
      self->next_ += std::chrono::seconds(1);
      self->Tick();
    });
  }
  void Close() {
    if (done_) return;
    done_ = true;
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->Finish(); });
  }
  void Fail(const char* what, beast::error_code ec) {
    if (done_) return;
    done_ = true;
    ++all_.dropped;
    if (all_.dropped <= 10) {
      std::fprintf(stderr, "agent %d: %s: %s (close %d \"%s\")\n", i_, what, ec.message().c_str(),
                   int(ws_.reason().code), ws_.reason().reason.c_str());
    }
    timer_.cancel();
    Finish();
  }
  void Finish() {
    std::lock_guard l(all_.mu);
    all_.latencies.insert(all_.latencies.end(), mine_.begin(), mine_.end());
    all_.steady.insert(all_.steady.end(), steady_.begin(), steady_.end());
  }

  Agents& all_;
  int i_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  std::unique_ptr<tcp::resolver> resolver_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::chrono::steady_clock::time_point next_, sent_;
  uint64_t seq_ = 0;
  bool waiting_ = false, closing_ = false, done_ = false;
  std::vector<double> mine_, steady_;
};

// The child: waits for the port on in_fd, runs the agents, prints their figures.
int RunAgents(int in_fd, int agents, int seconds) {
  char buf[64] = {};
  must(::read(in_fd, buf, sizeof buf - 1) > 0, "read port");
  std::string addr(buf);
  Agents all;
  all.host = addr.substr(0, addr.rfind(':'));
  all.port = addr.substr(addr.rfind(':') + 1);
  all.start = std::chrono::steady_clock::now();
  all.end = all.start + std::chrono::seconds(seconds);
  for (int i = 0; i < agents; ++i) std::make_shared<Agent>(all, i)->Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { all.ioc.run(); });
  for (auto& t : threads) t.join();
  std::sort(all.latencies.begin(), all.latencies.end());
  std::sort(all.steady.begin(), all.steady.end());
  auto pct = [&](const std::vector<double>& v, double p) {
    if (v.empty()) return 0.0;
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
  };
  std::printf("agents: packets=%ld sessions dropped=%ld ack p50=%.2f ms p99=%.2f ms max=%.2f ms\n", all.packets.load(),
              all.dropped.load(), pct(all.latencies, 0.50), pct(all.latencies, 0.99),
              all.latencies.empty() ? 0.0 : all.latencies.back());
  std::sort(all.firstAck.begin(), all.firstAck.end());
  std::printf("agents: connect burst: first ack %zu of %d agents, half by %.1f s, all by %.1f s after the start\n",
              all.firstAck.size(), agents, pct(all.firstAck, 0.5), all.firstAck.empty() ? 0.0 : all.firstAck.back());
  std::printf("agents: packets sent from 30 s on (after the connect burst): %zu, ack p50=%.2f ms p99=%.2f ms max=%.2f ms\n",
              all.steady.size(), pct(all.steady, 0.50), pct(all.steady, 0.99),
              all.steady.empty() ? 0.0 : all.steady.back());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The server runs with the executable's malloc settings, so its memory is the product's.
  quorvin::base::alloc::KeepFreedMemory();
  int agents = argc > 1 ? std::atoi(argv[1]) : 200;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 300;
  // The agents' process starts before this one has threads; it learns the port through a pipe.
  int port_pipe[2];
  must(::pipe(port_pipe) == 0, "pipe");
  std::fflush(stdout);
  pid_t child = ::fork();
  must(child >= 0, "fork");
  if (child == 0) {
    ::close(port_pipe[1]);
    std::_Exit(RunAgents(port_pipe[0], agents, seconds));
  }
  ::close(port_pipe[0]);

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
    agentws::ConfigAdapter cfgA(config);
    agentws::Hub hub({.Registry = &regC, .Ingest = &ingA, .Config = &cfgA, .Bus = &bus});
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

    // The server's own memory before any agent connects: what each agent adds is measured from here.
    long own_base = StatusField("RssAnon:") - long(sqlite3_memory_used() / 1024);
    must(::write(port_pipe[1], addr.data(), addr.size()) == ssize_t(addr.size()), "write port");
    ::close(port_pipe[1]);
    auto start = std::chrono::steady_clock::now();
    long rss_at_60 = -1, rss_max_after = 0, rss_min_after = 1L << 40;
    long own_at_60 = -1, own_max_after = 0, own_min_after = 1L << 40, threads_max = 0;
    size_t least_connected = size_t(agents);
    auto perPacket = [&] {
      auto c = ingest.Commits();
      return c.Packets ? double(c.Transactions + g_writes.load()) / double(c.Packets) : 0.0;
    };
    quorvin::servercore::ingest::Service::CommitStats last;
    for (int t = 10; t <= seconds; t += 10) {
      std::this_thread::sleep_until(start + std::chrono::seconds(t));
      long rss = StatusField("VmRSS:"), threads = StatusField("Threads:");
      long anon = StatusField("RssAnon:"), mapped = StatusField("RssFile:") + StatusField("RssShmem:");
      long sqlite_kib = long(sqlite3_memory_used() / 1024), own = anon - sqlite_kib;
      struct mallinfo2 mi = mallinfo2();
      size_t connected = hub.ConnectedIDs().size();
      auto c = ingest.Commits();
      double busy = double(c.BusyNanos - last.BusyNanos) / 1e8;  // percent of 10 s
      double perPacketMs = c.Packets > last.Packets ? double(c.BusyNanos - last.BusyNanos) / 1e6 /
                                                         double(c.Packets - last.Packets)
                                                   : 0.0;
      std::printf("t=%3ds rss=%ld KiB (anon %ld, mapped database and files %ld) sqlite heap=%ld KiB "
                  "anon-sqlite=%ld KiB server threads=%ld packets=%llu ingest transactions=%llu "
                  "writer transactions/packet=%.3f writer busy=%.0f%% (%.3f ms a packet) connected=%zu "
                  "heap in use=%zu KiB heap free=%zu KiB per agent=%.1f KiB\n",
                  t, rss, anon, mapped, sqlite_kib, own, threads, (unsigned long long)c.Packets,
                  (unsigned long long)c.Transactions, perPacket(), busy, perPacketMs, connected,
                  (mi.uordblks + mi.hblkhd) / 1024, mi.fordblks / 1024,
                  connected ? double(own - own_base) / double(connected) : 0.0);
      last = c;
      std::fflush(stdout);
      threads_max = std::max(threads_max, threads);
      if (t >= 30 && t + 10 <= seconds) least_connected = std::min(least_connected, connected);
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
    int status = 0;
    ::waitpid(child, &status, 0);
    // After the agents left, for a minute: what the server keeps, with the job that gives back
    // malloc's freed memory every 10 s, as the server runs it.
    auto left = std::chrono::steady_clock::now();
    quorvin::base::alloc::GiveBack give;
    for (int t = 10; t <= 60; t += 10) {
      std::this_thread::sleep_until(left + std::chrono::seconds(t));
      size_t gave = give.Run();
      long anon = StatusField("RssAnon:"), own = anon - long(sqlite3_memory_used() / 1024);
      struct mallinfo2 mi = mallinfo2();
      std::printf("after the agents left, t=%3ds: rss=%ld KiB anon %ld anon-sqlite=%ld KiB (%+ld KiB from before "
                  "they connected) connected=%zu heap in use=%zu KiB heap free=%zu KiB gave back=%zu KiB\n",
                  t, StatusField("VmRSS:"), anon, own, own - own_base, hub.ConnectedIDs().size(),
                  (mi.uordblks + mi.hblkhd) / 1024, mi.fordblks / 1024, gave / 1024);
      std::fflush(stdout);
    }
    hub.CloseAll("server shutting down");
    (*srv)->Stop(Context::Background());

    auto c = ingest.Commits();
    std::printf("server: packets=%llu in %llu ingest transactions (%.3f packets each); writer transactions per "
                "packet=%.3f (ingest commits + registry writes, handshakes included)\n",
                (unsigned long long)c.Packets, (unsigned long long)c.Transactions,
                c.Transactions ? double(c.Packets) / double(c.Transactions) : 0.0, perPacket());
    std::printf("server: threads at most %ld; fewest live sessions after 30 s: %zu of %d\n", threads_max,
                least_connected, agents);
    if (rss_at_60 > 0) {
      std::printf("rss after the first minute: %ld..%ld KiB (spread %.1f%% of the 60 s value)\n", rss_min_after,
                  rss_max_after, 100.0 * double(rss_max_after - rss_min_after) / double(rss_at_60));
      std::printf("anonymous rss less SQLite's heap after the first minute: %ld..%ld KiB (spread %.1f%%)\n", own_min_after,
                  own_max_after, 100.0 * double(own_max_after - own_min_after) / double(own_at_60));
      std::printf("per agent after the first minute: %.1f..%.1f KiB (that memory above the %ld KiB before the "
                  "agents connected, over %d agents)\n",
                  double(own_min_after - own_base) / agents, double(own_max_after - own_base) / agents, own_base,
                  agents);
    }
    std::error_code ec;
    std::printf("database %.1f MiB\n", double(std::filesystem::file_size(tmpl + "/quorvin.db", ec)) / 1048576.0);
  }
  (void)db->Close();  // the directory goes anyway
  std::filesystem::remove_all(tmpl);
  return 0;
}
