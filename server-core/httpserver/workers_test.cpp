#include "server-core/httpserver/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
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

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Polls cond for up to a minute (a bound against hanging, not a timing claim).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

tcp::endpoint Endpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  return tcp::endpoint(net::ip::make_address(addr.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
}

// One GET on a fresh connection, given up after a minute so that a stuck server fails the test
// instead of hanging it.
Result<std::string> Get(const std::string& addr, const std::string& target) {
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.expires_after(std::chrono::seconds(60));
  std::promise<Result<std::string>> out;
  auto req = std::make_shared<http::request<http::empty_body>>(http::verb::get, target, 11);
  req->set(http::field::host, "test");
  auto res = std::make_shared<http::response<http::string_body>>();
  auto buf = std::make_shared<beast::flat_buffer>();
  s.async_connect(Endpoint(addr), [&](beast::error_code ec) {
    if (ec) return out.set_value(base::errors::New("connect: " + ec.message()));
    http::async_write(s, *req, [&](beast::error_code ec, size_t) {
      if (ec) return out.set_value(base::errors::New("write: " + ec.message()));
      http::async_read(s, *buf, *res, [&](beast::error_code ec, size_t) {
        if (ec) return out.set_value(base::errors::New("read: " + ec.message()));
        out.set_value(res->body());
      });
    });
  });
  ioc.run();
  return out.get_future().get();
}

TEST(Workers, BeyondTheBoundTasksQueueAndRunInArrivalOrder) {
  detail::Workers pool(2);
  // One gate a worker: only one is let go, so the queued tasks run one after another on it and
  // their order is the queue's, not a race between two threads.
  std::promise<void> release[2];
  std::shared_future<void> gates[2] = {release[0].get_future().share(), release[1].get_future().share()};
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      ++blocked;
      gates[i].wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 2; }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      std::lock_guard l(mu);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.ThreadsForTest(), 2u);
  EXPECT_EQ(pool.QueuedForTest(), 5u);
  release[0].set_value();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 5;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  release[1].set_value();
  EXPECT_LE(pool.ThreadsForTest(), 2u);
  pool.Stop();
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_EQ(pool.ThreadsForTest(), 0u);
}

TEST(Workers, ALongTaskLeavesTheBoundAndStopDrainsTheQueue) {
  detail::Workers pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> left{false};
  ASSERT_TRUE(pool.Submit([&] {
    pool.LeaveBound();
    pool.LeaveBound();  // a second call changes nothing
    left = true;
    gate.wait();
  }));
  ASSERT_TRUE(Eventually([&] { return left.load(); }));
  // The long task holds no place in the bound: a short one still runs.
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  pool.LeaveBound();  // not on a worker of this pool: nothing happens

  // Queued tasks still run when the pool stops.
  std::promise<void> block;
  std::shared_future<void> blocker = block.get_future().share();
  std::atomic<bool> busy{false};
  ASSERT_TRUE(pool.Submit([&] {
    busy = true;
    blocker.wait();
  }));
  ASSERT_TRUE(Eventually([&] { return busy.load(); }));
  std::atomic<int> drained{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit([&] { ++drained; }));
  std::thread stopper([&] { pool.Stop(); });
  block.set_value();
  release.set_value();
  stopper.join();
  EXPECT_EQ(drained.load(), 3);
}

// Clients that pipeline requests and never read their replies: the server's threads stay within
// the worker bound and everyone else is still answered.
TEST(Server, ClientsThatNeverReadHoldNoWorker) {
  constexpr int kClients = 100;
  constexpr int kMaxWorkers = 8;
  const std::string big(512u << 10, 'x');
  std::atomic<int> calls{0};
  auto started = Server::Start(Options{.IOThreads = 2, .MaxWorkers = kMaxWorkers},
                               [&](ResponseWriter& w, Request& r) {
                                 if (r.Path == "/big") ++calls;
                                 (void)w.Write(r.Path == "/big" ? std::string_view(big) : "small");
                               });
  ASSERT_TRUE(started.has_value()) << started.error().text();
  std::unique_ptr<Server> srv = std::move(*started);
  const size_t baseline = ProcessThreads();

  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  std::string pipelined;
  for (int i = 0; i < 4; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: test\r\n\r\n";
  for (int i = 0; i < kClients; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->open(tcp::v4());
    s->set_option(net::socket_base::receive_buffer_size(4096));
    s->connect(Endpoint(srv->Addr()));
    net::write(*s, net::buffer(pipelined));
    clients.push_back(std::move(s));
  }
  // Every client's first request reached a handler, and none of the replies can be read.
  ASSERT_TRUE(Eventually([&] { return calls.load() >= kClients; })) << calls.load();
  size_t during = ProcessThreads();
  EXPECT_LE(during, baseline + kMaxWorkers) << "threads before " << baseline << ", with the clients " << during;

  Result<std::string> other = Get(srv->Addr(), "/small");
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EXPECT_EQ(*other, "small");
  EXPECT_LE(ProcessThreads(), baseline + kMaxWorkers);

  clients.clear();
  auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), base::time::Second);
  srv->Stop(ctx);
}

// Handlers that stream (event streams) hold their thread outside the bound: with every bounded
// worker's place taken by a stream, plain requests are still answered.
TEST(Server, StreamsDoNotStarvePlainRequests) {
  constexpr int kStreams = 6;
  std::promise<void> end_streams;
  std::shared_future<void> ended = end_streams.get_future().share();
  std::atomic<int> streaming{0};
  auto started = Server::Start(Options{.MaxWorkers = 2}, [&](ResponseWriter& w, Request& r) {
    if (r.Path == "/events") {
      w.Header().Set("Content-Type", "text/event-stream");
      (void)w.Write(": hello\n\n");
      (void)w.Flush();
      ++streaming;
      ended.wait();
      return;
    }
    (void)w.Write("plain");
  });
  ASSERT_TRUE(started.has_value()) << started.error().text();
  std::unique_ptr<Server> srv = std::move(*started);

  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->connect(Endpoint(srv->Addr()));
    net::write(*s, net::buffer(std::string("GET /events HTTP/1.1\r\nHost: test\r\n\r\n")));
    streams.push_back(std::move(s));
  }
  ASSERT_TRUE(Eventually([&] { return streaming.load() == kStreams; })) << streaming.load();
  for (int i = 0; i < 3; ++i) {
    Result<std::string> plain = Get(srv->Addr(), "/plain");
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(*plain, "plain");
  }
  end_streams.set_value();
  streams.clear();
  srv->Stop(Context::Background());
}

}  // namespace
}  // namespace quorvin::servercore::httpserver
