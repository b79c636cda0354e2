// Pipelined requests: a client may send its requests one after the other without waiting for the
// answers, and the server answers each of them in the order received, whichever way its reply
// goes (whole from the worker, through the I/O thread, large, streamed, after a wait, over TLS).
// The server's header time-out is an hour, so a request the server lost shows as the client's
// own deadline (a minute without an answer) passing, never as an answer that came once the server
// gave up on the connection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server-core/httpserver/httpserver.h"

namespace quorvin::servercore::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr size_t kLarge = size_t(8) << 20;  // more than a loopback socket takes at once

// The answer names the request it belongs to: "<method> <path> <body bytes>". By the path's
// first letter the handler answers small (s), large (l), streamed in two flushes (f), or after
// a short wait, as a handler waiting for the store would (w).
void Echo(ResponseWriter& w, Request& r) {
  std::string echo = r.Method + " " + r.Path + " " + std::to_string(r.Body.size());
  char kind = r.Path.size() > 1 ? r.Path[1] : 's';
  if (kind == 'w') std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (kind == 'l') echo.resize(kLarge, '.');
  (void)w.Write(echo);
  if (kind == 'f') {
    (void)w.Flush();
    (void)w.Write("|more");
  }
}

std::string Expected(const std::string& method, const std::string& path, size_t body) {
  std::string echo = method + " " + path + " " + std::to_string(body);
  if (path[1] == 'l') echo.resize(kLarge, '.');
  if (path[1] == 'f') echo += "|more";
  return echo;
}

struct Req {
  std::string bytes;
  std::string expected;  // the answer's body; empty for a malformed request (400)
};

Req Get(const std::string& path) {
  return {"GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n", Expected("GET", path, 0)};
}
Req Post(const std::string& path, size_t n) {
  return {"POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(n) + "\r\n\r\n" + std::string(n, 'b'),
          Expected("POST", path, n)};
}
Req Malformed() { return {"GET /s/bad HTTP/1.1\r\nHost: t\r\nBroken header line\r\n\r\n", ""}; }

struct Answer {
  int status = 0;
  std::string body;
};

struct Outcome {
  std::vector<Answer> answers;
  beast::error_code end;  // what ended the reading: empty when every expected answer came
};

