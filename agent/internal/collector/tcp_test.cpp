/*
 * Calls TCPCollector::runTarget directly, outside the runner's schedule, to check plain connects
 * to literals and names, TLS verification with and without IgnoreTLS, guard refusals, proxy
 * failures, and waiting for a gate slot. The fixture's resolver knows only svc.test, and each case
 * checks metrics by kind through Values, event text and the Blocked list.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/internal/collector/names.h"
#include "agent/internal/collector/tcp.h"
#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_tls.h"

namespace quorvin::agent::collector {
namespace {

namespace net = base::net;

// Resolves svc.test to loopback and fails every other name, which the collector reports as a DNS
// failure.
class NoNames : public guard::Resolver {
 public:
  base::Result<std::vector<net::Addr>> LookupIPAddr(const Context&, std::string_view host) const override {
    if (host == "svc.test") return std::vector<net::Addr>{*net::ParseAddr("127.0.0.1")};
    return base::errors::New("lookup " + std::string(host) + ": no such host");
  }
};

// Members are built in declaration order, so proxies exists before c takes its address; c gets no
// gate. With bypass false, localhost is refused by name, as RefusalsAndProxies checks.
struct Fixture {
  explicit Fixture(bool bypass = true, std::string ca = "")
      : guard(std::make_shared<const guard::Guard>(
            guard::Guard::New(probepolicy::Default(), bypass, std::make_shared<NoNames>()))),
        c(guard, &proxies, nullptr, std::move(ca)) {}
  std::shared_ptr<const guard::Guard> guard;
  proxy::Manager proxies{guard::Guard::New(probepolicy::Default(), true), proxy::DefaultRegistry()};
  TCPCollector c;

  collector::Result Run(config::ProbeTarget m) {
    // NextDue a minute ahead gives the run a wide budget; the result comes back here rather than
    // on a later collect.
    scheduledProbe run{.Target = m, .Key = m.MonitorID, .NextDue = base::time::Now().Add(base::time::Second * 60),
                       .token = 1};
    return c.runTarget(Context(), run).result;
  }
};

config::ProbeTarget Monitor(std::string target, int port, bool tls = false, bool ignore = false) {
  config::ProbeTarget m{.MonitorID = "mon_tcp", .Kind = "tcp", .Target = std::move(target), .ConfigSerial = 2};
  m.Params.Port = port;
  m.Params.TLS = tls;
  m.Params.IgnoreTLS = ignore;
  // A 2-second time-out instead of the 5-second default bounds each case that hangs.
  m.Params.TimeoutMs = 2000;
  return m;
}

// A repeated kind keeps its last value; a missing kind reads as 0 when looked up with operator[].
std::map<std::string, double> Values(const collector::Result& r) {
  std::map<std::string, double> v;
  for (const auto& m : r.Metrics) v[m.Kind] = m.Value;
  return v;
}

TEST(TCP, PlainPortsNamesAndLiterals) {
  netio::testing::Listener l;
  Fixture f;
  struct Case {
    const char* name;
    config::ProbeTarget m;
    double ok, code;
    bool dns, connect;
    const char* event;  // nullptr: none
  };
  // Nothing listens on closed, so dials to it are refused.
  const int open = l.port(), closed = netio::testing::UnusedPort();
  const Case cases[] = {
      {"literal", Monitor("127.0.0.1", open), 1, 0, false, true, nullptr},
      {"name", Monitor("svc.test", open), 1, 0, true, true, nullptr},
      {"refused", Monitor("127.0.0.1", closed), 0, 2, false, false, "TCP connect failed: 127.0.0.1:"},
      {"unresolvable", Monitor("nowhere.test", open), 0, 4, false, false, "TCP DNS resolution failed: nowhere.test"},
      {"ipv6", Monitor("::1", closed), 0, 2, false, false, "TCP connect failed: [::1]:"},
  };
  for (const Case& c : cases) {
    collector::Result r = f.Run(c.m);
    auto v = Values(r);
    EXPECT_EQ(v[kTCPOk], c.ok) << c.name;
    EXPECT_EQ(v[kTCPErrorClass], c.code) << c.name;
    EXPECT_EQ(v.count(kTCPDNSMs), c.dns ? 1u : 0u) << c.name;
    EXPECT_EQ(v.count(kTCPConnectMs), c.connect ? 1u : 0u) << c.name;
    if (c.event) {
      ASSERT_EQ(r.Events.size(), 1u) << c.name;
      // rfind at position 0 tests that the message starts with the expected text, since the port
      // varies.
      EXPECT_EQ(r.Events[0].Message.rfind(c.event, 0), 0u) << r.Events[0].Message;
    } else {
      EXPECT_TRUE(r.Events.empty()) << c.name;
      // Metrics[1] is the error class, pushed right after the ok metric; on success it has no
      // detail label.
      EXPECT_EQ(r.Metrics[1].Labels.size(), 1u) << c.name;  // only "port"
    }
  }
}

TEST(TCP, TLSNamesAndIgnoreTLS) {
  netio::testing::Cert ca = netio::testing::MakeCert({.cn = "ca", .ca = true});
  // The leaf names only other.test, so a handshake to svc.test fails verification although its
  // issuer is the fixture's trusted root.
  netio::testing::Cert leaf = netio::testing::MakeCert({.cn = "leaf", .san = "DNS:other.test"}, &ca);
  netio::testing::TLSServer srv(leaf);
  Fixture f(true, ca.Pem());
  collector::Result bad = f.Run(Monitor("svc.test", srv.addr().port, true));
  auto v = Values(bad);
  EXPECT_EQ(v[kTCPOk], 0);
  EXPECT_EQ(v[kTCPErrorClass], 53);
  EXPECT_EQ(v.count(kTCPConnectMs), 1u);
  EXPECT_EQ(v.count(kTCPTLSMs), 0u);
  ASSERT_EQ(bad.Events.size(), 1u);
  EXPECT_EQ(bad.Events[0].Message.rfind("TCP connect failed: svc.test:", 0), 0u);

  // Skipping verification lets the same server pass, and the handshake time appears.
  collector::Result ignored = f.Run(Monitor("svc.test", srv.addr().port, true, true));
  v = Values(ignored);
  EXPECT_EQ(v[kTCPOk], 1);
  EXPECT_EQ(v.count(kTCPTLSMs), 1u);
}

TEST(TCP, RefusalsAndProxies) {
  // localhost is refused by name under the default policy.
  Fixture strict(false);
  collector::Result r = strict.Run(Monitor("localhost", 80));
  ASSERT_EQ(r.Blocked.size(), 1u);
  EXPECT_EQ(r.Blocked[0].Reason, kResolvedDenied);
  EXPECT_TRUE(r.Metrics.empty());

  Fixture f;
  config::ProbeTarget pinned = Monitor("svc.test", 80);
  // An ID the manager does not know stops the run before any lookup or dial.
  pinned.ProxyID = "missing";
  r = f.Run(pinned);
  auto v = Values(r);
  EXPECT_EQ(v[kTCPOk], 0);
  EXPECT_EQ(v[kTCPErrorClass], 85);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Message, "TCP connect not attempted — egress proxy unavailable: svc.test");

  // A remote-DNS proxy that refuses to relay: its reason, no dns time, the proxy's event.
  netio::testing::Listener proxyL;
  // A fake HTTP proxy that accepts one connection, reads the request, answers 403 and closes; it
  // is joined after the run, so the exchange has ended before the checks.
  std::thread proxy([&] {
    int fd = proxyL.Accept();
    char buf[512];
    (void)!::read(fd, buf, sizeof buf);
    const char resp[] = "HTTP/1.1 403 Forbidden\r\n\r\n";
    (void)!::send(fd, resp, sizeof resp - 1, MSG_NOSIGNAL);
    ::close(fd);
  });
  // DNSMode remote makes the collector skip its own lookup, so no dns time is expected.
  f.proxies.Apply({config::ProxySpec{.ID = "p", .Type = "http", .ConfigSerial = 1, .Host = "127.0.0.1",
                                     .Port = proxyL.port(), .DNSMode = "remote"}});
  pinned.ProxyID = "p";
  r = f.Run(pinned);
  proxy.join();
  v = Values(r);
  EXPECT_EQ(v[kTCPErrorClass], 84);
  EXPECT_EQ(v.count(kTCPDNSMs), 0u);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Message, "TCP connect failed at the egress proxy: svc.test:80");
}

// A one-slot gate held by the test, on a clock that tells the test when a run has found the gate
// full and is about to wait.
struct FullGate {
  const Time t0 = Time::Unix(1'700'000'000);
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  // One slot; whenever the gate reads this clock it sets asked, and it always answers t0.
  std::shared_ptr<ProbeGate> gate = std::make_shared<ProbeGate>(1, [this] {
    std::lock_guard l(mu);
    asked = true;
    cv.notify_all();
    return t0;
  });
  // Returns once the gate has read its clock at least once.
  void waitAsked() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return asked; });
  }
};

TEST(TCP, RunWaitsForASlotWhenItsTimeoutIsAsLongAsItsInterval) {
  netio::testing::Listener l;
  struct Case {
    const char* name;
    Duration nextDueIn;  // from the run's start
    int64_t timeoutMs;
    bool slotFreed;
    bool wantRun;
  };
  const Case cases[] = {
      {"5 s time-out every 5 s, slot freed while waiting", base::time::Second * 5, 5000, true, true},
      {"time-out longer than the interval, slot freed", base::time::Second * 5, 10000, true, true},
      {"no slot comes free in time: turned away", base::time::Millisecond * 200, 5000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullGate g;
    auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
    // The collector's clock is pinned at the same t0 as the gate's.
    TCPCollector col(guard, nullptr, g.gate, "", [&] { return g.t0; });
    // The test holds the only slot, so the run has to wait for it.
    ASSERT_EQ(g.gate->Acquire(Context(), g.t0), GateOutcome::kAdmitted);  // the gate is full
    config::ProbeTarget m = Monitor("127.0.0.1", l.port());
    m.Params.IntervalSeconds = 5;
    m.Params.TimeoutMs = c.timeoutMs;
    scheduledProbe run{.Target = m, .Key = "k", .NextDue = g.t0.Add(c.nextDueIn), .token = 1};
    collector::Result r;
    // The run blocks on the gate, so it runs on its own thread while the test decides whether to
    // free the slot.
    std::thread t([&] { r = col.runTarget(Context(), run).result; });
    g.waitAsked();
    if (c.slotFreed) g.gate->Release();
    t.join();
    if (c.wantRun) {
      EXPECT_EQ(Values(r)[kTCPOk], 1);
      // A run that got its slot records no overload.
      EXPECT_EQ(g.gate->TakeOverload(), 0);
    } else {
      EXPECT_TRUE(r.Metrics.empty());
      EXPECT_EQ(g.gate->TakeOverload(), 1);  // "did not fit" is still counted
    }
  }
}

}  // namespace
}  // namespace quorvin::agent::collector
