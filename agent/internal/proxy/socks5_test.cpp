/*
 * Tests the SOCKS5 client at three levels. Scripted servers record the exact greeting,
 * authentication and request bytes and answer with chosen method and reply codes. The pure helpers
 * are checked directly: the datagram parser and the address encoder. Real servers (microsocks and
 * danted) are used when they are installed. Every dial goes through newSOCKS5 with LoopbackGuard,
 * so spec checks and the routing of udp and tcp run as they do in production.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "agent/internal/proxy/peers_test.h"
#include "agent/internal/proxy/socks5_internal.h"
#include "agent/internal/proxy/types_internal.h"
#include "base/context/context.h"

namespace quorvin::agent::proxy {
namespace {

// Each int is narrowed to char, so values above 127, such as 187 or 0xff, still produce the
// intended byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

base::Result<std::unique_ptr<netio::Stream>> Dial(const config::ProxySpec& spec, std::string_view network,
                                                  std::string_view target) {
  base::Result<Funcs> f = newSOCKS5(Context(), spec, LoopbackGuard());
  if (!f) return f.error();
  return f->dial(Context(), network, target);
}

// A SOCKS5 server that records the greeting, answers with method, then (for CONNECT) answers
// the request with rep.
struct Scripted {
  std::string greeting, auth, request;
  int method = 0;
  int rep = 0;
  Script server;
  Scripted(int m, int r, bool withAuth)
      : method(m), rep(r), server([this, withAuth](int fd) {
          // A client that gives up early leaves the reads short; the script then just ends.
          greeting = ReadN(fd, 2);
          if (greeting.size() < 2) return;
          // The second greeting byte is the method count, so that many method bytes follow.
          greeting += ReadN(fd, static_cast<uint8_t>(greeting[1]));
          WriteAll(fd, Bytes({5, method}));
          // withAuth is false for the "long user" case, where the client refuses before sending
          // any subnegotiation.
          if (method == 2 && withAuth) {
            auth = ReadN(fd, 2);
            if (auth.size() < 2) return;
            // Reads the username plus the password's length byte. The final read then takes that
            // many password bytes.
            auth += ReadN(fd, static_cast<uint8_t>(auth[1]) + 1);
            if (auth.size() < 3) return;
            auth += ReadN(fd, static_cast<uint8_t>(auth.back()));
            WriteAll(fd, Bytes({1, 0}));
          }
          // The five bytes are version, command, reserved, address type and the name length, which
          // assumes a name target. Then come the name and two port bytes.
          request = ReadN(fd, 5);
          if (request.size() == 5) request += ReadN(fd, static_cast<uint8_t>(request[4]) + 2);
          WriteAll(fd, Bytes({5, rep, 0, 1, 127, 0, 0, 1, 0, 80}));
          // Holds the connection open until the client writes or closes.
          ReadN(fd, 1);
        }) {}
};

TEST(SOCKS5, GreetingMethodsAndReplyTable) {
  struct Case {
    const char* name;
    std::string user;
    int method, rep, reason;
    bool atTarget;
  };
  const Case cases[] = {
      {"no auth", "", 0, 0, 0, false},
      {"no auth chosen despite creds", "u", 0, 0, 0, false},
      {"userpass", "u", 2, 0, 0, false},
      {"userpass without creds", "", 2, 0, 82, false},
      {"all rejected", "u", 0xff, 0, 82, false},
      {"odd method", "u", 0x03, 0, 82, false},
      {"long user", std::string(256, 'u'), 2, 0, 85, false},
      {"refused by target", "", 0, 5, 2, true},
      {"not allowed", "", 0, 2, 84, false},
      {"command not supported", "", 0, 7, 85, false},
      {"odd reply", "", 0, 0x2a, 81, false},
  };
  for (const Case& c : cases) {
    // When the username cannot be encoded, the script must not wait for a subnegotiation that
    // never comes.
    Scripted s(c.method, c.rep, c.user.size() <= 255);
    auto conn = Dial(Spec("socks5", s.server.port(), c.user, ""), "tcp", "t.example:443");
    if (c.reason == 0) {
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().text();
      (void)(*conn)->Close();
    } else {
      ASSERT_FALSE(conn) << c.name;
      ProxyReasonResult r = ProxyReason(conn.error());
      EXPECT_EQ(r.code, c.reason) << c.name << ": " << conn.error().text();
      EXPECT_EQ(r.at_target, c.atTarget) << c.name;
    }
    // The greeting is checked in every case, including those that fail later.
    EXPECT_EQ(s.greeting, c.user.empty() ? Bytes({5, 1, 0}) : Bytes({5, 2, 2, 0})) << c.name;
    if (c.name == std::string("userpass")) {
      EXPECT_EQ(s.auth, Bytes({1, 1, 'u', 0}));
      // "t.example" is 9 bytes, and port 443 encodes as {1, 187}.
      EXPECT_EQ(s.request, Bytes({5, 1, 0, 3, 9}) + "t.example" + Bytes({1, 187}));
    }
    if (c.name == std::string("long user")) {
      EXPECT_TRUE(s.auth.empty());
    }
  }
}

TEST(SOCKS5, ProxyDownIs81) {
  // Nothing listens on the proxy port, so the guardDialer failure is reported as reason 81.
  auto conn = Dial(Spec("socks5", netio::testing::UnusedPort()), "tcp", "t.example:443");
  ASSERT_FALSE(conn);
  EXPECT_EQ(ProxyReason(conn.error()).code, 81);
}

TEST(SOCKS5, DatagramParseTable) {
  struct Case {
    std::string in;
    const char* err;  // nullptr: parses
  };
  // The rows reject a short header, a nonzero fragment byte, an unknown address type, a truncated
  // IPv4 address, a missing name length and a name longer than the data. The last row parses even
  // with nonzero reserved bytes.
  const Case cases[] = {
      {Bytes({0, 0, 0}), "too short"},
      {Bytes({0, 0, 1, 1, 1, 2, 3, 4, 0, 53}) + "x", "fragmentation"},
      {Bytes({0, 0, 0, 9, 0}), "unknown address type 0x09"},
      {Bytes({0, 0, 0, 1, 1, 2, 3}), "truncated"},
      {Bytes({0, 0, 0, 3}), "truncated"},
      {Bytes({0, 0, 0, 3, 5, 'a', 'b'}), "truncated"},
      {Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + "payload", nullptr},
      {Bytes({9, 9, 0, 3, 1, 'h', 0, 7}) + "p", nullptr},
  };
  for (const Case& c : cases) {
    base::Result<socks5Datagram> d = parseSOCKS5UDPDatagram(c.in);
    if (c.err) {
      ASSERT_FALSE(d) << c.err;
      EXPECT_NE(d.error().text().find(c.err), std::string::npos) << d.error().text();
    } else {
      ASSERT_TRUE(d) << d.error().text();
    }
  }
  const std::string in = Bytes({0, 0, 0, 3, 1, 'h', 0, 7}) + "p";
  base::Result<socks5Datagram> named = parseSOCKS5UDPDatagram(in);
  // A source given as a name leaves the address invalid but keeps the port.
  EXPECT_FALSE(named->from.addr.IsValid());
  EXPECT_EQ(named->from.port, 7);
  EXPECT_EQ(named->payload, "p");
}

TEST(SOCKS5, HeaderForNamesMappedAddressesAndLimits) {
  EXPECT_EQ(*socks5AddrBytes({.host = "h.example", .port = 53}), Bytes({3, 9}) + "h.example" + Bytes({0, 53}));
  EXPECT_EQ(*socks5AddrBytes({.ip = *net::ParseAddr("::ffff:10.0.0.1"), .port = 53}), Bytes({1, 10, 0, 0, 1, 0, 53}));
  EXPECT_FALSE(socks5AddrBytes({.host = std::string(256, 'h'), .port = 1}));
  EXPECT_FALSE(socks5AddrBytes({.port = 1}));
  EXPECT_EQ(socks5ReplyText(0x2a), "reply code 0x2a");
}

// UDP ASSOCIATE against a scripted proxy whose relay is a local UDP socket; the reply names the
// wildcard address, so datagrams go to the proxy's own host.
TEST(SOCKS5, UDPAssociateWildcardRelayAndControlClose) {
  // The test's own UDP socket receives what the client sends to the relay port named in the reply.
  int relay = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(relay, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(relay, reinterpret_cast<sockaddr*>(&sin), &len);
  const int relayPort = ntohs(sin.sin_port);
  std::atomic<int> closeControl{0};
  Script proxy([&](int fd) {
    ReadN(fd, 3);
    WriteAll(fd, Bytes({5, 0}));
    // The UDP ASSOCIATE request carries an all-zero IPv4 address and port.
    EXPECT_EQ(ReadN(fd, 10), Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    // The reply's wildcard address makes the client send datagrams to the proxy's own host, at
    // relayPort.
    WriteAll(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, relayPort >> 8, relayPort & 0xff}));
    while (!closeControl.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  config::ProxySpec spec = Spec("socks5", proxy.port());
  spec.DNSMode = "remote";
  // In remote mode the name goes into the header unresolved: address type 3, length 11.
  auto conn = Dial(spec, "udp", "dns.example:53");
  ASSERT_TRUE(conn) << conn.error().text();
  auto* dg = dynamic_cast<netio::Datagram*>(conn->get());
  ASSERT_NE(dg, nullptr);
  ASSERT_FALSE(dg->Write(Context(), "query"));
  char buf[600];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = ::recvfrom(relay, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), Bytes({0, 0, 0, 3, 11}) + "dns.example" + Bytes({0, 53}) + "query");
  // A fragment is dropped; the next good datagram is read.
  std::string frag = Bytes({0, 0, 1, 1, 10, 0, 0, 1, 0, 53}) + "bad";
  std::string good = Bytes({0, 0, 0, 1, 10, 0, 0, 1, 0, 53}) + "answer";
  ::sendto(relay, frag.data(), frag.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  ::sendto(relay, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  // The fragment is dropped and Read returns the next datagram that parses.
  base::Result<size_t> got = dg->Read(Context(), std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(buf, *got), "answer");
  // The proxy ends the control connection: the association closes and a pending read fails.
  closeControl = 1;
  // With the control connection ended, the watcher closes the association, so this Read fails
  // rather than blocking.
  base::Result<size_t> after = dg->Read(Context(), std::span<char>(buf, sizeof buf));
  EXPECT_FALSE(after);
  ::close(relay);
}

// Ports 0 and 65536 are refused with 85 before the proxy is dialed; the script records a failure
// if it is ever reached.
TEST(SOCKS5, RemoteModeRefusesBadPortsBeforeDialing) {
  Script proxy([&](int fd) { ADD_FAILURE() << "proxy reached " << ReadN(fd, 3).size(); });
  config::ProxySpec spec = Spec("socks5", proxy.port());
  spec.DNSMode = "remote";
  for (const char* t : {"dns.example:0", "dns.example:65536"}) {
    auto conn = Dial(spec, "udp", t);
    ASSERT_FALSE(conn);
    EXPECT_EQ(ProxyReason(conn.error()).code, 85) << t;
  }
}

// Authenticated success, a wrong password (82) and a refused target (2, at the target) against a
// real server.
TEST(SOCKS5, ThroughMicrosocksWithAuthentication) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  netio::testing::Listener target;
  const uint16_t port = netio::testing::UnusedPort();
  Peer d({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "secret"},
         {.port = port});
  ASSERT_TRUE(d.ready()) << "microsocks did not start";
  const std::string tgt = "127.0.0.1:" + std::to_string(target.port());
  auto ok = Dial(Spec("socks5", port, "user", "secret"), "tcp", tgt);
  ASSERT_TRUE(ok) << ok.error().text();
  int fd = target.Accept();
  WriteAll(fd, "pong");
  char buf[8];
  base::Result<size_t> n = (*ok)->Read(Context(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "pong");
  ::close(fd);

  auto wrong = Dial(Spec("socks5", port, "user", "nope"), "tcp", tgt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(ProxyReason(wrong.error()).code, 82) << wrong.error().text();

  // Nothing listens on the target port, so the proxy replies connection refused, which becomes 2
  // at the target.
  auto refused = Dial(Spec("socks5", port, "user", "secret"), "tcp",
                      "127.0.0.1:" + std::to_string(netio::testing::UnusedPort()));
  ASSERT_FALSE(refused);
  ProxyReasonResult r = ProxyReason(refused.error());
  EXPECT_EQ(r.code, 2) << refused.error().text();
  EXPECT_TRUE(r.at_target);
}

}  // namespace
}  // namespace quorvin::agent::proxy

namespace quorvin::agent::proxy {
namespace {

// danted relays a UDP ASSOCIATE session to a UDP echo peer.
TEST(SOCKS5, UDPThroughDanted) {
  // Skipped unless danted is installed and the test runs as root.
  if (::access("/usr/sbin/danted", X_OK) != 0) GTEST_SKIP() << "dante-server is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "danted switches users, which needs root";
  int echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(echo, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&sin), &len);
  // The echoer answers a single datagram and exits; it is joined after the client closes.
  std::thread echoer([&] {
    char buf[512];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) ::sendto(echo, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
  });
  const uint16_t port = netio::testing::UnusedPort();
  // A private directory holds the configuration and pid file for this run.
  char dir[] = "/tmp/quorvin-danted-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string conf = WriteFile(std::string(dir) + "/danted.conf",
                               "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                   "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                   "user.privileged: root\nuser.unprivileged: nobody\n"
                                   "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate "
                                   "udpreply }\n");
  // Its pid file too is in the test's own directory, not the one every danted writes.
  Peer d({"/usr/sbin/danted", "-f", conf, "-N", "1", "-p", std::string(dir) + "/danted.pid"}, {.port = port});
  ASSERT_TRUE(d.ready()) << "danted did not start";
  // A literal loopback target in local mode is vetted by LoopbackGuard and sent as an IPv4 header.
  auto conn = Dial(Spec("socks5", port), "udp", "127.0.0.1:" + std::to_string(ntohs(sin.sin_port)));
  ASSERT_TRUE(conn) << conn.error().text();
  auto* dg = dynamic_cast<netio::Datagram*>(conn->get());
  ASSERT_NE(dg, nullptr);
  (*conn)->SetDeadline(base::time::SteadyNanos() + 5'000'000'000);
  ASSERT_FALSE(dg->Write(Context(), "ping"));
  char buf[64];
  base::Result<size_t> n = dg->Read(Context(), buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(buf, *n), "ping");
  (void)(*conn)->Close();
  echoer.join();
  ::close(echo);
}

}  // namespace
}  // namespace quorvin::agent::proxy
