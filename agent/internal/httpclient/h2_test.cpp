// HTTP/2 against real servers: nginx with its http2 module on TLS (and a server block offering
// only HTTP/1.1), and a small python3 peer that writes HTTP/2 frames by hand to reset a stream or
// send GOAWAY, which nginx does not do on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "agent/internal/httpclient/client.h"
#include "agent/internal/httpclient/fixture_test.h"
#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_peer.h"

namespace quorvin::agent::httpclient {
namespace {

namespace net = base::net;
using netio::testing::Peer;
using netio::testing::PeerOptions;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The certificates of both peers: self-signed for 127.0.0.1, with a P-256 key.
struct CertDir : netio::testing::CertDir {
  CertDir() : netio::testing::CertDir("quorvin-h2", {.cn = "h2.test", .newkey = "ec -pkeyopt ec_paramgen_curve:P-256"}) {}
};

// nginx with four TLS server blocks: h2 (and http/1.1), http/1.1 only, h2 that ends each
// connection with GOAWAY after three requests, and h2 that closes a connection idle for a second. /who answers "<protocol> <connection number>".
class Nginx {
 public:
  uint16_t h2 = netio::testing::UnusedPort(), h1 = netio::testing::UnusedPort(), h2short = netio::testing::UnusedPort(),
           h2idle = netio::testing::UnusedPort();
  std::unique_ptr<Peer> peer;

  explicit Nginx(const CertDir& c) {
    const std::string& d = c.dir;
    (void)!std::system(("mkdir -p " + d + "/www " + d + "/tmp").c_str());
    std::ofstream(d + "/www/text.txt") << std::string(2000, 'a') << "needle" << std::string(2000, 'b');
    std::ofstream(d + "/www/big.bin") << std::string(4 * 1024 * 1024, 'x');
    auto server = [&](uint16_t port, const char* listen, const std::string& extra) {
      return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " " + listen + ";\n" + extra +
             "    ssl_certificate " + d + "/cert.pem;\n    ssl_certificate_key " + d + "/key.pem;\n    root " + d +
             "/www;\n    location = /who { default_type text/plain; return 200 \"$server_protocol $connection\"; }\n"
             "    location = /reset { return 444; }\n"
             "    location = /elsewhere { return 302 https://127.0.0.1:" + std::to_string(h1) + "/who; }\n  }\n";
    };
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/tmp;\n  proxy_temp_path " << d << "/tmp;\n  fastcgi_temp_path " << d
        << "/tmp;\n  uwsgi_temp_path " << d << "/tmp;\n  scgi_temp_path " << d << "/tmp;\n"
        << "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 1;\n"
        << server(h2, "ssl http2", "") << server(h1, "ssl", "") << server(h2short, "ssl http2", "    keepalive_requests 3;\n")
        << server(h2idle, "ssl http2", "    keepalive_timeout 1s;\n")
        << "}\n";
    peer = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"},
                                  PeerOptions{.port = h2short, .tries = 200, .keep_stderr = true});
  }
  std::string url(uint16_t port, const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
};

class H2 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "needs nginx";
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openssl";
    ASSERT_FALSE(certs.pem.empty()) << "openssl could not make a certificate";
    // The ports are picked free and bound by nginx later, so another process may take one in
    // between (nginx then stops at "Address already in use"): it starts again on new ports.
    for (int tries = 0; tries < 5; ++tries) {
      nginx.reset();
      std::remove((certs.dir + "/error.log").c_str());
      nginx = std::make_unique<Nginx>(certs);
      if (nginx->peer->ready() && Slurp(certs.dir + "/error.log").find("Address already in use") == std::string::npos)
        break;
    }
    ASSERT_TRUE(nginx->peer->ready()) << Slurp(certs.dir + "/error.log");
  }
  Options opts() { return Options{.dial = Direct(), .root_ca_pem = certs.pem}; }
  // "HTTP/2.0 17" from /who, with the protocol the client reports.
  std::pair<std::string, std::string> who(Client& c, uint16_t port) {
    Result<Response> r = c.Do(Context(), {.url = nginx->url(port, "/who")});
    if (!r) return {"error: " + r.error().text(), ""};
    std::string b = ReadAll(*r);
    r->body->Close();
    return {r->protocol + " " + std::to_string(r->status), b};
  }

