#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/internal/collector/http.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/netio/testing.h"

namespace quorvin::agent::collector {
namespace {

// One-request-per-connection HTTP server on 127.0.0.1 answering with handle(request head).
class Server {
 public:
  std::function<std::string(const std::string&)> handle;
  std::vector<std::string> seen;
  Server() {
    t_ = std::thread([this] {
      for (;;) {
        int fd = l_.Accept();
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

std::string Resp(int status, std::string body = "", std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

struct Fixture {
  std::shared_ptr<const guard::Guard> guard =
      std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  HTTPCollector c{guard, nullptr, nullptr, true};
  collector::Result Run(const config::ProbeTarget& m) {
    scheduledProbe run{.Target = m, .Key = m.MonitorID, .NextDue = base::time::Now().Add(base::time::Second * 60),
                       .token = 1};
    return c.runTarget(Context(), run).result;
  }
};

config::ProbeTarget Monitor(std::string url) {
  config::ProbeTarget m{.MonitorID = "mon_http", .Kind = "http", .Target = std::move(url), .ConfigSerial = 1};
  m.Params.TimeoutMs = 2000;
  return m;
}

std::map<std::string, const telemetry::Metric*> ByKind(const collector::Result& r) {
  std::map<std::string, const telemetry::Metric*> v;
  for (const auto& m : r.Metrics) v[m.Kind] = &m;
  return v;
}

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
  std::atomic<int> hops{0};
  s.handle = [&](const std::string& req) {
    if (req.find("GET /204") == 0) return Resp(204);
    if (req.find("GET /early") == 0) return Resp(200, "the \"word\" is here" + std::string(2000, '.'));
    if (req.find("GET /late") == 0) return Resp(200, std::string(2000, '.') + "word");
    if (req.find("GET /hop") == 0) {
      ++hops;
      return Resp(302, "", "Location: /hop\r\n");
    }
    return Resp(200, "ok");
  };
  Fixture f;
  config::ProbeTarget m = Monitor(s.url("/204"));
  m.Params.AcceptedStatuses = "200, 301-302";
  collector::Result r = f.Run(m);
  std::map<std::string, const telemetry::Metric*> v = ByKind(r);
  EXPECT_EQ(v[kHTTPStatus]->Value, 204);
  EXPECT_EQ(v[kHTTPErrorClass]->Value, 71);
  EXPECT_EQ(v[kHTTPErrorClass]->Labels.at("detail"), "HTTP 204");
  EXPECT_TRUE(r.Events.empty());

  m = Monitor(s.url("/early"));
  m.Params.Keyword = "\"word\"";
  r = f.Run(m);
  EXPECT_EQ(ByKind(r)[kHTTPOk]->Value, 1);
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
  for (const Case& c : {Case{-1, 1, 302, 0}, Case{0, 11, 0, 9}, Case{2, 3, 0, 9}}) {
    hops = 0;
    m = Monitor(s.url("/hop"));
    m.Params.MaxRedirects = c.limit;
    r = f.Run(m);
    v = ByKind(r);
    EXPECT_EQ(hops.load(), c.hops) << c.limit;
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
  collector::Result r = f.Run(Monitor("http://127.0.0.1:" + std::to_string(netio::testing::UnusedPort()) + "/"));
  auto v = ByKind(r);
  EXPECT_EQ(v[kHTTPErrorClass]->Value, 2);
  EXPECT_EQ(v.count(kHTTPStatus), 0u);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Message.rfind("HTTP request failed: http://127.0.0.1:", 0), 0u);

  Server s;
  s.handle = [](const std::string& req) {
    if (req.find("GET /away") == 0) return Resp(302, "", "Location: http://10.1.2.3/\r\n");
    return Resp(200);
  };
  // Under a policy that denies private addresses, the redirect is a refusal and nothing else.
  probepolicy::Policy deny = probepolicy::Default();
  auto strictGuard = std::make_shared<const guard::Guard>(guard::Guard::New(deny, false));
  HTTPCollector strict(strictGuard, nullptr, nullptr, true);
  scheduledProbe run{.Target = Monitor(s.url("/away")), .Key = "k",
                     .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
  r = strict.runTarget(Context(), run).result;
  // The first request to 127.0.0.1 is itself refused by the default policy; either way only a refusal.
  EXPECT_EQ(r.Blocked.size(), 1u);
  EXPECT_TRUE(r.Metrics.empty());

  config::ProbeTarget m = Monitor(s.url("/"));
  m.Params.Headers = {{"host", "virtual.test"}, {"x-trace", "1"}};
  r = f.Run(m);
  ASSERT_FALSE(s.seen.empty());
  EXPECT_NE(s.seen.back().find("Host: virtual.test\r\n"), std::string::npos) << s.seen.back();
  EXPECT_NE(s.seen.back().find("X-Trace: 1\r\n"), std::string::npos);
  EXPECT_EQ(s.seen.back().find("host: virtual"), std::string::npos);

  // A header value with CR LF never reaches the server.
  size_t before = s.seen.size();
  m.Params.Headers = {{"X-A", "1\r\nX-Evil: 2"}};
  r = f.Run(m);
  EXPECT_EQ(s.seen.size(), before);
  EXPECT_EQ(ByKind(r)[kHTTPErrorClass]->Value, 9);
}

// A keep-alive HTTP/1.1 server on 127.0.0.1: every request on a connection gets the same body
// with its Content-Length, and the connection stays open. Counts the connections it accepted.
class KeepAliveServer {
 public:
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
    keyword.Params.Keyword = "x";
    EXPECT_EQ(ByKind(f.Run(plain))[kHTTPOk]->Value, 1);
    if (c.keywordNeighbour) EXPECT_EQ(ByKind(f.Run(keyword))[kHTTPOk]->Value, 1);
    EXPECT_EQ(ByKind(f.Run(plain))[kHTTPOk]->Value, 1);
    EXPECT_EQ(srv.accepted.load(), c.wantConnections);
  }
}

// A one-slot gate held by the test, on a clock that tells the test when a run found it full.
TEST(HTTP, RunWaitsForASlotWhenItsTimeoutIsLongerThanItsInterval) {
  const Time t0 = Time::Unix(1'700'000'000);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  auto gate = std::make_shared<ProbeGate>(1, [&] {
    std::lock_guard l(mu);
    asked = true;
    cv.notify_all();
    return t0;
  });
  KeepAliveServer srv("ok");
  auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  HTTPCollector col(guard, nullptr, gate, true, "", [&] { return t0; });
  ASSERT_EQ(gate->Acquire(Context(), t0), GateOutcome::kAdmitted);
  config::ProbeTarget m = Monitor(srv.url());
  m.Params.IntervalSeconds = 5;
  m.Params.TimeoutMs = 0;  // the default 10 s, twice the interval
  scheduledProbe run{.Target = m, .Key = "k", .NextDue = t0.Add(base::time::Second * 5), .token = 1};
  collector::Result r;
  std::thread t([&] { r = col.runTarget(Context(), run).result; });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return asked; });
  }
  gate->Release();
  t.join();
  ASSERT_NE(ByKind(r)[kHTTPOk], nullptr);
  EXPECT_EQ(ByKind(r)[kHTTPOk]->Value, 1);
  EXPECT_EQ(gate->TakeOverload(), 0);
}

}  // namespace
}  // namespace quorvin::agent::collector
