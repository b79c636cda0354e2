// The budget of request bodies all connections hold together: a body that does not fit waits
// for room, gets 503 once it has waited BodyTimeout (or at once when it could never fit), and the
// room of every body comes back, however its request ended.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "server-core/httpserver/httpserver.h"

namespace quorvin::servercore::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr size_t kBudget = size_t(1) << 20;
constexpr size_t kBody = 700u << 10;  // two of them do not fit
// What large bodies may hold together: an eighth of the budget stays for small ones.
constexpr size_t kLargeShare = kBudget - kBudget / 8;

struct Conn {
  net::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;

  explicit Conn(const std::string& addr) {
    auto colon = addr.rfind(':');
    tcp::resolver r(ioc);
    net::connect(sock, r.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  }
  void Send(const std::string& bytes) { net::write(sock, net::buffer(bytes)); }
  // The header of a POST of n bytes to path, and the first `part` bytes of its body.
  void Begin(const std::string& path, size_t n, size_t part) {
    Send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(part, 'b'));
  }
  // The status of the answer, 0 when the connection ended without one, -1 when nothing came
  // within a minute (so that a server that never answers fails the test instead of holding it).
  int Status(std::string* body = nullptr) {
    pollfd pfd{.fd = sock.native_handle(), .events = POLLIN, .revents = 0};
    if (buf.size() == 0 && ::poll(&pfd, 1, 60'000) != 1) return -1;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(sock, buf, res, ec);
    if (ec) return 0;
    if (body) *body = res.body();
    return res.result_int();
  }
  bool Closed() {
    char c;
    beast::error_code ec;
    sock.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }
};

// Names the requests in the order their handlers ran; "/hold" waits until released.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  Handler Handle() {
    return [this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(r.Path);
      }
      if (r.Path == "/hold") released.wait();
      (void)w.Write(std::to_string(r.Body.size()));
    };
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mu);
    return order;
  }

  // The server's LoggedIn: "/enroll" and "/login" come without a login, as on the API. It is
  // asked right before the body asks the budget for room, so with one I/O thread a request that
  // was asked has its room or its place in the queue before any other connection is served.
  std::vector<std::string> asked;
  std::condition_variable asked_cv;
  std::function<bool(const Request&)> LoggedIn() {
    return [this](const Request& r) {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(r.Path);
      asked_cv.notify_all();
      return r.Path != "/enroll" && r.Path != "/login";
    };
  }
  // Waits until n bodies have asked for room.
  bool WaitAsked(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return asked_cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked.size() >= n; });
  }
  bool WaitHandled(size_t n) {
    for (int i = 0; i < 12000 && Order().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Order().size() >= n;
  }
  void Release() {
    std::call_once(released_once, [this] { release.set_value(); });
  }
  std::once_flag released_once;
};

std::unique_ptr<Server> Start(Handler h, base::time::Duration body_timeout) {
  auto s = Server::Start(Options{.BodyTimeout = body_timeout, .MaxBodyBytesTotal = kBudget}, std::move(h));
  EXPECT_TRUE(s.has_value()) << s.error().text();
  return std::move(*s);
}

TEST(BodyBudget, ABodyThatDoesNotFitWaitsForTheOneBeforeIt) {
  Recorder rec;
  auto srv = Start(rec.Handle(), base::time::Second * 20);
  // The server asks for the first body once it holds that body's room.
  Conn first(srv->Addr());
  first.Send("POST /first HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: " +
             std::to_string(kBody) + "\r\n\r\n");
  std::string interim;
  for (char c; interim.size() < 4 || interim.compare(interim.size() - 4, 4, "\r\n\r\n") != 0;) {
    net::read(first.sock, net::buffer(&c, 1));
    interim += c;
  }
  EXPECT_EQ(interim.substr(0, 12), "HTTP/1.1 100");
  // The second body comes whole while the first holds its room: it waits for that room, so its
  // handler runs second whenever the server reads it. (The pause only gives it the time to wait.)
  Conn second(srv->Addr());
  second.Begin("/second", kBody, kBody);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  first.Send(std::string(kBody, 'b'));
  std::string body;
  EXPECT_EQ(first.Status(&body), 200);
  EXPECT_EQ(body, std::to_string(kBody));
  EXPECT_EQ(second.Status(&body), 200);
  EXPECT_EQ(body, std::to_string(kBody));
  EXPECT_EQ(rec.Order(), (std::vector<std::string>{"/first", "/second"}));
  srv->Stop(Context::Background());
}

