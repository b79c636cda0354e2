// A scripted HTTP server on 127.0.0.1 for tests of enrolment: one thread, one request per
// connection, the answer chosen by a callback that also sees the request. Tests only.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quorvin::agent::enroll::testing {

// The scripted reply: a status, 200 unless set, and a body always sent as application/json.
struct Answer {
  unsigned status = 200;
  std::string body;
};

class HTTPServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Handler = std::function<Answer(const Request&)>;

  // Binding port 0 lets the kernel pick a free port, read back before the serving thread starts,
  // so url() is usable as soon as construction returns.
  explicit HTTPServer(Handler h) : handler_(std::move(h)) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.bind({ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ before connecting means the blocking accept in serve wakes, sees stop_ and
  // returns, letting join complete.
  ~HTTPServer() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    boost::asio::ip::tcp::socket s(ioc_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  // Returns a copy taken under mu_, since the serving thread appends concurrently.
  std::vector<Request> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // One request per connection: read, record, answer, shut down. A request that fails to parse is
  // neither recorded nor answered; a parsed one is recorded before the handler runs.
  void serve() {
    namespace http = boost::beast::http;
    while (!stop_) {
      boost::asio::ip::tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buf;
      Request req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      Answer a = handler_(req);
      // 11 is HTTP/1.1 in Beast's version encoding; prepare_payload then sets Content-Length from
      // the body.
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = a.body;
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  // Declared after ioc_ because members are constructed in declaration order and the acceptor
  // needs the context.
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace quorvin::agent::enroll::testing
