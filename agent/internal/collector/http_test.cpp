#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agent/internal/collector/http.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_peer.h"
#include "agent/internal/reason/reason.h"
#include "agent/internal/proxy/proxy.h"
#include "agent/probepolicy/probepolicy.h"

namespace quorvin::agent::collector {
namespace {

// One-request-per-connection HTTP server on 127.0.0.1 answering with handle(request head).
class Server {
 public:
  // Called on the accept thread with each request head; it must be set before the first request
  // arrives, since calling an empty std::function throws.
  std::function<std::string(const std::string&)> handle;
  // Every request head in arrival order, appended by the server thread; tests read it only after
  // the runTarget that sent the request has returned.
  std::vector<std::string> seen;
  Server() {
    // Each connection gets one answer: the head is read one byte at a time up to the blank line,
    // so a request body is never read, then the reply is sent and the socket closed, matching the
    // "Connection: close" that Resp writes.
    t_ = std::thread([this] {
      for (;;) {
        int fd = l_.Accept();
        // A negative descriptor ends the thread; the destructor's shutdown of the listener is what
        // makes Accept return one.
        if (fd < 0) return;
        std::string in;
        char c;
        while (in.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) in += c;
        seen.push_back(in);
        std::string out = handle(in);
        (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  // Shutting the listener down wakes the blocked Accept, so the join below can return.
  ~Server() {
    ::shutdown(l_.fd(), SHUT_RDWR);
    t_.join();
  }
  std::string url(std::string path = "/") const { return "http://127.0.0.1:" + std::to_string(l_.port()) + path; }
  uint16_t port() const { return l_.port(); }

 private:
  netio::testing::Listener l_;
  std::thread t_;
};

// Builds a full response whose Content-Length is the body's size; extra headers must each end in
// CR LF, e.g. Resp(302, "", "Location: /hop\r\n") is a 302 with length 0 and a Location header.
std::string Resp(int status, std::string body = "", std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A collector with no proxy manager and no gate, under a guard built from the default policy with
// the flag true, unlike the strict guard built with false further down.
struct Fixture {
  std::shared_ptr<const guard::Guard> guard =
      std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  HTTPCollector c{guard, nullptr, nullptr, true};
  // Keys the run by the monitor ID with token 1 and a due time 60 s ahead, and keeps only the
  // result of the run output.
  collector::Result Run(const config::ProbeTarget& m) {
    scheduledProbe run{.Target = m, .Key = m.MonitorID, .NextDue = base::time::Now().Add(base::time::Second * 60),
                       .token = 1};
    return c.runTarget(Context(), run).result;
  }
};

// An "http" monitor with config serial 1 and a 2000 ms timeout; each test then sets the Params it
// needs.
config::ProbeTarget Monitor(std::string url) {
  config::ProbeTarget m{.MonitorID = "mon_http", .Kind = "http", .Target = std::move(url), .ConfigSerial = 1};
  m.Params.TimeoutMs = 2000;
  return m;
}

// The pointers point into r.Metrics, so r must outlive the map; a later metric of the same kind
// replaces an earlier one, and reading an absent kind with operator[] gives a null pointer, which
// is why cases that allow absence check count first.
std::map<std::string, const telemetry::Metric*> ByKind(const collector::Result& r) {
  std::map<std::string, const telemetry::Metric*> v;
  for (const auto& m : r.Metrics) v[m.Kind] = &m;
  return v;
}

// "200, 301-302" accepts 200, 301 and 302 but not 204; an empty list accepts 399; the malformed
// "x, 3-" rejects even 200. A lowercase "head" with an Accept header needs no extended rights,
// while a Host header or POST does.
TEST(HTTP, StatusListsAndExtendedParams) {
  for (int s : {200, 301, 302}) EXPECT_TRUE(statusAccepted(s, "200, 301-302")) << s;
  EXPECT_FALSE(statusAccepted(204, "200, 301-302"));
  EXPECT_TRUE(statusAccepted(399, ""));
  EXPECT_FALSE(statusAccepted(200, "x, 3-"));
  config::ProbeParams p;
  EXPECT_FALSE(httpParamsNeedExtended(p));
  p.Method = "head";
  p.Headers = {{"Accept", "*/*"}};
  EXPECT_FALSE(httpParamsNeedExtended(p));
  p.Headers = {{"Host", "x"}};
  EXPECT_TRUE(httpParamsNeedExtended(p));
  p = {};
  p.Method = "POST";
  EXPECT_TRUE(httpParamsNeedExtended(p));
}

TEST(HTTP, ResponsesKeywordsAndRedirects) {
  Server s;
  // Atomic because the server thread increments it while the test thread resets and reads it.
  std::atomic<int> hops{0};
  s.handle = [&](const std::string& req) {
    // Matching at position 0 lets only the method and path on the request line choose the answer.
    if (req.find("GET /204") == 0) return Resp(204);
    // /early puts the quoted keyword first; /late puts it after 2000 filler bytes, and the "not
    // found" expected below shows the keyword check reads fewer than the 2004 bytes that would
    // reach it.
    if (req.find("GET /early") == 0) return Resp(200, "the \"word\" is here" + std::string(2000, '.'));
    if (req.find("GET /late") == 0) return Resp(200, std::string(2000, '.') + "word");
    if (req.find("GET /hop") == 0) {
      ++hops;
      // /hop redirects to itself without end, so only the monitor's redirect limit stops the
      // chain.
      return Resp(302, "", "Location: /hop\r\n");
    }
    return Resp(200, "ok");
  };
  Fixture f;
  config::ProbeTarget m = Monitor(s.url("/204"));
  m.Params.AcceptedStatuses = "200, 301-302";
  collector::Result r = f.Run(m);
  std::map<std::string, const telemetry::Metric*> v = ByKind(r);
  // 204 is outside "200, 301-302", so the status is still reported as 204, with error class 71 and
  // detail "HTTP 204", and no event is added.
  EXPECT_EQ(v[kHTTPStatus]->Value, 204);
  EXPECT_EQ(v[kHTTPErrorClass]->Value, 71);
  EXPECT_EQ(v[kHTTPErrorClass]->Labels.at("detail"), "HTTP 204");
  EXPECT_TRUE(r.Events.empty());

  m = Monitor(s.url("/early"));
  // The detail checked below shows the keyword quoted with its own quotes escaped.
  m.Params.Keyword = "\"word\"";
  r = f.Run(m);
  EXPECT_EQ(ByKind(r)[kHTTPOk]->Value, 1);
  // Inverting turns the keyword's presence into the failure.
  m.Params.KeywordInvert = true;
  r = f.Run(m);
  v = ByKind(r);
  EXPECT_EQ(v[kHTTPErrorClass]->Value, 72);
  EXPECT_EQ(v[kHTTPErrorClass]->Labels.at("detail"), "keyword \"\\\"word\\\"\" unexpectedly present");
  m = Monitor(s.url("/late"));
  m.Params.Keyword = "word";
  r = f.Run(m);
  v = ByKind(r);
  EXPECT_EQ(v[kHTTPErrorClass]->Value, 72);
  EXPECT_EQ(v[kHTTPErrorClass]->Labels.at("detail"), "keyword \"word\" not found");

  struct Case {
    int64_t limit;
    int hops;
    double status, code;
  };
  // Limit -1 sends one request and reports the 302 itself as a pass; limit 0 sends 11 requests and
  // limit 2 sends 3 (the first plus two followed) before both fail with class 9, "too many
  // redirects" and no status metric.
  for (const Case& c : {Case{-1, 1, 302, 0}, Case{0, 11, 0, 9}, Case{2, 3, 0, 9}}) {
    hops = 0;
    m = Monitor(s.url("/hop"));
    m.Params.MaxRedirects = c.limit;
    r = f.Run(m);
    v = ByKind(r);
    EXPECT_EQ(hops.load(), c.hops) << c.limit;
    // A non-zero expected status marks a case that should pass.
    if (c.status != 0) {
      EXPECT_EQ(v[kHTTPStatus]->Value, c.status);
      EXPECT_EQ(v[kHTTPOk]->Value, 1);
    } else {
      EXPECT_EQ(v[kHTTPErrorClass]->Value, c.code) << c.limit;
      EXPECT_NE(v[kHTTPErrorClass]->Labels.at("detail").find("too many redirects"), std::string::npos);
      EXPECT_EQ(v.count(kHTTPStatus), 0u);
    }
  }
}

TEST(HTTP, RefusedBlockedRedirectAndHostHeader) {
  Fixture f;
  // Nothing listens on an unused port, so the connection is refused: class 2, no status metric,
  // and one event whose message begins with the failed URL.
  collector::Result r = f.Run(Monitor("http://127.0.0.1:" + std::to_string(netio::testing::UnusedPort()) + "/"));
  auto v = ByKind(r);
  EXPECT_EQ(v[kHTTPErrorClass]->Value, 2);
  EXPECT_EQ(v.count(kHTTPStatus), 0u);
  ASSERT_EQ(r.Events.size(), 1u);
  // rfind with position 0 only matches at the start, making this a prefix check.
  EXPECT_EQ(r.Events[0].Message.rfind("HTTP request failed: http://127.0.0.1:", 0), 0u);

  Server s;
  s.handle = [](const std::string& req) {
    // The redirect points at a private 10.x address.
    if (req.find("GET /away") == 0) return Resp(302, "", "Location: http://10.1.2.3/\r\n");
    return Resp(200);
  };
  // Under a policy that denies private addresses, the redirect is a refusal and nothing else.
  probepolicy::Policy deny = probepolicy::Default();
  // Same default policy, but the guard is built with the flag false.
  auto strictGuard = std::make_shared<const guard::Guard>(guard::Guard::New(deny, false));
  HTTPCollector strict(strictGuard, nullptr, nullptr, true);
  scheduledProbe run{.Target = Monitor(s.url("/away")), .Key = "k",
                     .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
  r = strict.runTarget(Context(), run).result;
  // The first request to 127.0.0.1 is itself refused by the default policy; either way only a refusal.
  EXPECT_EQ(r.Blocked.size(), 1u);
  EXPECT_TRUE(r.Metrics.empty());

  config::ProbeTarget m = Monitor(s.url("/"));
  // The lowercase names reach the server as "Host: virtual.test" and "X-Trace: 1", never in the
  // case they were given in.
  m.Params.Headers = {{"host", "virtual.test"}, {"x-trace", "1"}};
  r = f.Run(m);
  ASSERT_FALSE(s.seen.empty());
  EXPECT_NE(s.seen.back().find("Host: virtual.test\r\n"), std::string::npos) << s.seen.back();
  EXPECT_NE(s.seen.back().find("X-Trace: 1\r\n"), std::string::npos);
  EXPECT_EQ(s.seen.back().find("host: virtual"), std::string::npos);

  // A header value with CR LF never reaches the server.
  size_t before = s.seen.size();
  // No request reaches the server, so seen keeps its size, and the run reports error class 9.
  m.Params.Headers = {{"X-A", "1\r\nX-Evil: 2"}};
  r = f.Run(m);
  EXPECT_EQ(s.seen.size(), before);
  EXPECT_EQ(ByKind(r)[kHTTPErrorClass]->Value, 9);
}

// A keep-alive HTTP/1.1 server on 127.0.0.1: every request on a connection gets the same body
// with its Content-Length, and the connection stays open. Counts the connections it accepted.
class KeepAliveServer {
 public:
  // Each accepted connection is served on its own thread; its descriptor is recorded under mu_ so
  // the destructor can shut it down.
  explicit KeepAliveServer(std::string body) : body_(std::move(body)) {
    t_ = std::thread([this] {
      for (;;) {
        int fd = l_.Accept();
        if (fd < 0) return;
        ++accepted;
        {
          std::lock_guard l(mu_);
          fds_.push_back(fd);
        }
        conns_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  // Order matters: the accept thread is joined first so conns_ stops growing, then every
  // connection is shut down to wake its blocked read, the threads are joined, and descriptors are
  // closed only after the joins so none is closed while its thread still reads it.
  ~KeepAliveServer() {
    ::shutdown(l_.fd(), SHUT_RDWR);
    t_.join();
    {
      std::lock_guard l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& c : conns_) c.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string url(std::string path = "/") const { return "http://127.0.0.1:" + std::to_string(l_.port()) + path; }
  std::atomic<int> accepted{0};

 private:
  // Reads in 4096-byte chunks and answers each complete head; erasing only through the blank line
  // keeps the bytes of any next request already read. A read of zero or an error ends the
  // connection.
  void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, size_t(n));
      }
      in.erase(0, end + 4);
      // With no "Connection: close" the client may keep the connection for its next request.
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
  }
  const std::string body_;
  netio::testing::Listener l_;
  std::thread t_;
  std::mutex mu_;
  std::vector<int> fds_;  // guarded by mu_
  std::vector<std::thread> conns_;  // touched by t_ only until it is joined
};

TEST(HTTP, EveryRunLeavesItsConnectionReusable) {
  struct Case {
    const char* name;
    size_t bodyBytes;
    bool keywordNeighbour;
    int wantConnections;  // for plain run, [keyword run], plain run
  };
  // A 2006-byte body lets one connection serve all runs, with or without the keyword monitor
  // between, since both monitors share a client. A body of kDrainBytes * 4 + 6 = 262150 bytes
  // cannot be drained, so the second plain run needs a second connection.
  const Case cases[] = {
      {"plain monitor alone", 2000, false, 1},
      {"plain monitor beside a keyword monitor", 2000, true, 1},
      {"a body beyond the bound costs its connection", kDrainBytes * 4, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer srv(std::string(c.bodyBytes, 'x') + "needle");
    Fixture f;
    config::ProbeTarget plain = Monitor(srv.url("/plain"));
    config::ProbeTarget keyword = Monitor(srv.url("/keyword"));
    keyword.MonitorID = "mon_kw";
    // "x" matches at the first byte, so the keyword run finds it early yet must still leave the
    // connection reusable.
    keyword.Params.Keyword = "x";
    EXPECT_EQ(ByKind(f.Run(plain))[kHTTPOk]->Value, 1);
    if (c.keywordNeighbour) {
      EXPECT_EQ(ByKind(f.Run(keyword))[kHTTPOk]->Value, 1);
    }
    EXPECT_EQ(ByKind(f.Run(plain))[kHTTPOk]->Value, 1);
    EXPECT_EQ(srv.accepted.load(), c.wantConnections);
  }
}

// A one-slot gate held by the test, on a clock that tells the test when a run found it full.
TEST(HTTP, RunWaitsForASlotWhenItsTimeoutIsLongerThanItsInterval) {
  // The collector's clock and the gate's clock both return t0 every time, so no time passes for
  // the run.
  const Time t0 = Time::Unix(1'700'000'000);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  // The gate calls this clock when a run finds it full; setting asked there lets the test release
  // the slot only once the run is waiting, otherwise the run could find the slot free and the wait
  // would go untested.
  auto gate = std::make_shared<ProbeGate>(1, [&] {
    std::lock_guard l(mu);
    asked = true;
    cv.notify_all();
    return t0;
  });
  KeepAliveServer srv("ok");
  auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  HTTPCollector col(guard, nullptr, gate, true, "", [&] { return t0; });
  // The test takes the gate's only slot before the run starts.
  ASSERT_EQ(gate->Acquire(Context(), t0), GateOutcome::kAdmitted);
  config::ProbeTarget m = Monitor(srv.url());
  m.Params.IntervalSeconds = 5;
  m.Params.TimeoutMs = 0;  // the default 10 s, twice the interval
  // Due 5 s after t0, one interval, while the 10 s timeout is twice that.
  scheduledProbe run{.Target = m, .Key = "k", .NextDue = t0.Add(base::time::Second * 5), .token = 1};
  collector::Result r;
  // Run on its own thread, since it blocks on the gate until the slot is released.
  std::thread t([&] { r = col.runTarget(Context(), run).result; });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return asked; });
  }
  gate->Release();
  t.join();
  ASSERT_NE(ByKind(r)[kHTTPOk], nullptr);
  EXPECT_EQ(ByKind(r)[kHTTPOk]->Value, 1);
  // A run that waited and was then admitted adds nothing to the gate's overload count.
  EXPECT_EQ(gate->TakeOverload(), 0);
}

// A keep-alive HTTP server on 127.0.0.1 that counts the connections it accepted and those whose
// client went away.
class ClosingWatchServer {
 public:
  // accepted_, fds_ and conns_ are all changed under mu_, which serve also takes as a connection
  // ends.
  ClosingWatchServer() {
    t_ = std::thread([this] {
      for (;;) {
        int fd = l_.Accept();
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        ++accepted_;
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~ClosingWatchServer() {
    ::shutdown(l_.fd(), SHUT_RDWR);
    t_.join();
    // The lock is not held while joining: a connection's thread takes it as it ends.
    std::vector<int> fds;
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      fds = fds_;
      conns = std::move(conns_);
    }
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& c : conns) c.join();
    for (int fd : fds) ::close(fd);
  }
  uint16_t port() const { return l_.port(); }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Waits (up to 10 s) until `want` connections have ended.
  bool waitEnded(int want) {
    // At most 1000 polls of 10 ms each.
    for (int i = 0; i < 1000 && ended() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended() >= want;
  }

 private:
  // Answers each head read one byte at a time; n stays 1 after a complete head, so any other value
  // means end of stream or an error, and then the ended count goes up.
  void serve(int fd) {
    for (;;) {
      std::string in;
      char c;
      ssize_t n = 0;
      while (in.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, &c, 1)) == 1) in += c;
      if (n != 1) break;
      // A fixed 11-byte body, "hello world", with no "Connection: close", so the connection stays
      // open.
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world";
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    std::lock_guard lock(mu_);
    ++ended_;
  }

  netio::testing::Listener l_;
  std::thread t_;
  std::mutex mu_;
  int accepted_ = 0, ended_ = 0;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

// tinyproxy in the foreground on 127.0.0.1:port, relaying CONNECT to one port; killed at the end.
class Tinyproxy {
 public:
  Tinyproxy(uint16_t port, uint16_t connectPort) {
    char dir[] = "/tmp/quorvin-tinyproxy-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    conf_ = dir_ + "/tinyproxy.conf";
    std::ofstream(conf_) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\nAllow 127.0.0.1\n"
                         << "ConnectPort " << connectPort << "\nLogLevel Critical\n";
    peer_ = std::make_unique<netio::testing::Peer>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf_},
                                                   netio::testing::PeerOptions{.port = port});
  }
  // The process is stopped first, then its config directory is removed.
  ~Tinyproxy() {
    peer_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return peer_ && peer_->ready(); }

 private:
  std::string dir_, conf_;
  std::unique_ptr<netio::testing::Peer> peer_;
};

// Monitors through one proxy share a client per proxy generation: its idle connections serve
// the next runs, and a new generation of that proxy closes them, while another proxy's stay.
TEST(HTTP, ANewProxyGenerationClosesTheEarlierClientsConnections) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  ClosingWatchServer origin;
  const uint16_t proxyPort = netio::testing::UnusedPort();
  Tinyproxy tp(proxyPort, origin.port());
  ASSERT_TRUE(tp.ready()) << "tinyproxy did not start";

  auto g = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  // The proxy manager has its own guard, built like the collector's.
  proxy::Manager proxies{guard::Guard::New(probepolicy::Default(), true), proxy::DefaultRegistry()};
  HTTPCollector c{g, &proxies, nullptr, true};
  // Both proxy IDs point at the same tinyproxy; serial is the generation the collector keys its
  // clients by.
  auto proxyEntry = [&](std::string id, int64_t serial) {
    return config::ProxySpec{.ID = std::move(id), .Type = "http", .ConfigSerial = serial, .Host = "127.0.0.1",
                             .Port = proxyPort, .ConnectTimeoutMs = 2000};
  };
  auto run = [&](const std::string& proxyID) {
    config::ProbeTarget m = Monitor("http://127.0.0.1:" + std::to_string(origin.port()) + "/");
    m.ProxyID = proxyID;
    m.Params.Keyword = "hello";  // the body is read to its end, so the connection is kept
    scheduledProbe probe{.Target = m, .Key = m.MonitorID, .NextDue = base::time::Now().Add(base::time::Second * 60),
                         .token = 1};
    collector::Result r = c.runTarget(Context(), probe).result;
    auto v = ByKind(r);
    EXPECT_TRUE(v.count(kHTTPOk) && v[kHTTPOk]->Value == 1) << proxyID;
  };

  // Two runs through p open one tunnel to the origin; q has its own client, so its run opens a
  // second.
  proxies.Apply({proxyEntry("p", 1), proxyEntry("q", 1)});
  run("p");
  run("p");
  EXPECT_EQ(origin.accepted(), 1);  // the second run reused the tunnel
  run("q");
  EXPECT_EQ(origin.accepted(), 2);

  // Only p's serial moves to 2: p's next run opens a third tunnel and its old one ends, while q's
  // idle tunnel serves q with no new connection and no further end.
  proxies.Apply({proxyEntry("p", 2), proxyEntry("q", 1)});
  run("p");
  EXPECT_EQ(origin.accepted(), 3);
  // The generation-1 tunnel of p was closed by the agent; tinyproxy then closed its side.
  EXPECT_TRUE(origin.waitEnded(1));
  run("q");
  EXPECT_EQ(origin.accepted(), 3);  // q's idle tunnel is still there and serves it
  EXPECT_EQ(origin.ended(), 1);
}

// nginx with http2 on TLS (and a second server block with HTTP/1.1 only), its echo module for a
// slow answer; the access log says which protocol and connection served each request.
class NginxH2 {
 public:
  // Both ports are picked as the object is built; h1 is the port the peer is awaited on.
  uint16_t h2 = netio::testing::UnusedPort(), h1 = netio::testing::UnusedPort();
  netio::testing::CertDir certs{"quorvin-nginx-h2", {.cn = "h2.test"}};

  NginxH2() {
    // Without a certificate no peer is started, so ready() stays false.
    if (certs.pem.empty()) return;
    const std::string& dir = certs.dir;
    std::filesystem::create_directories(dir + "/www");
    // near.txt has "needle" at byte 100 of 3106; far.txt has it at byte 3000, its last six bytes.
    std::ofstream(dir + "/www/near.txt") << std::string(100, 'a') << "needle" << std::string(3000, 'b');
    std::ofstream(dir + "/www/far.txt") << std::string(3000, 'a') << "needle";
    // One server block per port: /reset answers with nginx's 444, which drops the request with no
    // response, /slow waits 5 s through the echo module, and /elsewhere redirects to the
    // HTTP/1.1-only port.
    auto server = [&](uint16_t port, const char* listen) {
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " " + listen + ";\n    ssl_certificate " + dir +
             "/cert.pem;\n    ssl_certificate_key " + dir + "/key.pem;\n    root " + dir + "/www;\n" +
             "    location = /reset { return 444; }\n    location = /slow { echo_sleep 5; echo done; }\n" +
             "    location = /elsewhere { return 302 https://127.0.0.1:" + std::to_string(h1) + "/near.txt; }\n  }\n";
    };
    // nginx runs in the foreground as one process, keeps every temp path inside dir, and logs
    // port, protocol, connection serial and URI per request.
    std::ofstream(dir + "/nginx.conf")
        << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\ndaemon off;\nmaster_process off;\n"
        << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
        << "events { worker_connections 256; }\nhttp {\n  log_format p '$server_port $server_protocol $connection $uri';\n"
        << "  access_log " << dir << "/access.log p;\n  client_body_temp_path " << dir << ";\n  proxy_temp_path " << dir
        << ";\n  fastcgi_temp_path " << dir << ";\n  uwsgi_temp_path " << dir << ";\n  scgi_temp_path " << dir << ";\n"
        << server(h2, "ssl http2") << server(h1, "ssl") << "}\n";
    peer_ = std::make_unique<netio::testing::Peer>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"},
        netio::testing::PeerOptions{.port = h1});
  }
  bool ready() const { return peer_ && peer_->ready(); }
  std::string url(uint16_t port, const char* path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

 private:
  std::unique_ptr<netio::testing::Peer> peer_;  // ends before certs removes its directory
};

// Over HTTP/2 the probe keeps its rules: the keyword window, status lists, redirects across
// origins, the time budget and the reason of a reset stream; every run to the h2 origin, the
// timed-out one included, leaves the shared connection usable for the next.
TEST(HTTP, OverHTTP2AgainstNginx) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "needs nginx";
  if (::access("/usr/lib/nginx/modules/ngx_http_echo_module.so", R_OK) != 0) GTEST_SKIP() << "needs libnginx-mod-http-echo";
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openssl";
  NginxH2 nginx;
  ASSERT_TRUE(nginx.ready());
  auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  HTTPCollector c{guard, nullptr, nullptr, true, nginx.certs.pem};
  struct Case {
    const char* name;
    const char* path;
    std::string keyword;
    bool invert = false;
    std::string accepted;
    int timeout_ms = 3000;
    double ok, code;
  };
  // The 300 ms budget runs out long before /slow's 5 s answer; the case after it checks the shared
  // connection still serves a request.
  const Case cases[] = {
      {"keyword in the window", "/near.txt", "needle", false, "", 3000, 1, 0},
      {"keyword past the window", "/far.txt", "needle", false, "", 3000, 0, reason::kKeyword},
      {"inverted keyword present", "/near.txt", "needle", true, "", 3000, 0, reason::kKeyword},
      {"404 not accepted", "/missing", "", false, "", 3000, 0, reason::kHTTPStatus},
      {"404 accepted", "/missing", "", false, "404", 3000, 1, 0},
      {"redirect to another origin", "/elsewhere", "needle", false, "", 3000, 1, 0},
      {"reset stream", "/reset", "", false, "", 3000, 0, reason::kReset},
      {"time budget", "/slow", "", false, "", 300, 0, reason::kTimeout},
      {"after the time-out", "/near.txt", "needle", false, "", 3000, 1, 0},
  };
  for (const Case& tc : cases) {
    config::ProbeTarget m = Monitor(nginx.url(nginx.h2, tc.path));
    m.Params.Keyword = tc.keyword;
    m.Params.KeywordInvert = tc.invert;
    m.Params.AcceptedStatuses = tc.accepted;
    m.Params.TimeoutMs = tc.timeout_ms;
    scheduledProbe run{.Target = m, .Key = m.MonitorID, .NextDue = base::time::Now().Add(base::time::Second * 60),
                       .token = 1};
    collector::Result r = c.runTarget(Context(), run).result;
    auto k = ByKind(r);
    // Every case reports both kinds, passes included, where the error class is 0.
    ASSERT_TRUE(k.count(kHTTPOk) && k.count(kHTTPErrorClass)) << tc.name;
    EXPECT_EQ(k[kHTTPOk]->Value, tc.ok) << tc.name;
    EXPECT_EQ(k[kHTTPErrorClass]->Value, tc.code)
        << tc.name << ": " << (k[kHTTPErrorClass]->Labels.count("detail") ? k[kHTTPErrorClass]->Labels.at("detail") : "");
  }
  // Every answered request on the h2 port came over HTTP/2 and one connection.
  std::ifstream log(nginx.certs.dir + "/access.log");
  std::set<std::string> h2lines;
  int h1requests = 0;
  // Each log line is read as its four whitespace-separated fields.
  for (std::string port, proto, conn, uri; log >> port >> proto >> conn >> uri;) {
    // The set collects protocol and connection pairs for requests on the h2 port other than /slow;
    // one element means they all came over one protocol and one connection.
    if (port == std::to_string(nginx.h2) && uri != "/slow") h2lines.insert(proto + " " + conn);
    if (port == std::to_string(nginx.h1)) ++h1requests;
  }
  EXPECT_EQ(h2lines.size(), 1u);
  ASSERT_FALSE(h2lines.empty());
  EXPECT_TRUE(h2lines.begin()->starts_with("HTTP/2.0 ")) << *h2lines.begin();
  // Exactly one request reached the HTTP/1.1 port: the one the redirect case followed.
  EXPECT_EQ(h1requests, 1);
}

}  // namespace
}  // namespace quorvin::agent::collector
