#include "server-core/agentws/wsconn.h"

#include <condition_variable>
#include <deque>
#include <future>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/thread_annotations.h"
#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"
#include "server-core/agentws/hub.h"

namespace quorvin::servercore::agentws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using protocol::wire::CloseCode;

namespace {

// A close frame's reason is at most 123 bytes.
constexpr size_t kMaxCloseReason = 123;

Error ReadError(const beast::error_code& ec) { return base::errors::New("agentws: read: " + ec.message()); }

template <class Stream>
class WsConn final : public protocol::wire::Conn, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  WsConn(Stream s, std::string content_type, std::chrono::nanoseconds close_wait)
      : ws_(std::move(s)), ex_(ws_.get_executor()), contentType_(std::move(content_type)),
        closeWait_(close_wait) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      base::MutexLock lock(mu_);
      ++pongs_;
      cv_.notify_all();
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }
  net::any_io_executor executor() { return ex_; }

  Error Close(CloseCode code, std::string_view reason) override {
    {
      base::MutexLock lock(mu_);
      if (closeRequested_) return Error();
      closeRequested_ = true;
    }
    auto op = std::make_shared<Op>();
    op->kind = Op::kClose;
    op->code = code;
    op->data = std::string(reason.substr(0, kMaxCloseReason));
    Submit(op);
    bool done;
    {
      base::MutexLock lock(mu_);
      done = cv_.wait_for(lock, closeWait_, [&]() NO_THREAD_SAFETY_ANALYSIS { return op->done; });
    }
    Cut();
    if (!done) return base::errors::New("agentws: close: closing handshake timed out");
    if (op->ec && op->ec != websocket::error::closed)
      return base::errors::New("agentws: close: " + op->ec.message());
    return Error();
  }

  Error Ping(const Context& ctx) override {
    uint64_t before;
    {
      base::MutexLock lock(mu_);
      if (broken_) return base::errors::New("agentws: ping: connection closed");
      before = pongs_;
    }
    auto op = std::make_shared<Op>();
    op->kind = Op::kPing;
    Submit(op);
    base::MutexLock lock(mu_);
    Error err = ctx.Wait(lock, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS {
      return pongs_ > before || broken_ || (op->done && op->ec);
    });
    if (pongs_ > before) return Error();
    if (err) return err;
    return base::errors::New("agentws: ping: " + (op->ec ? op->ec.message() : std::string("connection closed")));
  }

  Result<Frame> ReadFrame(const Context& ctx) override {
    std::shared_ptr<ReadSlot> slot;
    bool start = false;
    {
      base::MutexLock lock(mu_);
      if (!reading_) {
        reading_ = std::make_shared<ReadSlot>();
        start = true;
      }
      slot = reading_;
    }
    if (start) {
      // A read that outlives ctx stays in flight; the next ReadFrame takes its result, so the
      // stream never sees a read cancelled half-way.
      net::post(ex_, [self = this->shared_from_this(), slot] {
        self->ws_.async_read(slot->buf, [self, slot](beast::error_code ec, size_t) {
          websocket::close_reason why;
          if (ec == websocket::error::closed) why = self->ws_.reason();
          bool text = self->ws_.got_text();
          base::MutexLock lock(self->mu_);
          slot->ec = ec;
          slot->reason = why;
          slot->text = text;
          slot->done = true;
          if (ec) self->broken_ = true;
          self->cv_.notify_all();
        });
      });
    }
    {
      base::MutexLock lock(mu_);
      if (Error err = ctx.Wait(lock, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return slot->done; }))
        return err;
      reading_.reset();
    }
    if (slot->ec == websocket::error::closed)
      return protocol::wire::NewCloseError(slot->reason.code, std::string(slot->reason.reason.c_str()));
    if (slot->ec) return ReadError(slot->ec);
    std::string data = beast::buffers_to_string(slot->buf.data());
    Result<Frame> f = protocol::wire::UnmarshalFrame(data, contentType_);
    if (!f) {
      return base::errors::Make("agentws: malformed frame: " + f.error().text(),
                                {ErrMalformedFrame(), f.error()});
    }
    return f;
  }

  Error WriteFrame(const Context& ctx, const Frame& frame) override {
    Result<std::string> bytes = protocol::wire::MarshalFrame(frame, contentType_);
    if (!bytes) return bytes.error();
    auto op = std::make_shared<Op>();
    op->kind = Op::kData;
    op->data = std::move(*bytes);
    op->text = contentType_ == protocol::wire::kContentTypeJSON;
    Submit(op);
    base::MutexLock lock(mu_);
    if (Error err = ctx.Wait(lock, cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return op->done; }))
      return err;
    if (op->ec) return base::errors::New("agentws: write: " + op->ec.message());
    return Error();
  }

 private:
  struct Op {
    enum Kind { kData, kPing, kClose } kind = kData;
    std::string data;  // the message, or the close reason
    bool text = false;
    CloseCode code = 0;
    bool done = false;  // guarded by the connection's mu_
    beast::error_code ec;
  };
  struct ReadSlot {
    beast::flat_buffer buf;  // written on the strand before done is set
    bool done = false;
    beast::error_code ec;
    websocket::close_reason reason;
    bool text = false;
  };

  // Queues op for the writer; on the strand from here on.
  void Submit(std::shared_ptr<Op> op) {
    net::post(ex_, [self = this->shared_from_this(), op = std::move(op)] {
      if (self->closeSent_) return self->Complete(*op, net::error::not_connected);
      self->queue_.push_back(op);
      self->Pump();
    });
  }

  void Pump() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    std::shared_ptr<Op> op = queue_.front();
    queue_.pop_front();
    auto done = [self = this->shared_from_this(), op](beast::error_code ec, size_t = 0) {
      self->writing_ = false;
      self->Complete(*op, ec);
      if (op->kind == Op::kClose) {
        self->closeSent_ = true;
        for (auto& rest : self->queue_) self->Complete(*rest, net::error::not_connected);
        self->queue_.clear();
      }
      self->Pump();
    };
    switch (op->kind) {
      case Op::kData:
        ws_.text(op->text);
        ws_.async_write(net::buffer(op->data), done);
        break;
      case Op::kPing:
        ws_.async_ping({}, [done](beast::error_code ec) { done(ec); });
        break;
      case Op::kClose:
      {
        websocket::close_reason why;
        why.code = static_cast<std::uint16_t>(op->code);
        why.reason = op->data;
        ws_.async_close(why, [done](beast::error_code ec) { done(ec); });
      }
        break;
    }
  }

  void Complete(Op& op, beast::error_code ec) {
    base::MutexLock lock(mu_);
    op.done = true;
    op.ec = ec;
    if (ec) broken_ = true;
    cv_.notify_all();
  }

  // Ends the TCP connection, whatever state the closing handshake reached.
  void Cut() {
    net::post(ex_, [self = this->shared_from_this()] {
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      if (!sock.is_open()) return;
      sock.shutdown(net::socket_base::shutdown_both, ignored);
      sock.close(ignored);
    });
    base::MutexLock lock(mu_);
    broken_ = true;
    cv_.notify_all();
  }

  websocket::stream<Stream> ws_;
  net::any_io_executor ex_;
  std::string contentType_;
  std::chrono::nanoseconds closeWait_;  // then Close cuts the connection

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::shared_ptr<ReadSlot> reading_ GUARDED_BY(mu_);
  uint64_t pongs_ GUARDED_BY(mu_) = 0;
  bool broken_ GUARDED_BY(mu_) = false;
  bool closeRequested_ GUARDED_BY(mu_) = false;

  // On the strand only.
  std::deque<std::shared_ptr<Op>> queue_;
  bool writing_ = false;
  bool closeSent_ = false;
};

