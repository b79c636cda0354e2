#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agentrt/agentrt.h"
#include "agent/internal/netio/testing.h"
#include "base/log/log.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace quorvin::server {

struct ServerTestPeer {
  static Server::Impl& impl(Server& s) { return *s.impl_; }
};

namespace {

namespace fs = std::filesystem;
namespace agentrt = agent::agentrt;
namespace permission = protocol::permission;
using base::time::Second;

// A free loopback port, out of the way of the ports other tests' connections draw.
std::string freeAddr() { return "127.0.0.1:" + std::to_string(agent::netio::testing::UnusedPort()); }

struct tempDir {
  tempDir() {
    char tmpl[] = "/tmp/agent-e2e-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~tempDir() { fs::remove_all(path); }
  std::string path;
};

std::unique_ptr<Server> startServer(const std::string& db) {
  Config c;
  c.Addr = freeAddr();
  c.DBPath = db;
  c.AdminPass = "e2e-admin-password";
  auto s = Start(Context(), c);
  EXPECT_TRUE(s) << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// Monitors of the site, as the console would store them.
void setTargets(Server& s, std::vector<servercore::config::ProbeTarget> targets) {
  Error e = ServerTestPeer::impl(s).config->SetSiteTargets(Context(), "site_default", targets);
  ASSERT_FALSE(e) << e.text();
}

servercore::config::ProbeTarget icmpTo(const std::string& host, const std::string& name) {
  servercore::config::ProbeTarget t;
  t.Kind = "icmp";
  t.Name = name;
  t.Target = host;
  t.Params.IntervalSeconds = 2;
  t.Params.PacketCount = 2;
  t.Enabled = true;
  return t;
}

// Rows of kind stored for the agent in the last two hours.
size_t stored(Server& s, const std::string& agentID, const std::string& kind) {
  auto pts = ServerTestPeer::impl(s).metrics->Query(Context(), agentID, kind, "", "", 0, 0, 100000);
  return pts ? pts->size() : 0;
}

template <class F>
bool waitFor(F f, base::time::Duration limit = Second * 60) {
  for (auto end = base::time::Now().Add(limit); base::time::Now().Before(end);) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

struct events {
  std::mutex mu;
  std::vector<agentrt::Event> got;
  std::string agentOf(const std::string& server) {
    std::lock_guard l(mu);
    for (const auto& e : got)
      if (e.Server == server && e.Kind == agentrt::EventKind::Connected) return e.AgentID;
    return "";
  }
  int count(agentrt::EventKind k) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& e : got) n += e.Kind == k;
    return n;
  }
};

// A game sensor for the first server: the stand-in, answering its probe with ok, and in a run
// saying hello and one second of frames of a game, then waiting until it is stopped.
std::string writeSensor(const std::string& dir) {
  const std::string sensor = dir + "/quorvin-sensor";
  std::ofstream(dir + "/probe.script") << R"(out {"type":"probe","proto":4,"sensor_version":"1","ok":true})" "\n";
  const std::string ts = base::time::FormatRFC3339(base::time::Now().UTC());
  std::ofstream(dir + "/run.script")
      << R"(out {"type":"hello","proto":4,"sensor_version":"1","source":"standin","caps":["frames"]})" "\n"
      << R"(out {"type":"sec","ts":")" << ts
      << R"(","pid":7,"proc":"game.exe","frames":{"presented":60},"ft":{"avg":16,"p50":16,"p95":17,"p99":18,"max":20,"sd":1},"ft_hist":{"layout":"log24_v1","counts":[0,0,0,0,0,0,0,0,0,0,0,0,60,0,0,0,0,0,0,0,0,0,0,0]}})" "\n"
      << "wait_eof\n";
  std::ofstream(sensor) << "#!/bin/sh\n"
                        << "if [ \"$1\" = --probe ]; then export QUORVIN_STANDIN_SCRIPT=" << dir
                        << "/probe.script; else export QUORVIN_STANDIN_SCRIPT=" << dir << "/run.script; fi\n"
                        << "exec " << QUORVIN_STANDIN << "\n";
  fs::permissions(sensor, fs::perms::owner_all);
  return sensor;
}

size_t gameRuns(Server& s, const std::string& agentID) {
  servercore::gamedata::RunFilter f;
  f.AgentID = agentID;
  auto page = ServerTestPeer::impl(s).gameData->ListRuns(Context(), f);
  return page ? page->Items.size() : 0;
}