TEST(BodyBudget, WaitingPastTheBodyTimeoutAnswers503AndCloses) {
  Recorder rec;
  auto srv = Start(rec.Handle(), base::time::Second);
  // A handler holds its body's room until it returns.
  Conn holder(srv->Addr());
  holder.Begin("/hold", kBody, kBody);
  while (rec.Order().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Conn waiter(srv->Addr());
  waiter.Begin("/waiter", kBody, 1000);
  EXPECT_EQ(waiter.Status(), 503);
  EXPECT_TRUE(waiter.Closed());
  // Larger than the whole budget: it could never fit.
  Conn huge(srv->Addr());
  huge.Begin("/huge", 2 * kBudget, 0);
  EXPECT_EQ(huge.Status(), 503);
  rec.release.set_value();
  EXPECT_EQ(holder.Status(), 200);
  EXPECT_EQ(rec.Order(), (std::vector<std::string>{"/hold"}));
  srv->Stop(Context::Background());
}

TEST(BodyBudget, EveryEndGivesTheRoomBack) {
  Recorder rec;
  auto srv = Start(rec.Handle(), base::time::Second * 20);
  {
    // Answered.
    Conn c(srv->Addr());
    c.Begin("/answered", kBody, kBody);
    EXPECT_EQ(c.Status(), 200);
  }
  {
    // The client leaves halfway through its body.
    Conn c(srv->Addr());
    c.Begin("/left", kBody, kBody / 2);
  }
  {
    // Over the route's limit once read: a chunked body that grows too large.
    auto small = Server::Start(Options{.MaxBodyBytes = 100u << 10, .MaxBodyBytesTotal = 150u << 10}, rec.Handle());
    ASSERT_TRUE(small.has_value());
    Conn c((*small)->Addr());
    std::string chunk(64u << 10, 'c');
    std::string bytes = "POST /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) bytes += "10000\r\n" + chunk + "\r\n";
    c.Send(bytes);
    EXPECT_EQ(c.Status(), 413);
    // The whole budget is free again: a body of nearly all of it is taken at once.
    Conn next((*small)->Addr());
    next.Begin("/next", 90u << 10, 90u << 10);
    EXPECT_EQ(next.Status(), 200);
    (*small)->Stop(Context::Background());
  }
  // Both bodies' room is back: one of all that a large body may take is read and answered at
  // once, and so is one after it.
  for (int i = 0; i < 2; ++i) {
    Conn c(srv->Addr());
    c.Begin("/whole", kLargeShare, kLargeShare);
    EXPECT_EQ(c.Status(), 200) << i;
  }
  srv->Stop(Context::Background());
}

// The budget never jams, and neither clients that leave nor slow ones nor bodies without a login
// can keep others from it. Each case runs against a server of its own whose Recorder handles
// "/hold" until released; the time-outs that would end a wait are set to an hour wherever the
// case shows that something does not wait, so a jam shows as an answer that never comes.
struct JamCase {
  const char* name;
  Options opts;
  std::function<void(Server&, Recorder&)> run;
};

// A chunked body of n bytes in pieces of 16 KiB, whole.
std::string Chunked(const std::string& path, size_t n) {
  std::string out = "POST " + path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t sent = 0; sent < n;) {
    size_t k = std::min<size_t>(16u << 10, n - sent);
    out += fmt::format("{:x}\r\n", k) + std::string(k, 'c') + "\r\n";
    sent += k;
  }
  return out + "0\r\n\r\n";
}

std::string Sized(const std::string& path, size_t n) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(n, 'b');
}

constexpr size_t kRoute = 200u << 10;  // the route limit of the cases that set one
constexpr auto kHour = base::time::Hour;

void LeaveWhileWaiting(Server& srv, Recorder& rec, const std::string& leaver) {
  // 600 KiB held by a handler; the leaver's 500 KiB do not fit beside it (the large share is
  // 896 KiB), so it waits at the head of the queue, then its client goes away.
  Conn holder(srv.Addr());
  holder.Send(Sized("/hold", 600u << 10));
  ASSERT_TRUE(rec.WaitHandled(1));
  {
    Conn gone(srv.Addr());
    gone.Send(leaver);
    ASSERT_TRUE(rec.WaitAsked(2));
  }
  // 200 KiB fit beside the holder, and nothing but a place left in the queue stands before them.
  Conn next(srv.Addr());
  next.Send(Sized("/next", 200u << 10));
  std::string body;
  EXPECT_EQ(next.Status(&body), 200);
  EXPECT_EQ(body, std::to_string(200u << 10));
  rec.Release();
  EXPECT_EQ(holder.Status(), 200);
}

