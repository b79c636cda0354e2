/*
 * Tests the HTTP CONNECT dialer against scripted loopback servers, and against a real proxy daemon
 * when one is installed. Dial builds the functions through newHTTPConnect with a guard that lets
 * loopback through, then dials 'tcp' to the target. The cases cover the status-to-reason mapping,
 * the exact request bytes, target checks made before any connection, time-out and cancellation,
 * UDP refusal and bad specs.
 */
#include <gtest/gtest.h>

#include "agent/internal/proxy/peers_test.h"
#include "agent/internal/proxy/types_internal.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::proxy {
namespace {

base::Result<std::unique_ptr<netio::Stream>> Dial(const config::ProxySpec& spec, std::string_view target,
                                                  const Context& ctx = Context()) {
  base::Result<Funcs> f = newHTTPConnect(ctx, spec, LoopbackGuard());
  if (!f) return f.error();
  return f->dial(ctx, "tcp", target);
}

TEST(HTTPConnect, StatusTable) {
  struct Case {
    const char* status;
    int reason;
  };
  // 404 falls in the general 4xx range and gives 85. 201 and 302 are non-200 answers outside the
  // listed codes and outside 4xx, so they give 81.
  for (const Case& c : {Case{"407 Proxy Authentication Required", 82}, Case{"401 Unauthorized", 82},
                        Case{"404 Not Found", 85}, Case{"403 Forbidden", 84}, Case{"503 Service Unavailable", 84},
                        Case{"500 Internal Server Error", 81}, Case{"201 Created", 81}, Case{"302 Found", 81}}) {
    Script proxy([&](int fd) {
      ReadUntil(fd, "\r\n\r\n");
      WriteAll(fd, std::string("HTTP/1.1 ") + c.status + "\r\nContent-Length: 0\r\n\r\n");
    });
    auto s = Dial(Spec("http", proxy.port()), "t.example:443");
    ASSERT_FALSE(s) << c.status;
    ProxyReasonResult r = ProxyReason(s.error());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, c.reason) << c.status;
    EXPECT_FALSE(r.at_target);
    // The message must quote the proxy's code and reason text after 'proxy CONNECT returned '.
    EXPECT_NE(s.error().text().find(std::string("proxy CONNECT returned ") + c.status), std::string::npos)
        << s.error().text();
  }
}

TEST(HTTPConnect, RequestLinesAuthAndBytesAfterTheHead) {
  std::string seen;
  Script proxy([&](int fd) {
    seen = ReadUntil(fd, "\r\n\r\n");
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\nhello");
  });
  // An empty password still produces credentials: the Base64 of 'user:'. The IPv6 target keeps its
  // brackets in both the request line and the Host header.
  auto s = Dial(Spec("http", proxy.port(), "user", ""), "[2001:db8::1]:443");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(seen, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Authorization: Basic " +
                      base::crypto::Base64Std("user:") + "\r\n\r\n");
  char buf[16];
  base::Result<size_t> n = (*s)->Read(Context(), buf);
  ASSERT_TRUE(n);
  // 'hello' arrived in the same read as the response head, so it must come back from the leftover
  // bytes.
  EXPECT_EQ(std::string(buf, *n), "hello");
}

TEST(HTTPConnect, BadTargetsNeverReachTheProxy) {
  // The script fails the test if any dial gets far enough to open a connection.
  Script proxy([&](int fd) { ADD_FAILURE() << "proxy reached: " << ReadUntil(fd, "\r\n"); });
  // Each target breaks one rule of checkTarget: header injection, no port, port 0, a port above
  // 65535, a space in the host, and a signed port.
  for (const char* t : {"t.example:443\r\nX-Evil: 1", "t.example", "t.example:0", "t.example:99999", "t e:80",
                        "t.example:+80"}) {
    auto s = Dial(Spec("http", proxy.port()), t);
    ASSERT_FALSE(s) << t;
    EXPECT_EQ(ProxyReason(s.error()).code, 85) << t;
  }
}