  CertDir certs;
  std::unique_ptr<Nginx> nginx;
};

TEST_F(H2, ChosenByALPNAndSharedByRunsAndThreads) {
  Client c(opts());
  auto [first, served1] = who(c, nginx->h2);
  auto [second, served2] = who(c, nginx->h2);
  EXPECT_EQ(first, "HTTP/2.0 200");
  EXPECT_EQ(second, "HTTP/2.0 200");
  ASSERT_TRUE(served1.starts_with("HTTP/2.0 ")) << served1;
  EXPECT_EQ(served1, served2);  // the same connection number: one connection carried both runs

  // Runs on many threads at once are streams of that one connection.
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto [proto, served] = who(c, nginx->h2);
        std::lock_guard lock(mu);
        seen.insert(proto + " | " + served);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(seen, std::set<std::string>{"HTTP/2.0 200 | " + served1});
}

TEST_F(H2, ServerWithoutH2IsReachedOverHTTP1) {
  Client c(opts());
  auto [proto, served] = who(c, nginx->h1);
  EXPECT_EQ(proto, "HTTP/1.1 200");
  EXPECT_TRUE(served.starts_with("HTTP/1.1 ")) << served;
}

TEST_F(H2, GzipBodiesAndABodyLeftUnreadKeepTheConnection) {
  Client c(opts());
  auto [_, before] = who(c, nginx->h2);
  Result<Response> text = c.Do(Context(), {.url = nginx->url(nginx->h2, "/text.txt")});
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->protocol, "HTTP/2.0");
  const std::string body = ReadAll(*text);
  EXPECT_EQ(body.size(), 4006u);
  EXPECT_NE(body.find("needle"), std::string::npos);
  text->body->Close();
  // A keyword window reads the first bytes of a large body and gives up the rest.
  for (int i = 0; i < 3; ++i) {
    Result<Response> big = c.Do(Context(), {.url = nginx->url(nginx->h2, "/big.bin")});
    ASSERT_TRUE(big) << big.error().text();
    char buf[1024];
    Result<size_t> n = big->body->Read(Context(), buf);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_GT(*n, 0u);
    big->body->Close();
  }
  auto [proto, after] = who(c, nginx->h2);
  EXPECT_EQ(proto, "HTTP/2.0 200");
  EXPECT_EQ(after, before);
}

TEST_F(H2, RedirectToAnotherOrigin) {
  std::vector<std::string> hops;
  Options o = opts();
  o.check_redirect = [&](const net::URL& next, int) -> Error {
    hops.push_back(next.host);
    return Error();
  };
  Client c(std::move(o));
  Result<Response> r = c.Do(Context(), {.url = nginx->url(nginx->h2, "/elsewhere")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->protocol, "HTTP/1.1");
  EXPECT_EQ(r->final_url, nginx->url(nginx->h1, "/who"));
  EXPECT_EQ(hops, std::vector<std::string>{"127.0.0.1:" + std::to_string(nginx->h1)});
  EXPECT_TRUE(ReadAll(*r).starts_with("HTTP/1.1 "));

  // The hook refusing the hop ends the request with its error.
  Options refuse = opts();
  refuse.check_redirect = [](const net::URL&, int) { return base::errors::New("blocked hop"); };
  Client c2(std::move(refuse));
  Result<Response> stopped = c2.Do(Context(), {.url = nginx->url(nginx->h2, "/elsewhere")});
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().text().find("blocked hop"), std::string::npos) << stopped.error().text();
}

TEST_F(H2, ConnectionEndedByGoawayIsReplaced) {
  Client c(opts());
  std::set<std::string> conns;
  for (int i = 0; i < 7; ++i) {
    auto [proto, served] = who(c, nginx->h2short);
    EXPECT_EQ(proto, "HTTP/2.0 200") << "request " << i << ": " << proto;
    conns.insert(served);
  }
  EXPECT_EQ(conns.size(), 3u);  // three requests per connection
}

TEST_F(H2, ConnectionTheServerClosedWhileIdleIsReplaced) {
  Client c(opts());
  auto [proto1, served1] = who(c, nginx->h2idle);
  EXPECT_EQ(proto1, "HTTP/2.0 200");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the server's idle limit
  auto [proto2, served2] = who(c, nginx->h2idle);
  EXPECT_EQ(proto2, "HTTP/2.0 200");
  EXPECT_NE(served2, served1);
}

