// The budget of request bodies all connections hold together: a body that does not fit waits
// for room, gets 503 once it has waited BodyTimeout (or at once when it could never fit), and the
// room of every body comes back, however its request ended.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server-core/httpserver/httpserver.h"

namespace quorvin::servercore::httpserver {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr size_t kBudget = size_t(1) << 20;
constexpr size_t kBody = 700u << 10;  // two of them do not fit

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
  // The status of the answer, 0 when the connection ended without one.
  int Status(std::string* body = nullptr) {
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
  // Both bodies' room is back: one of nearly the whole budget is read and answered at once, and
  // so is one after it.
  for (int i = 0; i < 2; ++i) {
    Conn c(srv->Addr());
    c.Begin("/whole", kBudget - 4096, kBudget - 4096);
    EXPECT_EQ(c.Status(), 200) << i;
  }
  srv->Stop(Context::Background());
}

}  // namespace
}  // namespace quorvin::servercore::httpserver
