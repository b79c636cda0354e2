/*
 * Tests the NAT collector against a scripted in-process STUN responder and, when it is installed,
 * a real coturn server. The Responder serves four loopback UDP sockets on its own thread, and
 * atomics that each test sets pick how it answers. Fixture wraps a collector whose local addresses
 * the test controls, and runs one scheduled probe through runTarget and then its finish callback,
 * as the runner would. The cases cover the classification table, the server text, mapping and
 * filtering per responder behaviour, wan_ip.changed bookkeeping across runs, a silent server, a
 * bad transport, a denied target, and tcp, tls and dtls bindings.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/internal/collector/nat.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_peer.h"
#include "agent/internal/stun/stun.h"

namespace quorvin::agent::collector {
namespace {

namespace net = base::net;

// A STUN responder on 127.0.0.1 and 127.0.0.2, two ports each. It answers a Binding request
// with the sender as XOR-MAPPED-ADDRESS (shifted per receiving socket when mapPerDest, as a
// symmetric NAT would map), names 127.0.0.2:port2 as OTHER-ADDRESS when other, and answers a
// CHANGE-REQUEST from the changed socket when honorChange (else drops it).
class Responder {
 public:
  // Set by the test while serve() runs on its own thread.
  std::atomic<bool> other{true}, honorChange{true}, mapPerDest{false}, silent{false};
  // Counts every decodable STUN request, even when silent is set; the silent-server test expects 3
  // from one run.
  std::atomic<int> requests{0};
  // serve loads this for each request, so a test can change it between runs without restarting the
  // responder.
  std::atomic<uint32_t> mappedIP{0};  // answered instead of the sender's address when not 0

  Responder() {
    // The first port comes from the kernel, the other three sockets follow it; any of those
    // can already be someone else's (a connection or a bind of a test alongside), so the set
    // is bound again from a new first port until all four are this responder's.
    bool bound = false;
    // Up to 50 rounds. Each round resets both ports to 0, so the round's first bind lets the
    // kernel pick port1, and the other sockets bind to port1 or port2 = port1 + 1 explicitly.
    for (int tries = 0; tries < 50 && !bound; ++tries) {
      port1 = port2 = 0;
      bound = true;
      for (int ip = 0; ip < 2; ++ip) {
        for (int p = 0; p < 2; ++p) {
          int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
          sockaddr_in sin{};
          sin.sin_family = AF_INET;
          sin.sin_addr.s_addr = htonl(ip == 0 ? 0x7f000001 : 0x7f000002);
          sin.sin_port = htons(p == 0 ? port1 : port2);
          fds[ip][p] = fd;
          // Once one bind fails, the rest of the round only creates sockets, so every slot still
          // holds a descriptor for the cleanup below to close.
          if (bound && ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) bound = false;
          // Only the very first socket reads back its kernel-chosen port; the remaining three
          // reuse that number or the one after it.
          if (bound && ip == 0 && p == 0) {
            socklen_t l = sizeof sin;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &l);
            port1 = ntohs(sin.sin_port);
            port2 = port1 + 1;
          }
        }
      }
      // A failed round closes all four sockets and marks them -1 before the next try, so no socket
      // from an abandoned set stays bound.
      if (!bound)
        for (auto& row : fds)
          for (int& fd : row) {
            ::close(fd);
            fd = -1;
          }
    }
    // After 50 failed rounds the test is marked failed, but the serving thread is still started.
    if (!bound) ADD_FAILURE() << "bind";
    t_ = std::thread([this] { serve(); });
  }
  // serve sees stop_ within one 50 ms poll timeout, so join returns promptly; the sockets are
  // closed only after the thread has stopped using them.
  ~Responder() {
    stop_ = true;
    t_.join();
    for (auto& row : fds)
      for (int fd : row) ::close(fd);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port1); }

  uint16_t port1 = 0, port2 = 0;
  int fds[2][2]{};

 private:
  // Builds an address attribute value: a zero byte, family 1 (IPv4), then the port and the four
  // address bytes, all big-endian. With x set, the port is XORed with the cookie's top 16 bits and
  // the address with the whole cookie, as XOR-MAPPED-ADDRESS requires.
  static std::string addrValue(uint16_t port, uint32_t ip, bool x) {
    if (x) {
      port ^= stun::kMagicCookie >> 16;
      ip ^= stun::kMagicCookie;
    }
    std::string v = {0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    for (int i = 3; i >= 0; --i) v += static_cast<char>((ip >> (8 * i)) & 0xff);
    return v;
  }
  void serve() {
    while (!stop_) {
      pollfd p[4];
      for (int i = 0; i < 4; ++i) p[i] = {fds[i / 2][i % 2], POLLIN, 0};
      // Timeouts and poll errors just loop again, so stop_ is rechecked at least every 50 ms.
      if (::poll(p, 4, 50) <= 0) continue;
      for (int i = 0; i < 4; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        char buf[1500];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A failed receive is passed on as an empty view rather than with a negative length.
        base::Result<stun::Message> req = stun::Decode(std::string_view(buf, n > 0 ? n : 0));
        if (!req) continue;
        ++requests;
        if (silent) continue;
        int ip = i / 2, port = i % 2;
        if (const stun::Attribute* cr = req->Find(stun::kAttrChangeRequest)) {
          if (!honorChange) continue;
          // The flags sit in the attribute's last byte.
          uint8_t flags = static_cast<uint8_t>(cr->value.back());
          if (flags & stun::kChangeIP) ip ^= 1;
          if (flags & stun::kChangePort) port ^= 1;
        }
        stun::Message ans;
        ans.type = stun::kBindingSuccess;
        ans.transaction_id = req->transaction_id;
        uint16_t mport = ntohs(from.sin_port);
        // Gives each receiving socket its own mapped port. For example, sender port 40000 maps to
        // 41000 at slot 0 and to 42000 at slot 1, so the mapping test sees a different mapping for
        // each destination.
        if (mapPerDest) mport += static_cast<uint16_t>(1000 * (i + 1));
        const uint32_t mip = mappedIP ? mappedIP.load() : ntohl(from.sin_addr.s_addr);
        ans.Add(stun::kAttrXorMappedAddress, addrValue(mport, mip, true));
        if (other) ans.Add(stun::kAttrOtherAddress, addrValue(port2, 0x7f000002, false));
        std::string wire = ans.Encode();
        ::sendto(fds[ip][port], wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// The guard is built with true, which lets the loopback targets through; the denied-server test
// builds it with false and sees them refused. No proxy manager and no gate are passed.
struct Fixture {
  std::shared_ptr<const guard::Guard> guard =
      std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  std::vector<net::Addr> local;  // what the collector takes for the machine's addresses
  // The lambda reads local on every run, so a test can change it between runs. The 10 ms retry
  // pause keeps the mapping tests short.
  NATCollector c{guard, nullptr, nullptr, NATOptions{.localAddrs = [this] { return local; },
                                                      .mappingRetryPause = base::time::Millisecond * 10}};
  // Each Run takes a fresh, higher token, so its finish counts as the newest result for the
  // monitor key.
  int64_t token = 0;

  // Runs one probe inline. runTarget does the probing; finish, when set, commits the mapped
  // address into the collector's shared state and may add a wan_ip.changed event to the result it
  // is given.
  collector::Result Run(const config::ProbeTarget& m) {
    scheduledProbe run{.Target = m, .Key = m.MonitorID, .NextDue = base::time::Now().Add(base::time::Second * 60),
                       .token = ++token};
    RunOutput out = c.runTarget(Context(), run);
    if (out.finish) out.finish(out.result);
    return out.result;
  }
};

// A nat monitor for mon_nat. An empty transport is left for the collector to default, and the
// timeout defaults to 600 ms.
config::ProbeTarget Monitor(std::string target, std::string transport = "", int64_t timeoutMs = 600) {
  config::ProbeTarget m{.MonitorID = "mon_nat", .Kind = "nat", .Target = std::move(target), .ConfigSerial = 3};
  m.Params.NATTransport = std::move(transport);
  m.Params.TimeoutMs = timeoutMs;
  return m;
}

// Returns the first metric of the given kind, or null.
const telemetry::Metric* Find(const collector::Result& r, std::string_view kind) {
  for (const auto& m : r.Metrics) {
    if (m.Kind == kind) return &m;
  }
  return nullptr;
}

// Mapping 1 gives the cone type chosen by filtering, and filtering 0 leaves the type unknown.
// Mapping 2 or 3 is symmetric whatever the filtering, and mapping 0 is unknown. A mapped address
// found among the local ones is open even with symmetric codes; here the local entry is the
// IPv4-mapped IPv6 form of the mapped address.
TEST(NAT, ClassificationTable) {
  struct Case {
    int mapping, filtering, want;
    bool local;
  };
  const net::Addr mapped = *net::ParseAddr("198.51.100.7");
  for (const Case& c : {Case{1, 1, kFullCone, false}, Case{1, 2, kRestrictedCone, false},
                        Case{1, 3, kPortRestrictedCone, false}, Case{1, 0, kNATUnknown, false},
                        Case{3, 1, kSymmetric, false}, Case{2, 0, kSymmetric, false}, Case{0, 1, kNATUnknown, false},
                        Case{3, 3, kNATOpen, true}}) {
    std::vector<net::Addr> local;
    if (c.local) local.push_back(*net::ParseAddr("::ffff:198.51.100.7"));
    EXPECT_EQ(classifyNAT(mapped, c.mapping, c.filtering, local), c.want) << c.mapping << "/" << c.filtering;
  }
  std::vector<net::Addr> tun = tunnelLocalAddrs(" 10.0.0.2/32, fd00::2 ,,junk");
  ASSERT_EQ(tun.size(), 2u);
  EXPECT_EQ(classifyNAT(*net::ParseAddr("10.0.0.2"), 0, 0, tun), kNATOpen);
}

// tls defaults to port 5349 and udp to 3478. An explicit monitor port replaces the default, a port
// in the target wins over both, and a bare IPv6 target is bracketed.
TEST(NAT, ServerText) {
  config::ProbeTarget m = Monitor("stun.example", "tls");
  EXPECT_EQ(natServer(m, "tls"), "stun.example:5349");
  m.Params.Port = 3479;
  EXPECT_EQ(natServer(m, "udp"), "stun.example:3479");
  EXPECT_EQ(natServer(Monitor("stun.example:9"), "udp"), "stun.example:9");
  EXPECT_EQ(natServer(Monitor("2001:db8::1"), "udp"), "[2001:db8::1]:3478");
}

// Each case gets its own responder and collector. With honorChange off the filtering change
// requests go unanswered, giving filtering 3; mapPerDest varies the mapping per destination,
// giving mapping 3 and symmetric.
TEST(NAT, BehaviourAgainstScriptedResponder) {
  struct Case {
    const char* name;
    bool other, honorChange, mapPerDest;
    int mapping, filtering, type;
  };
  for (const Case& c : {Case{"full cone", true, true, false, 1, 1, kFullCone},
                        Case{"port restricted", true, false, false, 1, 3, kPortRestrictedCone},
                        Case{"symmetric", true, true, true, 3, 1, kSymmetric}}) {
    Responder r;
    r.other = c.other;
    r.honorChange = c.honorChange;
    r.mapPerDest = c.mapPerDest;
    Fixture f;
    collector::Result res = f.Run(Monitor(r.server()));
    ASSERT_NE(Find(res, kNATOk), nullptr) << c.name;
    ASSERT_EQ(Find(res, kNATOk)->Value, 1) << c.name << ": " << (res.Events.empty() ? "" : res.Events[0].Message);
    EXPECT_EQ(Find(res, kNATMapping)->Value, c.mapping) << c.name;
    EXPECT_EQ(Find(res, kNATFiltering)->Value, c.filtering) << c.name;
    EXPECT_EQ(Find(res, kNATType)->Value, c.type) << c.name;
  }
}

// Without OTHER-ADDRESS the mapping test cannot run: mapping and type report 0, no filtering
// metric is emitted, an event says why, and the first mapped address still counts as a change.
TEST(NAT, NoOtherAddressIsInconclusiveAndLocalIsOpen) {
  Responder r;
  r.other = false;
  Fixture f;
  collector::Result res = f.Run(Monitor(r.server()));
  EXPECT_EQ(Find(res, kNATMapping)->Value, 0);
  EXPECT_EQ(Find(res, kNATType)->Value, 0);
  EXPECT_EQ(Find(res, kNATFiltering), nullptr);
  bool inconclusive = false, changed = false;
  for (const auto& e : res.Events) {
    inconclusive |= e.Message.find("lacks OTHER-ADDRESS (RFC 5780)") != std::string::npos;
    changed |= e.Type == kEventWANIPChanged;
  }
  EXPECT_TRUE(inconclusive);
  EXPECT_TRUE(changed);

  // A mapped address that is one of the machine's own is "open".
  Responder r2;
  f.local = {*net::ParseAddr("127.0.0.1")};
  res = f.Run(Monitor(r2.server()));
  EXPECT_EQ(Find(res, kNATType)->Value, kNATOpen);
}

TEST(NAT, WanIPChangedOnlyOnChangeAndNotFromAnOlderRun) {
  Responder r;
  Fixture f;
  auto changes = [](const collector::Result& res) {
    int n = 0;
    for (const auto& e : res.Events) n += e.Type == kEventWANIPChanged;
    return n;
  };
  // The first run after start reports a change.
  EXPECT_EQ(changes(f.Run(Monitor(r.server()))), 1);
  // Same socket address can't be reused, so every run maps a new port: each run reports. An
  // older run finishing late changes nothing.
  scheduledProbe older{.Target = Monitor(r.server()), .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60),
                       .token = 0};
  // Token 0 is older than any token Run hands out, so this late finish reports nothing.
  RunOutput late = f.c.runTarget(Context(), older);
  ASSERT_TRUE(late.finish);
  late.finish(late.result);
  EXPECT_EQ(changes(late.result), 0);
  // A monitor dropped from the targets forgets its address.
  f.c.SetTargets({});
  collector::Result again = f.Run(Monitor(r.server()));
  EXPECT_EQ(changes(again), 1);
}

TEST(NAT, WanIPChangedIsAChangeOfThePublicAddressNotOfThePort) {
  Responder r;
  Fixture f;
  auto changes = [](const collector::Result& res) {
    std::vector<std::string> out;
    for (const auto& e : res.Events)
      if (e.Type == kEventWANIPChanged) out.push_back(e.Message);
    return out;
  };
  struct Step {
    uint32_t mappedIP;  // 0: the agent's own 127.0.0.1
    const char* wantIn;  // nullptr: no change reported
  };
  const Step steps[] = {
      {0, "NAT mapped address 127.0.0.1:"},  // the first address after start
      {0, nullptr},                          // same address, a new socket's port
      {0, nullptr},
      {0xCB007107, "NAT mapped address 203.0.113.7:"},  // the public address moved
      {0xCB007107, nullptr},
  };
  // Each run uses a new socket and so gets a new mapped port; only the steps that switch mappedIP
  // should report.
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    r.mappedIP = steps[i].mappedIP;
    const std::vector<std::string> got = changes(f.Run(Monitor(r.server())));
    if (!steps[i].wantIn) {
      EXPECT_TRUE(got.empty()) << got.front();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with(steps[i].wantIn)) << got[0];
  }
}

// A silent server fails the run with a STUN no-response event after exactly three requests within
// 1500 ms. A transport written in capitals is rejected as unsupported.
TEST(NAT, SilentServerAndUnsupportedTransport) {
  Responder r;
  r.silent = true;
  Fixture f;
  collector::Result res = f.Run(Monitor(r.server(), "", 1500));
  ASSERT_NE(Find(res, kNATOk), nullptr);
  EXPECT_EQ(Find(res, kNATOk)->Value, 0);
  ASSERT_FALSE(res.Events.empty());
  EXPECT_NE(res.Events[0].Message.find("stun: no response"), std::string::npos) << res.Events[0].Message;
  EXPECT_EQ(r.requests.load(), 3);

  res = f.Run(Monitor(r.server(), "UDP"));
  ASSERT_FALSE(res.Events.empty());
  EXPECT_NE(res.Events[0].Message.find("unsupported nat transport: UDP"), std::string::npos);
}

// With the guard built with false, the loopback target is refused before any probe: one blocked
// entry with the literal-denied reason, and no metrics or events.
TEST(NAT, DeniedServerIsOneBlockedProbe) {
  Responder r;
  Fixture f;
  f.guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), false));
  NATCollector strict(f.guard, nullptr, nullptr);
  scheduledProbe run{.Target = Monitor(r.server()), .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60),
                     .token = 1};
  RunOutput out = strict.runTarget(Context(), run);
  ASSERT_EQ(out.result.Blocked.size(), 1u);
  EXPECT_EQ(out.result.Blocked[0].Reason, kLiteralDenied);
  EXPECT_TRUE(out.result.Metrics.empty());
  EXPECT_TRUE(out.result.Events.empty());
}

// coturn as a real STUN server over UDP and TCP.
TEST(NAT, BindingThroughCoturn) {
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  // One port serves udp and tcp, the other tls and dtls; the certificate is self-signed for
  // localhost.
  const uint16_t port = netio::testing::UnusedPort();
  const uint16_t tlsPort = netio::testing::UnusedPort();
  netio::testing::CertDir certs("quorvin-coturn", {.cn = "localhost", .ip_san = false});
  ASSERT_FALSE(certs.dir.empty());
  ASSERT_FALSE(certs.pem.empty());
  // Its pid file goes in the test's own directory, not the one every turnserver run as root writes.
  netio::testing::Peer turn({"/usr/bin/turnserver", "--stun-only", "-L", "127.0.0.1", "--listening-port",
                             std::to_string(port), "--tls-listening-port", std::to_string(tlsPort), "--cert",
                             certs.cert(), "--pkey", certs.key(), "--no-cli", "--log-file", "stdout",
                             "--no-software-attribute", "--pidfile", certs.dir + "/turnserver.pid"});
  ASSERT_TRUE(turn.started());
  Fixture f;
  collector::Result udp, tcp;
  // coturn starts listening some time after launch, so udp probes with a 200 ms timeout are
  // retried up to 50 times until one succeeds; the later probes rely on that.
  for (int i = 0; i < 50; ++i) {  // until it listens
    udp = f.Run(Monitor("127.0.0.1:" + std::to_string(port), "udp", 200));
    if (Find(udp, kNATOk) && Find(udp, kNATOk)->Value == 1) break;
  }
  tcp = f.Run(Monitor("127.0.0.1:" + std::to_string(port), "tcp", 2000));
  collector::Result secure[2];
  const char* transports[2] = {"tls", "dtls"};
  for (int i = 0; i < 2; ++i) {
    config::ProbeTarget m = Monitor("127.0.0.1:" + std::to_string(tlsPort), transports[i], 3000);
    // IgnoreTLS skips certificate verification, so the self-signed certificate is accepted.
    m.Params.IgnoreTLS = true;
    secure[i] = f.Run(m);
  }
  // Verification on: the self-signed certificate is refused.
  config::ProbeTarget verified = Monitor("127.0.0.1:" + std::to_string(tlsPort), "dtls", 3000);
  collector::Result refused = f.Run(verified);
  turn.Stop();
  ASSERT_NE(Find(udp, kNATOk), nullptr);
  EXPECT_EQ(Find(udp, kNATOk)->Value, 1);
  EXPECT_EQ(Find(udp, kNATOk)->Labels.at("mapped_addr").rfind("127.0.0.1:", 0), 0u);
  ASSERT_NE(Find(tcp, kNATOk), nullptr);
  EXPECT_EQ(Find(tcp, kNATOk)->Value, 1) << (tcp.Events.empty() ? "" : tcp.Events[0].Message);
  EXPECT_NE(Find(tcp, kNATRttMs), nullptr);
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(Find(secure[i], kNATOk), nullptr) << transports[i];
    EXPECT_EQ(Find(secure[i], kNATOk)->Value, 1)
        << transports[i] << ": " << (secure[i].Events.empty() ? "" : secure[i].Events[0].Message);
  }
  ASSERT_NE(Find(refused, kNATOk), nullptr);
  EXPECT_EQ(Find(refused, kNATOk)->Value, 0);
}

}  // namespace
}  // namespace quorvin::agent::collector