TEST_F(H2, ResetStreamFailsLikeAResetConnectionAndSparesTheOthers) {
  Client c(opts());
  auto [_, before] = who(c, nginx->h2);
  Result<Response> r = c.Do(Context(), {.url = nginx->url(nginx->h2, "/reset")});
  ASSERT_FALSE(r);
  EXPECT_EQ(netio::ErrnoOf(r.error()), ECONNRESET) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("Get \"" + nginx->url(nginx->h2, "/reset") + "\": ")) << r.error().text();
  auto [proto, after] = who(c, nginx->h2);
  EXPECT_EQ(proto, "HTTP/2.0 200");
  EXPECT_EQ(after, before);
}

// Answers every request on a TLS connection that chose "h2" as its mode says: "reset" with
// RST_STREAM INTERNAL_ERROR; "goaway" with GOAWAY INTERNAL_ERROR naming the request as maybe
// processed, then closes; "refuse" with GOAWAY naming no stream processed, then closes.
constexpr char kFramePeer[] = R"PY(
import socket, ssl, struct, sys, threading
port, cert, key, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
ctx.set_alpn_protocols(["h2"])
srv = socket.create_server(("127.0.0.1", port))

def frame(t, flags, sid, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([t, flags]) + sid.to_bytes(4, "big") + payload

def readn(c, n):
    b = b""
    while len(b) < n:
        x = c.recv(n - len(b))
        if not x:
            raise EOFError()
        b += x
    return b

def serve(raw):
    try:
        c = ctx.wrap_socket(raw, server_side=True)
        readn(c, 24)
        c.sendall(frame(4, 0, 0))
        while True:
            h = readn(c, 9)
            n, t, fl, sid = int.from_bytes(h[:3], "big"), h[3], h[4], int.from_bytes(h[5:9], "big") & 0x7FFFFFFF
            readn(c, n)
            if t == 4 and not fl & 1:
                c.sendall(frame(4, 1, 0))
            if t != 1:
                continue
            if mode == "reset":
                c.sendall(frame(3, 0, sid, struct.pack(">I", 2)))
                continue
            c.sendall(frame(7, 0, 0, struct.pack(">II", sid if mode == "goaway" else 0, 2)))
            c.settimeout(2)
            while c.recv(4096):
                pass
            c.close()
            return
    except Exception:
        pass

while True:
    raw, _ = srv.accept()
    threading.Thread(target=serve, args=(raw,), daemon=True).start()
)PY";

TEST(H2Frames, GoawayAndResetAreClassifiedAsResets) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openssl";
  CertDir certs;
  ASSERT_FALSE(certs.pem.empty());
  std::ofstream(certs.dir + "/peer.py") << kFramePeer;
  struct Case {
    const char* mode;
    const char* text;
  };
  for (const Case& tc : {Case{"reset", "stream reset by server (INTERNAL_ERROR)"},
                         Case{"goaway", "server sent GOAWAY (INTERNAL_ERROR)"},
                         Case{"refuse", "server sent GOAWAY and refused the stream"}}) {
    const uint16_t port = netio::testing::UnusedPort();
    Peer peer({"/usr/bin/python3", certs.dir + "/peer.py", std::to_string(port), certs.dir + "/cert.pem",
               certs.dir + "/key.pem", tc.mode},
              {.port = port, .tries = 200, .keep_stderr = true});
    ASSERT_TRUE(peer.ready()) << tc.mode;
    Client c(Options{.dial = Direct(), .root_ca_pem = certs.pem});
    base::context::CancelGuard scope = base::context::WithTimeout(Context(), base::time::Second * 20);
    Result<Response> r = c.Do(scope.ctx, {.url = "https://127.0.0.1:" + std::to_string(port) + "/x"});
    ASSERT_FALSE(r) << tc.mode;
    EXPECT_EQ(netio::ErrnoOf(r.error()), ECONNRESET) << tc.mode << ": " << r.error().text();
    EXPECT_NE(r.error().text().find(tc.text), std::string::npos) << tc.mode << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace quorvin::agent::httpclient
