#include "server-core/httpserver/httpserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "server-core/httpserver/upgrade.h"

namespace quorvin::servercore::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::unique_ptr<Server> StartOrDie(Handler h, Options opts = {}) {
  auto s = Server::Start(std::move(opts), std::move(h));
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return std::move(*s);
}

struct Client {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buf;

  explicit Client(const std::string& addr) {
    auto colon = addr.rfind(':');
    tcp::resolver r(ioc);
    stream.connect(r.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  }
  http::response<http::string_body> Do(http::verb v, const std::string& target,
                                       std::string body = "", int version = 11) {
    http::request<http::string_body> req(v, target, version);
    req.set(http::field::host, "test");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return res;
  }
  // True when the server closed the connection (read gives end of stream).
  bool Closed() {
    char c;
    beast::error_code ec;
    stream.socket().read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }
};

TEST(Server, RequestFieldsKeepAliveAndPort0) {
  std::atomic<int> calls{0};
  auto srv = StartOrDie([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Add("X-Echo", r.Method + " " + r.Path + " q=" + r.QueryValue("site") + " host=" + r.Host);
    w.WriteHeader(r.Path == "/missing" ? 404 : 201);
    (void)w.Write(r.Body);
    (void)w.Write("|" + r.Header.Get("x-custom"));
  });
  ASSERT_NE(srv->Addr().find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(srv->Addr(), "127.0.0.1:0");

  Client c(srv->Addr());
  http::request<http::string_body> req(http::verb::post, "/a%20b/c?site=s+1&x=%41", 11);
  req.set(http::field::host, "example:1");
  req.set("X-Custom", "v");
  req.body() = "hello";
  req.prepare_payload();
  http::write(c.stream, req);
  http::response<http::string_body> res;
  http::read(c.stream, c.buf, res);
  EXPECT_EQ(res.result_int(), 201);
  EXPECT_EQ(res.body(), "hello|v");
  EXPECT_EQ(res[http::field::content_length], "7");
  EXPECT_EQ(res["X-Echo"], "POST /a b/c q=s 1 host=example:1");

  // The same connection carries the next request.
  auto res2 = c.Do(http::verb::get, "/missing");
  EXPECT_EQ(res2.result_int(), 404);
  EXPECT_EQ(res2.body(), "|");
  EXPECT_EQ(calls.load(), 2);

  // HEAD: the length of what GET would send, no body.
  http::request<http::empty_body> head(http::verb::head, "/x", 11);
  head.set(http::field::host, "x");
  http::write(c.stream, head);
  http::response_parser<http::empty_body> hp;
  hp.skip(true);
  http::read(c.stream, c.buf, hp);
  EXPECT_EQ(hp.get().result_int(), 201);
  EXPECT_EQ(hp.get()[http::field::content_length], "1");
  EXPECT_EQ(c.Do(http::verb::get, "/after-head").result_int(), 201);
  srv->Stop(Context::Background());
}

TEST(Server, HandlersRunOffTheIOThreads) {
  // One I/O thread; the first handler blocks until the second request has been answered.
  std::promise<void> second_done;
  auto fut = second_done.get_future().share();
  auto srv = StartOrDie(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/block") fut.wait();
        (void)w.Write(r.Path);
      },
      Options{.IOThreads = 1});
  std::thread first([&] {
    Client c(srv->Addr());
    EXPECT_EQ(c.Do(http::verb::get, "/block").body(), "/block");
  });
  Client c2(srv->Addr());
  EXPECT_EQ(c2.Do(http::verb::get, "/quick").body(), "/quick");
  second_done.set_value();
  first.join();
  srv->Stop(Context::Background());
}

TEST(Server, StreamingFlushesBeforeTheHandlerEnds) {
  std::promise<void> client_saw_first;
  auto saw = client_saw_first.get_future();
  auto srv = StartOrDie([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("event: a\n\n");
    EXPECT_FALSE(w.Flush());
    saw.wait();
    (void)w.Write("event: b\n\n");
  });
  Client c(srv->Addr());
  http::request<http::empty_body> req(http::verb::get, "/events", 11);
  req.set(http::field::host, "x");
  http::write(c.stream, req);
  http::response_parser<http::string_body> p;
  http::read_header(c.stream, c.buf, p);
  EXPECT_TRUE(p.get().chunked());
  EXPECT_EQ(p.get()[http::field::content_type], "text/event-stream");
  // Read until the first event arrived, while the handler still waits.
  while (p.get().body().find("event: a") == std::string::npos) http::read_some(c.stream, c.buf, p);
  client_saw_first.set_value();
  http::read(c.stream, c.buf, p);
  EXPECT_EQ(p.get().body(), "event: a\n\nevent: b\n\n");
  // Still keep-alive after a chunked reply.
  EXPECT_EQ(c.Do(http::verb::get, "/again").result_int(), 200);
  srv->Stop(Context::Background());
}

TEST(Server, RequestContextEndsWhenTheClientLeaves) {
  std::promise<Error> got;
  auto srv = StartOrDie([&](ResponseWriter&, Request& r) {
    base::Mutex mu;
    base::MutexLock lock(mu);
    std::condition_variable_any cv;  // never notified: only the scope ends the wait
    got.set_value(r.Ctx.Wait(lock, cv, [] { return false; }));
  });
  {
    Client c(srv->Addr());
    http::request<http::empty_body> req(http::verb::get, "/wait", 11);
    req.set(http::field::host, "x");
    http::write(c.stream, req);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // the client closes
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(base::errors::Is(f.get(), base::context::Canceled()));
  srv->Stop(Context::Background());
}

TEST(Server, LimitsAndMalformedRequests) {
  auto srv = StartOrDie([](ResponseWriter& w, Request&) { (void)w.Write("ok"); },
                        Options{.HeaderTimeout = base::time::Millisecond * 300, .MaxBodyBytes = 16});
  {
    Client c(srv->Addr());
    auto res = c.Do(http::verb::post, "/", std::string(17, 'x'));
    EXPECT_EQ(res.result_int(), 413);
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(srv->Addr());
    net::write(c.stream, net::buffer(std::string("GARBAGE\x01 / HTTP/1.1\r\n\r\n")));
    http::response<http::string_body> res;
    http::read(c.stream, c.buf, res);
    EXPECT_EQ(res.result_int(), 400);
  }
  {
    // A header that never ends is cut off after HeaderTimeout.
    Client c(srv->Addr());
    net::write(c.stream, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
    EXPECT_TRUE(c.Closed());
  }
  {
    // HTTP/1.0 without keep-alive: the server closes after the reply.
    Client c(srv->Addr());
    auto res = c.Do(http::verb::get, "/", "", 10);
    EXPECT_EQ(res.body(), "ok");
    EXPECT_TRUE(c.Closed());
  }
  srv->Stop(Context::Background());
}

// A whole reply may leave from the handler's own thread; the connection must go on exactly as
// when the I/O thread writes it: the next requests answered in order, a large reply whole, the
// wait for the next request bounded by HeaderTimeout, and an idle connection no obstacle to a
// graceful stop.
TEST(Server, KeepAliveAfterAWholeReply) {
  Handler handler = [](ResponseWriter& w, Request& r) {
    if (r.Path == "/big") {
      (void)w.Write(std::string(8u << 20, 'b'));
      return;
    }
    (void)w.Write("reply to " + r.Path);
  };
  auto srv = StartOrDie(handler, Options{.HeaderTimeout = base::time::Second * 2});
  {
    Client c(srv->Addr());
    for (int i = 0; i < 200; ++i) {
      auto res = c.Do(http::verb::get, "/r" + std::to_string(i));
      ASSERT_EQ(res.result_int(), 200);
      ASSERT_EQ(res.body(), "reply to /r" + std::to_string(i));
    }
    // Then nothing more comes: the server closes the connection after HeaderTimeout.
    auto closed = std::async(std::launch::async, [&c] { return c.Closed(); });
    if (closed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      beast::error_code ignored;
      c.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);  // lets the read end
      ADD_FAILURE() << "the idle connection stayed open";
    } else {
      EXPECT_TRUE(closed.get());
    }
  }
  srv->Stop(Context::Background());

  // More than a socket takes at once, then a small one on the same connection. The wait for
  // the next request starts once the socket took the reply, while the client may still be
  // reading megabytes of it (slowly, under a sanitizer on a busy machine): that wait is long here.
  auto roomy = StartOrDie(handler, Options{.HeaderTimeout = base::time::Minute * 10});
  {
    Client c(roomy->Addr());
    auto big = c.Do(http::verb::get, "/big");
    EXPECT_EQ(big.body().size(), 8u << 20);
    EXPECT_EQ(big.body().find_first_not_of('b'), std::string::npos);
    EXPECT_EQ(c.Do(http::verb::get, "/after").body(), "reply to /after");
  }
  roomy->Stop(Context::Background());

  auto patient = StartOrDie([](ResponseWriter& w, Request&) { (void)w.Write("ok"); },
                            Options{.HeaderTimeout = base::time::Minute * 10});
  Client idle(patient->Addr());
  EXPECT_EQ(idle.Do(http::verb::get, "/").body(), "ok");
  Client gone(patient->Addr());
  EXPECT_EQ(gone.Do(http::verb::get, "/").body(), "ok");
  gone.stream.close();
  // Neither the idle connection nor the one its client closed holds up a graceful stop.
  auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), base::time::Second * 30);
  patient->Stop(ctx);
  EXPECT_FALSE(ctx.Err()) << "Stop waited for its context to end";
  EXPECT_TRUE(idle.Closed());
}