// Frame seconds stored for the agent's runs.
size_t gameBuckets(Server& s, const std::string& agentID) {
  servercore::gamedata::RunFilter f;
  f.AgentID = agentID;
  auto page = ServerTestPeer::impl(s).gameData->ListRuns(Context(), f);
  size_t n = 0;
  for (const auto& r : page ? page->Items : std::vector<servercore::gamedata::Run>{}) {
    auto b = ServerTestPeer::impl(s).gameData->ListBuckets(Context(), r.ID, 0, 0, 0);
    n += b ? b->size() : 0;
  }
  return n;
}

// A loopback listener answering every connection in a thread of its own: with `reply` written
// (an HTTP answer) or closed at once.
class listener {
 public:
  explicit listener(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    (void)::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (!reply_.empty()) {
          char buf[4096];
          (void)::recv(c, buf, sizeof buf, 0);
          (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port = 0;

 private:
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
};

double latest(Server& s, const std::string& agentID, const std::string& kind, const std::string& monitorID) {
  auto pts = ServerTestPeer::impl(s).metrics->Query(Context(), agentID, kind, "", monitorID, 0, 0, 100000);
  return pts && !pts->empty() ? pts->back().Value : -1;
}

int64_t traceReports(Server& s, const std::string& agentID) {
  int64_t n = 0;
  Error e = ServerTestPeer::impl(s).db->QueryRow(Context(), "SELECT count(*) FROM trace_reports WHERE agent_id = ?",
                                                 {agentID}).Scan(n);
  return e ? -1 : n;
}

// The agent's configuration: full access, uploads every 2 s, its events recorded in ev.
agentrt::Config agentConfig(const std::string& dataDir, events& ev) {
  agentrt::Config cfg;
  cfg.DataDir = dataDir;
  cfg.UploadInterval = Second * 2;
  cfg.Policy = permission::FullAccess();
  cfg.OnEvent = [&ev](const agentrt::Event& e) {
    std::lock_guard l(ev.mu);
    ev.got.push_back(e);
  };
  return cfg;
}

// The built-in server l as the agent reaches it: in-process enrolment and pipe.
agentrt::ServerConfig builtIn(Server* l) {
  agentrt::ServerConfig ls;
  ls.Name = "local";
  ls.TokenSource = [l](const Context& ctx) { return l->MintEnrollmentToken(ctx, "built-in agent"); };
  ls.Enroller = [l](const Context& ctx, const protocol::enroll::EnrollRequest& r) { return l->EnrollAgent(ctx, r); };
  ls.Dialer = [l](const Context& ctx, const std::string& token) { return l->DialAgent(ctx, token); };
  return ls;
}

// TCP and HTTP monitors of listeners the test opens succeed; a TCP monitor of a closed port
// fails, and after its failing rounds the agent traces the path and the report is stored.
TEST(AgentE2E, ProbesAndTheClosedPortsTrace) {
  tempDir dir;
  std::unique_ptr<Server> local = startServer(dir.path + "/local.db");
  ASSERT_TRUE(local);
  listener tcp("");
  listener http("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string closed = freeAddr();
  const int closedPort = std::stoi(closed.substr(closed.rfind(':') + 1));
  auto tcpTo = [](int port, const std::string& name) {
    servercore::config::ProbeTarget t;
    t.Kind = "tcp";
    t.Name = name;
    t.Target = "127.0.0.1";
    t.Params.Port = port;
    t.Params.IntervalSeconds = 2;
    t.Params.TimeoutMs = 1000;
    t.Enabled = true;
    return t;
  };
  servercore::config::ProbeTarget web;
  web.Kind = "http";
  web.Name = "web";
  web.Target = "http://127.0.0.1:" + std::to_string(http.port) + "/";
  web.Params.IntervalSeconds = 2;
  web.Params.TimeoutMs = 2000;
  web.Enabled = true;
  std::vector<servercore::config::ProbeTarget> targets = {tcpTo(tcp.port, "open"), tcpTo(closedPort, "closed"), web};
  Error e = ServerTestPeer::impl(*local).config->SetSiteTargets(Context(), "site_default", targets);
  ASSERT_FALSE(e) << e.text();
  std::string openID, closedID, webID;
  for (const auto& t : targets) (t.Name == "open" ? openID : t.Name == "closed" ? closedID : webID) = t.ID;

  events ev;
  agentrt::Config cfg = agentConfig(dir.path + "/agent", ev);
  cfg.Servers.push_back(builtIn(local.get()));

  base::context::CancelGuard scope = base::context::WithCancel(Context());
  Error got;
  std::thread t([&, c = scope.ctx] { got = agentrt::Run(c, cfg); });
  std::string id;
  const bool ok = waitFor([&] {
    id = ev.agentOf("local");
    return !id.empty() && latest(*local, id, "probe.tcp.ok", openID) == 1 &&
           latest(*local, id, "probe.tcp.ok", closedID) == 0 && latest(*local, id, "probe.http.ok", webID) == 1 &&
           traceReports(*local, id) > 0;
  }, Second * 90);
  scope.cancel();
  t.join();
  EXPECT_FALSE(got) << got.text();
  EXPECT_TRUE(ok) << "open " << latest(*local, id, "probe.tcp.ok", openID) << " closed "
                  << latest(*local, id, "probe.tcp.ok", closedID) << " web "
                  << latest(*local, id, "probe.http.ok", webID) << " traces " << traceReports(*local, id);
  EXPECT_FALSE(local->Shutdown(Context()));
}

// One agent reports to a built-in server (in-process enrolment and pipe) and to an external
// one (HTTP enrolment and WebSocket); both store its measurements and its own metrics, and a
// second run resumes both identities and carries on.
TEST(AgentE2E, TwoServersResumeAndCarryOn) {
  tempDir dir;
  // Set before the servers start and unset after they stopped: their threads read the
  // environment (the update check's HTTP client), and a change while one reads is a crash.
  setenv("QUORVIN_SENSOR_PATH", writeSensor(dir.path).c_str(), 1);
  std::unique_ptr<Server> local = startServer(dir.path + "/local.db");
  std::unique_ptr<Server> ext = startServer(dir.path + "/ext.db");
  ASSERT_TRUE(local && ext);
  setTargets(*local, {icmpTo("127.0.0.1", "loopback")});
  setTargets(*ext, {icmpTo("127.0.0.1", "loopback")});

  events ev;
  agentrt::Config cfg = agentConfig(dir.path + "/agent", ev);
  cfg.Servers.push_back(builtIn(local.get()));
  Server* x = ext.get();
  agentrt::ServerConfig es;
  es.Name = "ext";
  es.URL = ext->BaseURL();
  es.TokenSource = [x](const Context& ctx) { return x->MintEnrollmentToken(ctx, "external"); };
  es.Policy = permission::Policy{permission::NewSet({"probe.icmp", "host.uptime.read"}), "server_config", false};
  cfg.Servers.push_back(es);
  // Loopback targets are refused by the default probe access policy; this test measures them.
  cfg.ProbeAccess = agent::probepolicy::Policy{};

  auto runOnce = [&](auto&& until) {
    base::context::CancelGuard scope = base::context::WithCancel(Context());
    Error got;
    std::thread t([&, c = scope.ctx] { got = agentrt::Run(c, cfg); });
    bool ok = until();
    scope.cancel();
    t.join();
    EXPECT_FALSE(got) << got.text();
    return ok;
  };

  std::string localID, extID;
  EXPECT_TRUE(runOnce([&] {
    return waitFor([&] {
      localID = ev.agentOf("local");
      extID = ev.agentOf("ext");
      return !localID.empty() && !extID.empty() && stored(*local, localID, "agent.uptime_s") > 0 &&
             stored(*ext, extID, "agent.uptime_s") > 0 && stored(*local, localID, "probe.icmp.loss_pct") > 0 &&
             stored(*ext, extID, "probe.icmp.loss_pct") > 0 && gameBuckets(*local, localID) > 0;
    });
  })) << "local " << localID << " ext " << extID;
  EXPECT_EQ(ev.count(agentrt::EventKind::Enrolled), 2);
  EXPECT_GE(gameRuns(*local, localID), 1u);
  EXPECT_EQ(gameRuns(*ext, extID), 0u) << "game sensing is the first server's";

  // The second run resumes both credentials and its rows are stored after the first run's.
  const size_t before = stored(*local, localID, "agent.uptime_s");
  const size_t beforeExt = stored(*ext, extID, "agent.uptime_s");
  ev.got.clear();
  EXPECT_TRUE(runOnce([&] {
    return waitFor([&] {
      return stored(*local, localID, "agent.uptime_s") > before && stored(*ext, extID, "agent.uptime_s") > beforeExt;
    });
  }));
  EXPECT_EQ(ev.count(agentrt::EventKind::Enrolled), 0);
  EXPECT_EQ(ev.agentOf("local"), localID);
  EXPECT_EQ(ev.agentOf("ext"), extID);

  EXPECT_FALSE(local->Shutdown(Context()));
  EXPECT_FALSE(ext->Shutdown(Context()));
  unsetenv("QUORVIN_SENSOR_PATH");
}

}  // namespace
}  // namespace quorvin::server
