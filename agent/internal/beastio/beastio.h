// Beast over the agent's own network layer: Dial opens a direct TCP stream (no proxy from the
// environment) with TLS from netio when asked, and Stream lets Beast's HTTP and WebSocket code
// read and write that netio stream, synchronously in the caller's thread or asynchronously
// through two worker threads (one reads, one writes) whose completions run on an executor.
// A Transport may be closed from any thread; it wakes every blocked call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "agent/internal/netio/netio.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"

namespace quorvin::agent::beastio {

using base::Context;
using base::Error;
using base::Result;

struct Target {
  bool tls = false;
  std::string host;  // name or IP literal, without brackets
  std::string port;  // numeric
  bool insecure = false;  // with tls: accept any certificate
  std::string root_ca_pem;  // with tls: trusted roots; empty means the system's
};

// Resolves host, connects directly and, with tls, runs the handshake, all within ctx. Failures
// are netio's typed errors (DNSError, Errno, TLSError, timeouts), unprefixed.
Result<std::unique_ptr<netio::Stream>> Dial(const Context& ctx, const Target& t);

// Runs one job at a time on its own thread.
class worker {
 public:
  worker();
  ~worker();
  void submit(std::function<void()> job);
  // Stops the thread after the job in progress; later jobs never run.
  void Stop();

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::function<void()> job_ GUARDED_BY(mu_);
  std::jthread thread_;
};

// The netio stream and what its last failures were. Owned by whoever owns the Beast stream;
// Shutdown before destroying the executor the completions run on.
class Transport {
 public:
  explicit Transport(std::unique_ptr<netio::Stream> s) : s_(std::move(s)) {}
  ~Transport() { Shutdown(); }

  // The scope of synchronous calls (a handshake); asynchronous ones are ended by Close.
  void SetSyncContext(Context ctx);
  // Closes the stream once, waking blocked calls.
  void Close();
  // Close, then stop and join the workers.
  void Shutdown();
  // The netio failure behind the last failed read or write, if any.
  Error ReadErr();
  Error WriteErr();

  size_t read(std::span<char> b, boost::beast::error_code& ec);
  size_t write(std::string_view b, boost::beast::error_code& ec);

  worker reader, writer;

 private:
  std::unique_ptr<netio::Stream> s_;
  std::once_flag closed_;
  base::Mutex mu_;
  Context sync_ GUARDED_BY(mu_);
  Error readErr_ GUARDED_BY(mu_), writeErr_ GUARDED_BY(mu_);
};

// A Beast next layer over a Transport (not owned).
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  Stream(executor_type ex, Transport* t) : ex_(std::move(ex)), t_(t) {}
  executor_type get_executor() const { return ex_; }
  Transport* transport() const { return t_; }

  template <class MB>
  size_t read_some(const MB& buffers, boost::beast::error_code& ec) {
    auto b = firstBuffer(buffers);
    return t_->read({static_cast<char*>(b.data()), b.size()}, ec);
  }
  template <class MB>
  size_t read_some(const MB& buffers) {
    boost::beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& buffers, boost::beast::error_code& ec) {
    std::string data = gather(buffers);
    return t_->write(data, ec);
  }
  template <class CB>
  size_t write_some(const CB& buffers) {
    boost::beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MB, class Handler>
  auto async_read_some(const MB& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, size_t)>(
        [this](auto h, const MB& bufs) {
          auto b = firstBuffer(bufs);
          submit(t_->reader, std::move(h), [t = t_, b](boost::beast::error_code& ec) {
            return t->read({static_cast<char*>(b.data()), b.size()}, ec);
          });
        },
        handler, buffers);
  }
  template <class CB, class Handler>
  auto async_write_some(const CB& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, size_t)>(
        [this](auto h, const CB& bufs) {
          submit(t_->writer, std::move(h), [t = t_, data = gather(bufs)](boost::beast::error_code& ec) {
            return t->write(data, ec);
          });
        },
        handler, buffers);
  }

  friend void beast_close_socket(Stream& s) { s.t_->Close(); }

  // The WebSocket close handshake's last step: closing the stream.
  friend void teardown(boost::beast::role_type, Stream& s, boost::beast::error_code& ec) {
    s.t_->Close();
    ec = {};
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type, Stream& s, Handler&& handler) {
    s.t_->Close();
    auto ex = boost::asio::get_associated_executor(handler, s.ex_);
    boost::asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::beast::error_code{}); });
  }

 private:
  template <class MB>
  static boost::asio::mutable_buffer firstBuffer(const MB& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return b;
    }
    return {};
  }
  template <class CB>
  static std::string gather(const CB& buffers) {
    std::string out;
    out.reserve(boost::asio::buffer_size(buffers));
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      out.append(static_cast<const char*>(b.data()), b.size());
    }
    return out;
  }
  // Runs io on w and hands its result to h on h's executor.
  template <class Handler, class IO>
  void submit(worker& w, Handler h, IO io) {
    auto ex = boost::asio::get_associated_executor(h, ex_);
    auto hp = std::make_shared<Handler>(std::move(h));
    w.submit([hp, ex, io = std::move(io)]() mutable {
      boost::beast::error_code ec;
      size_t n = 0;
      // The worker thread outlives whatever one operation throws: the stream is done then.
      try {
        n = io(ec);
      } catch (...) {
        ec = boost::asio::error::connection_aborted;
        n = 0;
      }
      boost::asio::post(ex, [hp, ec, n]() mutable { std::move(*hp)(ec, n); });
    });
  }

  executor_type ex_;
  Transport* t_;
};

}  // namespace quorvin::agent::beastio