TEST(HTTPConnect, SilentProxyTimesOutAndCancelClosesIt) {
  // Two connections are read and never answered, so both dials below wait on a silent proxy.
  Script silent([&](int fd) { ReadN(fd, 1 << 20); }, 2);
  config::ProxySpec spec = Spec("http", silent.port());
  spec.ConnectTimeoutMs = 200;
  // The 200 ms deadline ends the head read, which is reported as 81.
  auto s = Dial(spec, "t.example:443");
  ASSERT_FALSE(s);
  EXPECT_EQ(ProxyReason(s.error()).code, 81);

  spec.ConnectTimeoutMs = 60000;
  // With a 60 s timeout, only the cancel after 100 ms can end this dial, and the error must still
  // match Canceled.
  base::context::CancelGuard scope = base::context::WithCancel(Context());
  std::thread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scope.cancel();
  });
  s = Dial(spec, "t.example:443", scope.ctx);
  canceler.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(ProxyReason(s.error()).code, 81);
  EXPECT_TRUE(base::errors::Is(s.error(), base::context::Canceled())) << s.error().text();
}

TEST(HTTPConnect, UDPAndBadConfigs) {
  base::Result<Funcs> f = newHTTPConnect(Context(), Spec("http", 3128), LoopbackGuard());
  ASSERT_TRUE(f);
  auto u = f->dial(Context(), "udp", "t.example:53");
  ASSERT_FALSE(u);
  // The UDP refusal happens before any dial, so nothing needs to listen on port 3128.
  EXPECT_EQ(ProxyReason(u.error()).code, 85);
  // Port 0 fails the spec check in newHTTPConnect.
  EXPECT_FALSE(newHTTPConnect(Context(), Spec("http", 0), LoopbackGuard()));
  config::ProxySpec v6 = Spec("http", 3128);
  v6.Host = "::1";
  EXPECT_EQ(proxyAddress(v6), "[::1]:3128");
}

TEST(HTTPConnect, ThroughTinyproxy) {
  netio::testing::Listener target;
  const uint16_t port = netio::testing::UnusedPort();
  char dir[] = "/tmp/quorvin-tinyproxy-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string conf = WriteFile(std::string(dir) + "/tinyproxy.conf",
                               "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\n"
                               "Allow 127.0.0.1\nBasicAuth user secret\nConnectPort " +
                                   std::to_string(target.port()) + "\nLogLevel Critical\n");
  // The daemon is configured with Basic credentials and allows CONNECT only to the listener's
  // port.
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  Peer d({"/usr/bin/tinyproxy", "-d", "-c", conf}, {.port = port});
  ASSERT_TRUE(d.ready()) << "tinyproxy did not start";
  const std::string tgt = "127.0.0.1:" + std::to_string(target.port());

  auto ok = Dial(Spec("http", port, "user", "secret"), tgt);
  ASSERT_TRUE(ok) << ok.error().text();
  int fd = target.Accept();
  ASSERT_GE(fd, 0);
  WriteAll(fd, "pong");
  char buf[8];
  base::Result<size_t> n = (*ok)->Read(Context(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "pong");
  ::close(fd);

  auto noAuth = Dial(Spec("http", port), tgt);
  ASSERT_FALSE(noAuth);
  // Without credentials the proxy answers with an authentication status, which maps to 82.
  EXPECT_EQ(ProxyReason(noAuth.error()).code, 82) << noAuth.error().text();

  auto refused = Dial(Spec("http", port, "user", "secret"), "127.0.0.1:" + std::to_string(netio::testing::UnusedPort()));
  ASSERT_FALSE(refused);
  // The unused port is neither open nor the allowed ConnectPort. Either refusal the proxy can send
  // maps to 84.
  EXPECT_EQ(ProxyReason(refused.error()).code, 84) << refused.error().text();
}

}  // namespace
}  // namespace quorvin::agent::proxy