TEST(Server, UpgradeHandsTheConnectionToAWebSocket) {
  std::promise<std::string> echoed;
  std::thread ws_thread;
  auto srv = StartOrDie([&](ResponseWriter& w, Request& r) {
    if (r.Path != "/ws") return w.WriteHeader(404);
    auto up = w.Upgrade();
    ASSERT_TRUE(up.has_value()) << up.error().text();
    EXPECT_TRUE(w.Write("late"));  // the writer is dead after the hand-off
    auto& plain = std::get<PlainStream>((*up)->Stream);
    websocket::stream<PlainStream> ws(std::move(plain));
    ws.accept((*up)->Req);
    beast::flat_buffer b;
    ws.read(b);
    std::string msg = beast::buffers_to_string(b.data());
    ws.write(net::buffer("echo:" + msg));
    ws.close(websocket::close_code::normal);
    echoed.set_value(msg);
  });
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  auto addr = srv->Addr();
  auto colon = addr.rfind(':');
  tcp::resolver r(ioc);
  beast::get_lowest_layer(ws).connect(r.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  ws.handshake("127.0.0.1", "/ws");
  ws.write(net::buffer(std::string("hi")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "echo:hi");
  beast::error_code ec;
  ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(echoed.get_future().get(), "hi");
  srv->Stop(Context::Background());
}

TEST(Server, StopWaitsForRequestsThenCutsThemOff) {
  std::promise<void> started;
  std::atomic<bool> finished_normally{false};
  std::promise<Error> slow_err;
  auto srv = StartOrDie([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      started.set_value();
      base::Mutex mu;
      base::MutexLock lock(mu);
      std::condition_variable_any cv;
      slow_err.set_value(r.Ctx.Wait(lock, cv, [] { return false; }));
      return;
    }
    (void)w.Write("ok");
    finished_normally = true;
  });
  Client idle(srv->Addr());
  EXPECT_EQ(idle.Do(http::verb::get, "/").body(), "ok");
  std::thread slow([&] {
    Client c(srv->Addr());
    http::request<http::empty_body> req(http::verb::get, "/slow", 11);
    req.set(http::field::host, "x");
    http::write(c.stream, req);
    EXPECT_TRUE(c.Closed());
  });
  started.get_future().wait();
  auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), base::time::Millisecond * 200);
  srv->Stop(ctx);
  // Stop returned only after the slow handler saw its scope end.
  auto f = slow_err.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(base::errors::Is(f.get(), base::context::Canceled()));
  EXPECT_TRUE(idle.Closed());
  slow.join();
  // A stopped server refuses connections.
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  auto addr = srv->Addr();
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                          static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)))), ec);
  EXPECT_TRUE(ec);
}