const std::vector<JamCase>& JamCases() {
  static const std::vector<JamCase> cases = {
      {"chunked and sized bodies beyond the budget, all at once",
       Options{.BodyTimeout = kHour, .MaxBodyBytesTotal = kBudget,
               .BodyLimit = [](const Request&) { return kRoute; }},
       [](Server& srv, Recorder&) {
         // 24 bodies of 190 KiB, half of them chunked, where four fit at a time.
         std::vector<std::future<std::string>> answers;
         for (int i = 0; i < 24; ++i) {
           answers.push_back(std::async(std::launch::async, [&srv, i] {
             Conn c(srv.Addr());
             c.Send(i % 2 ? Chunked("/chunked", 190u << 10) : Sized("/sized", 190u << 10));
             std::string body;
             int status = c.Status(&body);
             return std::to_string(status) + " " + body;
           }));
         }
         for (auto& a : answers) EXPECT_EQ(a.get(), "200 " + std::to_string(190u << 10));
         // All of it is free again: the largest body a route takes, four times over at once.
         std::vector<std::unique_ptr<Conn>> again;
         for (int i = 0; i < 4; ++i) {
           again.push_back(std::make_unique<Conn>(srv.Addr()));
           again.back()->Send(Chunked("/again", kRoute));
         }
         for (auto& c : again) EXPECT_EQ(c->Status(), 200);
       }},
      {"a sized body's client leaves while it waits, with nothing of the body sent",
       Options{.IOThreads = 1, .BodyTimeout = kHour, .MaxBodyBytesTotal = kBudget},
       [](Server& srv, Recorder& rec) {
         LeaveWhileWaiting(srv, rec, "POST /gone HTTP/1.1\r\nHost: t\r\nContent-Length: 512000\r\n\r\n");
       }},
      {"a sized body's client leaves while it waits, part of the body unread",
       Options{.IOThreads = 1, .BodyTimeout = kHour, .MaxBodyBytesTotal = kBudget},
       [](Server& srv, Recorder& rec) {
         LeaveWhileWaiting(srv, rec,
                           "POST /gone HTTP/1.1\r\nHost: t\r\nContent-Length: 512000\r\n\r\n" + std::string(40000, 'b'));
       }},
      {"a chunked body's client leaves while it waits",
       Options{.IOThreads = 1, .BodyTimeout = kHour, .MaxBodyBytesTotal = kBudget,
               .BodyLimit = [](const Request& r) -> size_t { return r.Path == "/gone" ? 500u << 10 : 1u << 20; }},
       [](Server& srv, Recorder& rec) {
         LeaveWhileWaiting(srv, rec, Chunked("/gone", 100u << 10).substr(0, 30000));
       }},
      {"a body slower than the least pace is cut",
       Options{.BodyTimeout = kHour, .BodyGrace = base::time::Second, .BodyMinRate = 1000,
               .MaxBodyBytesTotal = kBudget},
       [](Server& srv, Recorder& rec) {
         Conn slow(srv.Addr());
         slow.Begin("/slow", 100000, 1);
         // Ten bytes a second, until the server has had enough.
         std::atomic<bool> done{false};
         std::thread trickle([&] {
           beast::error_code ec;
           while (!done.load() && !ec) {
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             net::write(slow.sock, net::buffer("b", 1), ec);
           }
         });
         std::string body;
         EXPECT_EQ(slow.Status(&body), 408);
         EXPECT_EQ(body, "request timeout: the body came too slowly\n");
         done.store(true);
         trickle.join();
         EXPECT_TRUE(rec.Order().empty());
         // Its room is back.
         Conn next(srv.Addr());
         next.Begin("/next", kLargeShare, kLargeShare);
         EXPECT_EQ(next.Status(), 200);
       }},
      {"a body that keeps ahead of the least pace is read, however long it pauses",
       Options{.BodyTimeout = kHour, .BodyGrace = base::time::Second, .BodyMinRate = 1000,
               .MaxBodyBytesTotal = kBudget},
       [](Server& srv, Recorder&) {
         // 30,000 bytes earn 30 s beyond the second of grace; the pause is past the grace alone.
         Conn c(srv.Addr());
         c.Begin("/kept", 40000, 30000);
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         c.Send(std::string(10000, 'b'));
         std::string body;
         EXPECT_EQ(c.Status(&body), 200);
         EXPECT_EQ(body, "40000");
       }},
      {"a login and a logged-in write while bodies without a login fill their share",
       Options{.IOThreads = 1, .BodyTimeout = kHour, .MaxBodyBytesTotal = kBudget},
       [](Server& srv, Recorder& rec) {
         // Bodies without a login may hold 384 KiB of large ones: one of these four gets its
         // room and never finishes, the others wait.
         std::vector<std::unique_ptr<Conn>> public_bodies;
         for (int i = 0; i < 4; ++i) {
           public_bodies.push_back(std::make_unique<Conn>(srv.Addr()));
           public_bodies.back()->Begin("/enroll", 200u << 10, 1000);
         }
         ASSERT_TRUE(rec.WaitAsked(4));
         Conn login(srv.Addr());
         login.Send(Sized("/login", 12));
         EXPECT_EQ(login.Status(), 200);
         Conn write(srv.Addr());
         write.Send(Sized("/settings", 200u << 10));
         EXPECT_EQ(write.Status(), 200);
         EXPECT_EQ(rec.Order(), (std::vector<std::string>{"/login", "/settings"}));
       }},
      {"a login while small bodies without a login fill their whole share and more wait",
       Options{.IOThreads = 1, .BodyTimeout = kHour, .MaxBodyBytesTotal = kBudget,
               .BodyLimit = [](const Request& r) -> size_t { return r.Path == "/login" ? 4096 : 1u << 20; }},
       [](Server& srv, Recorder& rec) {
         // Bodies without a login share half the budget: eight of 64 KiB hold it all, never
         // finishing, and two more wait behind them.
         std::vector<std::unique_ptr<Conn>> public_bodies;
         for (int i = 0; i < 10; ++i) {
           public_bodies.push_back(std::make_unique<Conn>(srv.Addr()));
           public_bodies.back()->Begin("/enroll", 64u << 10, 1000);
         }
         ASSERT_TRUE(rec.WaitAsked(10));
         // Sized and chunked, as a browser or a script may send it.
         Conn login(srv.Addr());
         login.Send(Sized("/login", 40));
         EXPECT_EQ(login.Status(), 200);
         Conn chunked(srv.Addr());
         chunked.Send(Chunked("/login", 40));
         EXPECT_EQ(chunked.Status(), 200);
         EXPECT_EQ(rec.Order(), (std::vector<std::string>{"/login", "/login"}));
       }},
      {"a small body while large ones wait",
       Options{.IOThreads = 1, .BodyTimeout = kHour, .MaxBodyBytesTotal = kBudget},
       [](Server& srv, Recorder& rec) {
         // Two handlers hold all that large bodies may take; two more wait for it.
         std::vector<std::unique_ptr<Conn>> large;
         for (int i = 0; i < 4; ++i) {
           large.push_back(std::make_unique<Conn>(srv.Addr()));
           large.back()->Send(Sized(i < 2 ? "/hold" : "/large", kLargeShare / 2));
         }
         ASSERT_TRUE(rec.WaitAsked(4));
         ASSERT_TRUE(rec.WaitHandled(2));
         Conn small(srv.Addr());
         small.Send(Sized("/small", 12));
         std::string body;
         EXPECT_EQ(small.Status(&body), 200);
         EXPECT_EQ(body, "12");
         rec.Release();
         for (auto& c : large) EXPECT_EQ(c->Status(), 200);
       }},
  };
  return cases;
}

TEST(BodyBudget, NeverJams) {
  for (const JamCase& c : JamCases()) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Options opts = c.opts;
    if (!opts.LoggedIn) opts.LoggedIn = rec.LoggedIn();
    auto s = Server::Start(opts, rec.Handle());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    c.run(**s, rec);
    rec.Release();
    (*s)->Stop(Context::Background());
  }
}

}  // namespace
}  // namespace quorvin::servercore::httpserver