template <class Stream>
Result<std::shared_ptr<protocol::wire::Conn>> Accept(Stream stream, httpserver::Upgraded& up,
                                                     const std::string& subprotocol,
                                                     std::string content_type, size_t max_message,
                                                     std::chrono::nanoseconds limit) {
  auto conn = std::make_shared<WsConn<Stream>>(std::move(stream), std::move(content_type), limit);
  std::promise<beast::error_code> p;
  net::post(conn->executor(), [&, limit] {
    auto& ws = conn->ws();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    ws.read_message_max(max_message);
    ws.async_accept(up.Req, [&p](beast::error_code ec) { p.set_value(ec); });
  });
  beast::error_code ec = p.get_future().get();
  if (ec) return base::errors::New("agentws: websocket accept: " + ec.message());
  return std::shared_ptr<protocol::wire::Conn>(conn);
}

}  // namespace

Result<std::shared_ptr<protocol::wire::Conn>> AcceptWebSocket(std::unique_ptr<httpserver::Upgraded> up,
                                                              std::string subprotocol,
                                                              std::string content_type, size_t max_message,
                                                              std::chrono::nanoseconds limit) {
  if (auto* plain = std::get_if<httpserver::PlainStream>(&up->Stream))
    return Accept(std::move(*plain), *up, subprotocol, std::move(content_type), max_message, limit);
  return Accept(std::move(std::get<httpserver::TLSStream>(up->Stream)), *up, subprotocol,
                std::move(content_type), max_message, limit);
}

}  // namespace quorvin::servercore::agentws