TEST(Server, BindErrors) {
  auto first = StartOrDie([](ResponseWriter&, Request&) {});
  auto again = Server::Start(Options{.Addr = first->Addr()}, [](ResponseWriter&, Request&) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().text().find("address already in use"), std::string::npos) << again.error().text();
  auto noport = Server::Start(Options{.Addr = "127.0.0.1"}, [](ResponseWriter&, Request&) {});
  EXPECT_FALSE(noport.has_value());
  auto nocert = Server::Start(Options{.CertFile = "/nonexistent.pem", .KeyFile = "/nonexistent.key"},
                              [](ResponseWriter&, Request&) {});
  EXPECT_FALSE(nocert.has_value());
}

TEST(Server, TLSFromCertificateFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("httpserver-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                    key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the openssl command is not available";
  auto srv = StartOrDie([](ResponseWriter& w, Request& r) { (void)w.Write(r.TLS ? "tls" : "plain"); },
                        Options{.CertFile = cert, .KeyFile = key});
  EXPECT_TRUE(srv->TLS());
  net::io_context ioc;
  net::ssl::context sslctx(net::ssl::context::tls_client);
  sslctx.set_verify_mode(net::ssl::verify_none);  // self-signed for the test
  beast::ssl_stream<beast::tcp_stream> s(ioc, sslctx);
  auto addr = srv->Addr();
  auto colon = addr.rfind(':');
  tcp::resolver r(ioc);
  beast::get_lowest_layer(s).connect(r.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  s.handshake(net::ssl::stream_base::client);
  http::request<http::empty_body> req(http::verb::get, "/", 11);
  req.set(http::field::host, "x");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  EXPECT_EQ(res.body(), "tls");
  srv->Stop(Context::Background());
  std::filesystem::remove_all(dir);
}

// Sends raw bytes on a new connection (from another thread, so that a server that answers
// before reading everything cannot block the test) and reads the answer's status; 0 when the
// connection ended without one.
int RawStatus(const std::string& addr, const std::string& bytes) {
  Client c(addr);
  std::thread writer([&] {
    beast::error_code ignored;
    net::write(c.stream.socket(), net::buffer(bytes), ignored);
  });
  http::response_parser<http::string_body> p;
  p.header_limit(1 << 20);
  beast::error_code ec;
  http::read_header(c.stream, c.buf, p, ec);
  int status = ec ? 0 : p.get().result_int();
  // Ends the writer too, should it still be blocked.
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  writer.join();
  beast::error_code ignored;
  c.stream.socket().close(ignored);
  return status;
}

int Healthz(const std::string& addr) {
  return RawStatus(addr, "GET /api/v1/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(Server, OversizedHeadersAnswer431AndTheServerGoesOn) {
  auto srv = StartOrDie([](ResponseWriter& w, Request& r) { (void)w.Write("ok " + r.Path); });
  const std::string big(66000, 'a');
  struct Case {
    std::string name, bytes;
    int status;
  };
  std::string many;  // a header block over 64 KiB in fields that are each small
  for (int i = 0; i < 700; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
  const Case cases[] = {
      {"a 66,000-byte field", "GET /api/v1/healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"a 66 KB cookie", "GET / HTTP/1.1\r\nHost: x\r\nCookie: quorvin_session=" + big + "\r\n\r\n", 431},
      {"a header block over 64 KiB", "GET / HTTP/1.1\r\nHost: x\r\n" + many + "\r\n", 431},
      {"a 2 MB trailer field",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " +
           std::string(2u << 20, 't') + "\r\n\r\n",
       431},
      {"a 60,000-byte field, which a real client may send", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " +
           std::string(60000, 'a') + "\r\n\r\n", 200},
      {"a small trailer", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: t\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawStatus(srv->Addr(), c.bytes), c.status);
    EXPECT_EQ(Healthz(srv->Addr()), 200);
  }
  srv->Stop(Context::Background());
}

TEST(Server, HTTP11WithoutOneHostIsABadRequest) {
  auto srv = StartOrDie([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  EXPECT_EQ(RawStatus(srv->Addr(), "GET / HTTP/1.1\r\n\r\n"), 400);
  EXPECT_EQ(RawStatus(srv->Addr(), "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"), 400);
  EXPECT_EQ(RawStatus(srv->Addr(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), 200);
  EXPECT_EQ(RawStatus(srv->Addr(), "GET / HTTP/1.0\r\n\r\n"), 200);  // HTTP/1.0 may leave it out
  srv->Stop(Context::Background());
}

TEST(Server, AnExceptionOnAnIOThreadEndsOnlyItsConnection) {
  // One I/O thread: were it to end, nothing after would be answered.
  auto srv = StartOrDie(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path != "/throw") return (void)w.Write("ok");
        auto up = w.Upgrade();
        ASSERT_TRUE(up.has_value());
        std::shared_ptr<Upgraded> u(std::move(*up));
        auto ex = std::get<PlainStream>(u->Stream).get_executor();
        net::post(ex, [u] {
          NoteDroppedPeer("the test's peer");
          throw std::runtime_error("thrown on the I/O thread");
        });
      },
      Options{.IOThreads = 1});
  for (int i = 0; i < 3; ++i) {
    Client c(srv->Addr());
    http::request<http::empty_body> req(http::verb::get, "/throw", 11);
    req.set(http::field::host, "x");
    http::write(c.stream, req);
    EXPECT_TRUE(c.Closed());  // the thrown-away connection is closed with it
    EXPECT_EQ(Healthz(srv->Addr()), 200);
  }
  srv->Stop(Context::Background());
}

TEST(Server, TheRouteBodyLimitAppliesBeforeTheBodyIsRead) {
  std::atomic<int> calls{0};
  auto srv = StartOrDie(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        (void)w.Write(std::to_string(r.Body.size()));
      },
      Options{.BodyLimit = [](const Request& r) -> size_t { return r.Path == "/api/v1/auth/login" ? 4096 : 1u << 20; }});
  // Only the header of a 32 MiB body is sent: the answer comes without waiting for the body.
  EXPECT_EQ(RawStatus(srv->Addr(), "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 33554432\r\n\r\n" +
                                       std::string(4096, 'x')),
            413);
  // A chunked body is refused once it grows past the limit.
  std::string chunked = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) chunked += "400\r\n" + std::string(1024, 'y') + "\r\n";
  EXPECT_EQ(RawStatus(srv->Addr(), chunked), 413);
  EXPECT_EQ(calls.load(), 0);
  // At the limit, and on a route with a larger one, the body is read.
  EXPECT_EQ(RawStatus(srv->Addr(), "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" +
                                       std::string(4096, 'x')),
            200);
  EXPECT_EQ(RawStatus(srv->Addr(), "POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
                                       std::string(5000, 'x')),
            200);
  EXPECT_EQ(calls.load(), 2);
  srv->Stop(Context::Background());
}

TEST(Server, AStalledBodyEndsItsConnection) {
  // The default time-out: a body that brings nothing new for 10 s ends the connection.
  std::atomic<int> calls{0};
  auto srv = StartOrDie([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  Client c(srv->Addr());
  net::write(c.stream, net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc")));
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(calls.load(), 0);
  srv->Stop(Context::Background());
}

TEST(Server, ABodyThatKeepsComingIsRead) {
  // Each piece comes well within the time-out, the whole body takes longer than it.
  auto srv = StartOrDie([](ResponseWriter& w, Request& r) { (void)w.Write(r.Body); },
                        Options{.BodyTimeout = base::time::Second * 2});
  Client c(srv->Addr());
  net::write(c.stream, net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n")));
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    net::write(c.stream, net::buffer(std::string(1, static_cast<char>('a' + i))));
  }
  http::response<http::string_body> res;
  http::read(c.stream, c.buf, res);
  EXPECT_EQ(res.body(), "abcdefghijkl");
  srv->Stop(Context::Background());
}

TEST(Server, AReplyTheClientDoesNotTakeEndsTheConnection) {
  std::promise<Error> ended;
  auto srv = StartOrDie(
      [&](ResponseWriter& w, Request&) {
        const std::string chunk(64 << 10, 'z');
        for (;;) {
          (void)w.Write(chunk);
          if (Error e = w.Flush()) return ended.set_value(e);
        }
      },
      Options{.WriteTimeout = base::time::Second * 1});
  Client c(srv->Addr());
  http::request<http::empty_body> req(http::verb::get, "/", 11);
  req.set(http::field::host, "x");
  http::write(c.stream, req);  // and never read
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  srv->Stop(Context::Background());
}

TEST(Server, PastTheConnectionCeilingTheLongestWaitingGoFirst) {
  // Time-outs far away: only the ceiling closes anything here.
  auto srv = StartOrDie([](ResponseWriter& w, Request&) { (void)w.Write("ok"); },
                        Options{.HeaderTimeout = base::time::Minute * 10, .BodyTimeout = base::time::Minute * 10,
                                .MaxConns = 8});
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<Client>(srv->Addr()));
    net::write(stalled.back()->stream, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  }
  // The newest connection is answered; the first ones were closed to make room.
  EXPECT_EQ(Healthz(srv->Addr()), 200);
  for (int i = 0; i < 5; ++i) {
    pollfd p{stalled[i]->stream.socket().native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "connection " << i << " is still open";
    EXPECT_TRUE(stalled[i]->Closed()) << i;
  }
  // The newest of them is still there and gets its answer.
  net::write(stalled.back()->stream, net::buffer(std::string("\r\n")));
  http::response<http::string_body> res;
  http::read(stalled.back()->stream, stalled.back()->buf, res);
  EXPECT_EQ(res.body(), "ok");
  srv->Stop(Context::Background());
}

TEST(Server, RaiseOpenFileLimitLiftsTheSoftLimitToTheHardOne) {
  // In a child: the test process keeps its own limits.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 64) ::_exit(3);
    rlimit low{rl.rlim_max / 2, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(4);
    uint64_t got = RaiseOpenFileLimit();
    ::getrlimit(RLIMIT_NOFILE, &rl);
    ::_exit(got == rl.rlim_max && rl.rlim_cur == rl.rlim_max ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Query, ParseAndUnescape) {
  auto q = ParseQuery("a=1&b=x+y&&c&d=%2F%zz&a=2");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[1].second, "x y");
  EXPECT_EQ(q[2].first, "c");
  EXPECT_EQ(q[3].second, "/%zz");
  Request r;
  r.RawQuery = "a=1&a=2&e=";
  EXPECT_EQ(r.QueryValue("a"), "1");
  EXPECT_TRUE(r.HasQuery("e"));
  EXPECT_FALSE(r.HasQuery("z"));
  EXPECT_EQ(Unescape("a+b%20c", false), "a+b c");
  EXPECT_EQ(StatusText(404), "Not Found");
}

}  // namespace
}  // namespace quorvin::servercore::httpserver
