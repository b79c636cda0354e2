#include <gtest/gtest.h>

#include "agent/internal/collector/names.h"
#include "agent/internal/collector/tcp.h"
#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_tls.h"

namespace quorvin::agent::collector {
namespace {

namespace net = base::net;

class NoNames : public guard::Resolver {
 public:
  base::Result<std::vector<net::Addr>> LookupIPAddr(const Context&, std::string_view host) const override {
    if (host == "svc.test") return std::vector<net::Addr>{*net::ParseAddr("127.0.0.1")};
    return base::errors::New("lookup " + std::string(host) + ": no such host");
  }
};

struct Fixture {
  explicit Fixture(bool bypass = true, std::string ca = "")
      : guard(std::make_shared<const guard::Guard>(
            guard::Guard::New(probepolicy::Default(), bypass, std::make_shared<NoNames>()))),
        c(guard, &proxies, nullptr, std::move(ca)) {}
  std::shared_ptr<const guard::Guard> guard;
  proxy::Manager proxies{guard::Guard::New(probepolicy::Default(), true), proxy::DefaultRegistry()};
  TCPCollector c;

  collector::Result Run(config::ProbeTarget m) {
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
  m.Params.TimeoutMs = 2000;
  return m;
}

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
      EXPECT_EQ(r.Events[0].Message.rfind(c.event, 0), 0u) << r.Events[0].Message;
    } else {
      EXPECT_TRUE(r.Events.empty()) << c.name;
      EXPECT_EQ(r.Metrics[1].Labels.size(), 1u) << c.name;  // only "port"
    }
  }
}

TEST(TCP, TLSNamesAndIgnoreTLS) {
  netio::testing::Cert ca = netio::testing::MakeCert({.cn = "ca", .ca = true});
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
  pinned.ProxyID = "missing";
  r = f.Run(pinned);
  auto v = Values(r);
  EXPECT_EQ(v[kTCPOk], 0);
  EXPECT_EQ(v[kTCPErrorClass], 85);
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Message, "TCP connect not attempted — egress proxy unavailable: svc.test");

  // A remote-DNS proxy that refuses to relay: its reason, no dns time, the proxy's event.
  netio::testing::Listener proxyL;
  std::thread proxy([&] {
    int fd = proxyL.Accept();
    char buf[512];
    (void)!::read(fd, buf, sizeof buf);
    const char resp[] = "HTTP/1.1 403 Forbidden\r\n\r\n";
    (void)!::send(fd, resp, sizeof resp - 1, MSG_NOSIGNAL);
    ::close(fd);
  });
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

}  // namespace
}  // namespace quorvin::agent::collector
