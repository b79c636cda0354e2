/*
 * Exercises Client over plain HTTP/1.1 against a single-threaded loopback server that answers each
 * request head with canned bytes. The tests check keep-alive reuse, chunked and gzip decoding,
 * redirects with a Host override and a refusing hook, and the refusal of malformed requests before
 * any connection is dialed. The server records each request head in seen and counts accepted
 * connections, which is how the tests observe reuse and the absence of dialing.
 */
#include "agent/internal/httpclient/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "agent/internal/httpclient/fixture_test.h"
#include "agent/internal/netio/testing.h"

namespace quorvin::agent::httpclient {
namespace {

namespace net = base::net;

// Serves connections with handle(request head) → response bytes; keeps each connection open for
// further requests until the peer closes it. Counts connections.
class Server {
 public:
  // Maps a raw request head, from the request line through the blank line, to the complete
  // response bytes written back on the same connection.
  std::function<std::string(const std::string&)> handle;
  std::atomic<int> conns{0};
  std::vector<std::string> seen;
  Server() {
    t_ = std::thread([this] {
      for (;;) {
        // Returns a negative value once the destructor shuts the listening socket down, which ends
        // the thread.
        int fd = l_.Accept();
        if (fd < 0) return;
        ++conns;
        for (;;) {
          std::string in;
          char c;
          while (in.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) in += c;
          // The peer closed without sending another head, so the per-connection loop ends and the
          // socket is closed.
          if (in.empty()) break;
          // Any request body is read and discarded so the next head starts at the right byte; 16
          // is the length of "Content-Length: ", and the match is case-sensitive.
          size_t cl = in.find("Content-Length: ");
          if (cl != std::string::npos) {
            size_t n = std::stoul(in.substr(cl + 16));
            std::string b(n, '\0');
            size_t got = 0;
            while (got < n) got += std::max<ssize_t>(0, ::read(fd, b.data() + got, n - got));
          }
          seen.push_back(in);
          std::string out = handle(in);
          (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
      }
    });
  }
  // Shutting the listener makes the blocked Accept fail so join can return; each test declares its
  // Client after the Server, so the Client is destroyed first and its destructor calls
  // CloseIdleConnections.
  ~Server() {
    ::shutdown(l_.fd(), SHUT_RDWR);
    t_.join();
  }
  std::string url(std::string path = "/") const { return "http://127.0.0.1:" + std::to_string(l_.port()) + path; }

 private:
  netio::testing::Listener l_;
  std::thread t_;
};

TEST(Client, KeepAliveChunkedAndGzip) {
  Server s;
  s.handle = [](const std::string& req) -> std::string {
    if (req.find("GET /gz") == 0) {
      std::string plain = "hello gzip";
      z_stream z{};
      // 16 + MAX_WBITS makes zlib write a gzip header and trailer rather than a zlib wrapper; 256
      // bytes is ample for this ten-byte input, so a single Z_FINISH completes it.
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      std::string out(256, '\0');
      z.next_in = reinterpret_cast<Bytef*>(plain.data());
      z.avail_in = plain.size();
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = out.size();
      deflate(&z, Z_FINISH);
      out.resize(out.size() - z.avail_out);
      deflateEnd(&z);
      return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(out.size()) + "\r\n\r\n" + out;
    }
    // Two chunks of 5 and 1 bytes and then the zero-size last chunk; the client must join them
    // into "hello!".
    if (req.find("GET /chunked") == 0) return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  };
  Client c(Options{.dial = Direct()});
  // The last request repeats the first path after the gzip one, so reuse is also checked after a
  // decoded body.
  for (const char* path : {"/", "/chunked", "/gz", "/"}) {
    Result<Response> r = c.Do(Context(), {.url = s.url(path)});
    ASSERT_TRUE(r) << r.error().text();
    // Each body is read to its end in 512-byte pieces, so the connection is fully read when Close
    // hands it back.
    std::string b = ReadAll(*r, 512);
    if (std::string(path) == "/chunked") {
      EXPECT_EQ(b, "hello!");
    }
    if (std::string(path) == "/gz") {
      EXPECT_EQ(b, "hello gzip");
    }
    r->body->Close();
  }
  EXPECT_EQ(s.conns.load(), 1);  // one connection served all four
  // The client asks for gzip even though the request named no Accept-Encoding.
  EXPECT_NE(s.seen[0].find("Accept-Encoding: gzip"), std::string::npos);
}

TEST(Client, RedirectsHostOverrideAndLimits) {
  Server s;
  s.handle = [&](const std::string& req) -> std::string {
    if (req.find("POST /a") == 0) return "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n";
    if (req.find("GET /loop") == 0) return "HTTP/1.1 307 Again\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  };
  int redirects = 0;
  // made counts the requests already sent: on the loop the hook sees 1, 2, 3 and then 4, and it
  // refuses at 4, after three redirects were followed.
  Client c(Options{.dial = Direct(), .check_redirect = [&](const net::URL&, int made) -> Error {
                     ++redirects;
                     if (made > 3) return base::errors::New("stopped after 3 redirects");
                     return Error();
                   }});
  // A POST answered with 302 is followed as a GET without the body, and the Host override survives
  // because the Location is relative.
  Result<Response> r = c.Do(Context(), {.method = "POST", .url = s.url("/a"), .host = "virtual.test", .body = "x"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->final_url, s.url("/b"));
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(s.seen[1].find("GET /b HTTP/1.1\r\nHost: virtual.test\r\n"), 0u) << s.seen[1];
  r->body->Close();

  Result<Response> loop = c.Do(Context(), {.url = s.url("/loop")});
  ASSERT_FALSE(loop);
  // The hook's error comes back wrapped as Get "url": cause.
  EXPECT_NE(loop.error().text().find("Get \"" + s.url("/loop") + "\": stopped after 3 redirects"), std::string::npos)
      << loop.error().text();
}

TEST(Client, RefusesUnsafeRequestsBeforeSending) {
  Server s;
  s.handle = [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); };
  Client c(Options{.dial = Direct()});
  // Each request is malformed in exactly one way: a space in the method, a CR LF in a header value
  // that would inject a second header, and a space in a header name.
  for (const Request& bad : {Request{.method = "GE T", .url = s.url()},
                             Request{.url = s.url(), .headers = {{"X-A", "1\r\nX-Evil: 2"}}},
                             Request{.url = s.url(), .headers = {{"Bad Name", "1"}}}}) {
    EXPECT_FALSE(c.Do(Context(), bad));
  }
  // No connection was accepted, so validation runs before any dialing.
  EXPECT_EQ(s.conns.load(), 0);
  EXPECT_EQ(CanonicalHeaderKey("x-custom-HEADER"), "X-Custom-Header");
}

}  // namespace
}  // namespace quorvin::agent::httpclient