// Sends the writes in order (a short pause between them, so that they arrive apart) and reads
// up to want answers, then one more read when the server is expected to close.
template <class Stream>
Outcome Exchange(net::io_context& ioc, Stream& s, const std::vector<std::string>& writes, size_t want,
                 bool then_close) {
  Outcome out;
  // A lost request shows as a minute without an answer; a slow machine only makes each answer
  // come later, so the deadline starts anew with each.
  const auto patience = std::chrono::seconds(60);
  beast::get_lowest_layer(s).expires_after(patience);
  net::steady_timer pause(ioc);
  std::function<void(size_t)> write = [&](size_t i) {
    if (i == writes.size()) return;
    net::async_write(s, net::buffer(writes[i]), [&, i](beast::error_code ec, size_t) {
      if (ec) return;
      pause.expires_after(std::chrono::milliseconds(3));
      pause.async_wait([&, i](beast::error_code) { write(i + 1); });
    });
  };
  beast::flat_buffer buf;
  std::optional<http::response_parser<http::string_body>> p;
  std::function<void()> read = [&] {
    p.emplace();
    p->body_limit(kLarge * 2);
    http::async_read(s, buf, *p, [&](beast::error_code ec, size_t) {
      if (ec) {
        out.end = ec;
        return;
      }
      out.answers.push_back({static_cast<int>(p->get().result_int()), p->get().body()});
      beast::get_lowest_layer(s).expires_after(patience);
      if (out.answers.size() < want || then_close) read();
    });
  };
  write(0);
  read();
  ioc.run();
  return out;
}

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("httpserver-pipe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
                      (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    have_cert_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Server> Start(bool tls) {
    Options o{.HeaderTimeout = base::time::Hour};
    if (tls) {
      o.CertFile = (dir_ / "cert.pem").string();
      o.KeyFile = (dir_ / "key.pem").string();
    }
    auto s = Server::Start(std::move(o), Echo);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s.has_value() ? std::move(*s) : nullptr;
  }

  // Sends the requests, their bytes split into the writes given by the cut offsets, and checks
  // every answer in order; after a malformed request, a 400 and the connection's end.
  void Run(Server& srv, bool tls, const std::vector<Req>& reqs, std::vector<size_t> cuts, const std::string& label) {
    std::string all;
    size_t want = 0;
    bool then_close = false;
    for (const auto& r : reqs) {
      all += r.bytes;
      if (then_close) continue;
      ++want;
      then_close = r.expected.empty();
    }
    std::vector<std::string> writes;
    size_t from = 0;
    cuts.push_back(all.size());
    for (size_t c : cuts) {
      writes.push_back(all.substr(from, c - from));
      from = c;
    }
    net::io_context ioc;
    auto addr = srv.Addr();
    auto colon = addr.rfind(':');
    tcp::resolver res(ioc);
    auto eps = res.resolve(addr.substr(0, colon), addr.substr(colon + 1));
    Outcome out;
    if (tls) {
      net::ssl::context ctx(net::ssl::context::tls_client);
      ctx.set_verify_mode(net::ssl::verify_none);  // self-signed for the test
      beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
      beast::get_lowest_layer(s).connect(eps);
      s.handshake(net::ssl::stream_base::client);
      out = Exchange(ioc, s, writes, want, then_close);
    } else {
      beast::tcp_stream s(ioc);
      s.connect(eps);
      out = Exchange(ioc, s, writes, want, then_close);
    }
    ASSERT_EQ(out.answers.size(), want) << label << ": answers before " << out.end.message();
    for (size_t i = 0; i < want; ++i) {
      if (reqs[i].expected.empty()) {
        EXPECT_EQ(out.answers[i].status, 400) << label << ": answer " << i;
        continue;
      }
      EXPECT_EQ(out.answers[i].status, 200) << label << ": answer " << i;
      EXPECT_TRUE(out.answers[i].body == reqs[i].expected)
          << label << ": answer " << i << " is " << out.answers[i].body.substr(0, 40) << ", want "
          << reqs[i].expected.substr(0, 40);
    }
    if (then_close) {
      EXPECT_TRUE(out.end == http::error::end_of_stream || out.end == net::error::eof ||
                  out.end == net::error::connection_reset || out.end == net::ssl::error::stream_truncated)
          << label << ": after the 400 the connection should end, got " << out.end.message();
    }
  }

  static inline std::filesystem::path dir_;
  static inline bool have_cert_ = false;
};

std::vector<Req> Many(size_t n) {
  std::vector<Req> out;
  for (size_t i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    switch (i % 4) {
      case 0: out.push_back(Get("/s/" + id)); break;
      case 1: out.push_back(Post("/s/" + id, 1 + i % 50)); break;
      case 2: out.push_back(Get("/w/" + id)); break;
      default: out.push_back(Get("/f/" + id)); break;
    }
  }
  return out;
}

TEST_F(Pipeline, EveryRequestInOneWriteIsAnsweredInOrder) {
  struct Case {
    std::string name;
    std::vector<Req> reqs;
  };
  std::vector<Case> cases = {
      {"two GETs", {Get("/s/1"), Get("/s/2")}},
      {"three GETs", {Get("/s/1"), Get("/s/2"), Get("/s/3")}},
      {"a POST with its body, then a GET", {Post("/s/1", 300), Get("/s/2")}},
      {"every kind of reply",
       {Post("/l/1", 10), Get("/f/2"), Post("/w/3", 70000), Get("/s/4"), Get("/l/5"), Get("/f/6"), Get("/s/7")}},
      {"100 mixed", Many(100)},
      {"1,000 GETs", [] {
         std::vector<Req> v;
         for (int i = 0; i < 1000; ++i) v.push_back(Get("/s/" + std::to_string(i)));
         return v;
       }()},
      {"a malformed request in the middle", {Get("/s/1"), Post("/w/2", 5), Malformed(), Get("/s/4")}},
  };
  for (bool tls : {false, true}) {
    if (tls && !have_cert_) GTEST_SKIP() << "the openssl command is not available";
    auto srv = Start(tls);
    ASSERT_NE(srv, nullptr);
    for (const auto& c : cases) Run(*srv, tls, c.reqs, {}, (tls ? "TLS, " : "plain, ") + c.name);
    srv->Stop(Context::Background());
  }
}

TEST_F(Pipeline, TwoRequestsSplitAtEveryByte) {
  std::vector<Req> reqs = {Post("/s/1", 20), Get("/s/2")};
  size_t total = reqs[0].bytes.size() + reqs[1].bytes.size();
  for (bool tls : {false, true}) {
    if (tls && !have_cert_) GTEST_SKIP() << "the openssl command is not available";
    auto srv = Start(tls);
    ASSERT_NE(srv, nullptr);
    for (size_t cut = 1; cut < total; ++cut)
      Run(*srv, tls, reqs, {cut}, std::string(tls ? "TLS" : "plain") + ", split at byte " + std::to_string(cut));
    srv->Stop(Context::Background());
  }
}

}  // namespace
}  // namespace quorvin::servercore::httpserver
