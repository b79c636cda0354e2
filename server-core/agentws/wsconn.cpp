/*
 * Wraps a Beast WebSocket stream, plain or TLS, as the hub's Link. A read decodes one message into
 * a Frame. Data frames, pings and the close request go through one queue that Pump drains one
 * write at a time. All mutable state is touched only on the stream's executor: each public method
 * posts its work there and keeps the connection alive through shared_from_this. A pong seen by the
 * control callback completes every pending ping at once. Closing sends the close frame, and the
 * socket is then cut when that write finishes or when closeWait_ expires, whichever comes first,
 * after which the close waiters run.
 */
#include "server-core/agentws/wsconn.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <utility>
#include <vector>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/thread_annotations.h"
#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"
#include "server-core/agentws/hub.h"
#include "server-core/agentws/link_internal.h"

namespace quorvin::servercore::agentws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using protocol::wire::CloseCode;

namespace {

// A close frame's reason is at most 123 bytes.
constexpr size_t kMaxCloseReason = 123;

// Used for every read failure other than a close frame from the peer, so callers can see which
// side of the link failed.
Error ReadError(const beast::error_code& ec) { return base::errors::New("agentws: read: " + ec.message()); }

// Everything of the connection happens on its strand: the stream's operations, the queue of
// outgoing messages, the ping and close waiters and the callbacks to the hub.
template <class Stream>
class WsConn final : public Link, public std::enable_shared_from_this<WsConn<Stream>> {
 public:
  // closeTimer_ is built on ex_, which is taken from ws_; the member declaration order (ws_, ex_,
  // then later closeTimer_) makes both exist before the timer uses them.
  WsConn(Stream s, std::string content_type, std::chrono::nanoseconds close_wait, std::string peer)
      : ws_(std::move(s)), ex_(ws_.get_executor()), contentType_(std::move(content_type)),
        closeWait_(close_wait), peer_(std::move(peer)), closeTimer_(ex_) {
    // Beast runs this callback inside an in-flight read, so pongs are noticed only while ReadAsync
    // has a read pending. Any pong, whatever its payload, resolves all waiting pings; pings and
    // close frames from the peer are ignored here.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      FinishPings(Error());
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }
  net::any_io_executor executor() { return ex_; }
  const std::string& Peer() const override { return peer_; }

  // Each call reads exactly one message into a fresh buffer owned by the handler through
  // shared_ptr. The caller must not start another read before done runs, since a Beast stream
  // allows one read at a time.
  void ReadAsync(std::function<void(Result<Frame>)> done) override {
    net::post(ex_, [self = this->shared_from_this(), done = std::move(done)]() mutable {
      auto buf = std::make_shared<beast::flat_buffer>();
      self->ws_.async_read(*buf, [self, buf, done = std::move(done)](beast::error_code ec, size_t) {
        if (ec) {
          // Any read error marks the link broken, so later pings fail at once. A close frame from
          // the peer becomes a close error carrying the peer's code and reason, which lets the hub
          // tell a clean close from a transport failure.
          self->broken_ = true;
          if (ec == websocket::error::closed) {
            websocket::close_reason why = self->ws_.reason();
            return done(protocol::wire::NewCloseError(why.code, std::string(why.reason.c_str())));
          }
          return done(ReadError(ec));
        }
        // The content type fixed at accept time selects the decoder. A decode failure is wrapped
        // so errors::Is matches ErrMalformedFrame while the codec's error stays attached as a
        // cause.
        Result<Frame> f = protocol::wire::UnmarshalFrame(beast::buffers_to_string(buf->data()), self->contentType_);
        if (!f) {
          return done(base::errors::Make("agentws: malformed frame: " + f.error().text(),
                                         {ErrMalformedFrame(), f.error()}));
        }
        done(std::move(f));
      });
    });
  }

  // Marshalling runs on the caller's thread before anything is posted, so an encoding error
  // reaches done directly without touching the strand.
  void WriteAsync(Frame frame, std::function<void(Error)> done) override {
    Result<std::string> bytes = protocol::wire::MarshalFrame(frame, contentType_);
    if (!bytes) return done(bytes.error());
    auto op = std::make_shared<Op>();
    op->kind = Op::kData;
    op->data = std::move(*bytes);
    // JSON content goes out as text frames; every other content type goes out as binary frames.
    op->text = contentType_ == protocol::wire::kContentTypeJSON;
    // Adapts done to the raw Beast error code that Complete passes; a null code becomes an empty
    // Error.
    op->done = [done = std::move(done)](beast::error_code ec) {
      done(ec ? base::errors::New("agentws: write: " + ec.message()) : Error());
    };
    Submit(std::move(op));
  }

  void PingAsync(std::function<void(Error)> done) override {
    net::post(ex_, [self = this->shared_from_this(), done = std::move(done)]() mutable {
      // Once the link is broken or the close frame has been sent, a ping fails immediately instead
      // of queueing.
      if (self->broken_ || self->closeSent_) return done(base::errors::New("agentws: ping: connection closed"));
      // The waiter is parked until a pong arrives, the ping write fails, or CloseOver runs; a
      // successful ping write alone does not complete it.
      self->pings_.push_back(std::move(done));
      auto op = std::make_shared<Op>();
      op->kind = Op::kPing;
      op->done = [self](beast::error_code ec) {
        if (ec) self->FinishPings(base::errors::New("agentws: ping: " + ec.message()));
      };
      self->Queue(std::move(op));
    });
  }

  void CloseAsync(CloseCode code, std::string reason, std::function<void()> done) override {
    net::post(ex_, [self = this->shared_from_this(), code, reason = std::move(reason), done = std::move(done)]() mutable {
      // Repeated calls are allowed. After CloseOver, done runs at once. While a close is in
      // progress, later calls only add done to closeWaiters_, and their code and reason are
      // dropped.
      if (self->closeOver_) {
        if (done) done();
        return;
      }
      if (done) self->closeWaiters_.push_back(std::move(done));
      if (self->closing_) return;
      self->closing_ = true;
      auto op = std::make_shared<Op>();
      op->kind = Op::kClose;
      op->code = code;
      // Keeps at most 123 bytes of the reason; for example, a 200-byte reason keeps its first 123
      // bytes.
      op->data = reason.substr(0, std::min(reason.size(), kMaxCloseReason));
      // The close op's completion ends the connection whether or not the write succeeded.
      op->done = [self](beast::error_code) { self->CloseOver(); };
      self->Queue(std::move(op));
      // Bounds how long the closing handshake may take before the socket is cut anyway.
      self->closeTimer_.expires_after(self->closeWait_);
      self->closeTimer_.async_wait([self](beast::error_code ec) {
        // A cancelled wait, as when CloseOver already ran and cancelled the timer, does nothing;
        // only a real expiry forces CloseOver.
        if (!ec) self->CloseOver();
      });
    });
  }

 private:
  // One unit of outgoing work. data holds the payload for kData and the truncated reason for
  // kClose. done is invoked at most once, by Complete.
  struct Op {
    enum Kind { kData, kPing, kClose } kind = kData;
    std::string data;  // the message, or the close reason
    bool text = false;
    CloseCode code = 0;
    std::function<void(beast::error_code)> done;
  };

  // Moves onto the strand from any thread; WriteAsync needs it because it marshals off the strand.
  void Submit(std::shared_ptr<Op> op) {
    net::post(ex_, [self = this->shared_from_this(), op = std::move(op)]() mutable { self->Queue(std::move(op)); });
  }

  // On the strand.
  void Queue(std::shared_ptr<Op> op) {
    // After the close frame is sent nothing else may be written, so late ops fail with
    // not_connected instead of waiting in the queue.
    if (closeSent_) return Complete(*op, net::error::not_connected);
    queue_.push_back(std::move(op));
    Pump();
  }

  void Pump() {
    // writing_ keeps a single Beast write outstanding. Each completion clears it and calls Pump
    // again, so the queue drains in FIFO order.
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    std::shared_ptr<Op> op = queue_.front();
    queue_.pop_front();
    auto done = [self = this->shared_from_this(), op](beast::error_code ec, size_t = 0) {
      self->writing_ = false;
      // Ops queued behind the close frame can never be sent, so they fail with not_connected
      // before the close op's own completion triggers CloseOver.
      if (op->kind == Op::kClose) {
        self->closeSent_ = true;
        for (auto& rest : self->queue_) self->Complete(*rest, net::error::not_connected);
        self->queue_.clear();
      }
      self->Complete(*op, ec);
      self->Pump();
    };
    switch (op->kind) {
      case Op::kData:
        // The frame type is a stream-wide setting, so it is set right before each data write.
        ws_.text(op->text);
        ws_.async_write(net::buffer(op->data), done);
        break;
      case Op::kPing:
        // Pings carry an empty payload. The adapter calls done without a byte count, which falls
        // back to the defaulted second parameter.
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

  // Any error code marks the link broken. exchange clears done before calling it, so a second
  // Complete on the same op does nothing.
  void Complete(Op& op, beast::error_code ec) {
    if (ec) broken_ = true;
    if (op.done) std::exchange(op.done, nullptr)(ec);
  }

  void FinishPings(const Error& err) {
    std::vector<std::function<void(Error)>> waiting;
    // Swapping the list out before calling lets callbacks add new waiters without disturbing the
    // loop.
    waiting.swap(pings_);
    for (auto& w : waiting) w(err);
  }

  // The closing handshake ended or timed out: the TCP connection ends, whatever state it is in.
  void CloseOver() {
    // Both the close write's completion and the timer can reach this, so the second call returns
    // early.
    if (closeOver_) return;
    closeOver_ = true;
    closeTimer_.cancel();
    broken_ = true;
    beast::error_code ignored;
    // Shuts down the TCP socket beneath any TLS and WebSocket layers, ignoring errors because the
    // connection is torn down regardless.
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) {
      sock.shutdown(net::socket_base::shutdown_both, ignored);
      sock.close(ignored);
    }
    FinishPings(base::errors::New("agentws: ping: connection closed"));
    std::vector<std::function<void()>> waiting;
    waiting.swap(closeWaiters_);
    for (auto& w : waiting) w();
  }

  websocket::stream<Stream> ws_;
  net::any_io_executor ex_;
  std::string contentType_;
  std::chrono::nanoseconds closeWait_;  // then the close cuts the connection
  std::string peer_;

  // On the strand only.
  net::steady_timer closeTimer_;
  std::deque<std::shared_ptr<Op>> queue_;
  std::vector<std::function<void(Error)>> pings_;
  std::vector<std::function<void()>> closeWaiters_;
  // writing_ means a Beast write is in flight; closeSent_ means the close frame's write completed;
  // broken_ means a read or write failed or the close ended; closing_ means CloseAsync queued the
  // close; closeOver_ means CloseOver ran.
  bool writing_ = false;
  bool closeSent_ = false;
  bool broken_ = false;
  bool closing_ = false;
  bool closeOver_ = false;
};

// Builds the connection and runs the server handshake on its executor, while the calling thread
// blocks on the future. The handshake therefore needs another thread to run that executor.
template <class Stream>
Result<std::shared_ptr<Link>> Accept(Stream stream, httpserver::Upgraded& up, const std::string& subprotocol,
                                     std::string content_type, size_t max_message,
                                     std::chrono::nanoseconds limit, std::string peer) {
  auto conn = std::make_shared<WsConn<Stream>>(std::move(stream), std::move(content_type), limit, std::move(peer));
  std::promise<beast::error_code> p;
  // The lambda captures locals by reference; they stay alive because the function waits on p
  // before returning.
  net::post(conn->executor(), [&, limit] {
    auto& ws = conn->ws();
    websocket::stream_base::timeout t{};
    // The same limit also becomes the connection's closeWait_, so it bounds both the opening and
    // the closing handshake. Beast's idle timeout and keep-alive pings are off; pings are sent
    // only through PingAsync.
    t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
      // An empty subprotocol sends no Sec-WebSocket-Protocol header.
      if (!subprotocol.empty()) res.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    // A message larger than max_message makes the pending read in ReadAsync fail.
    ws.read_message_max(max_message);
    ws.async_accept(up.Req, [&p](beast::error_code ec) { p.set_value(ec); });
  });
  beast::error_code ec = p.get_future().get();
  if (ec) return base::errors::New("agentws: websocket accept: " + ec.message());
  return std::shared_ptr<Link>(conn);
}

}  // namespace

Result<std::shared_ptr<Link>> AcceptWebSocket(std::unique_ptr<httpserver::Upgraded> up, std::string subprotocol,
                                              std::string content_type, size_t max_message,
                                              std::chrono::nanoseconds limit, std::string peer) {
  // Any stream that is not plain is taken as TLS.
  if (auto* plain = std::get_if<httpserver::PlainStream>(&up->Stream))
    return Accept(std::move(*plain), *up, subprotocol, std::move(content_type), max_message, limit, std::move(peer));
  return Accept(std::move(std::get<httpserver::TLSStream>(up->Stream)), *up, subprotocol,
                std::move(content_type), max_message, limit, std::move(peer));
}

}  // namespace quorvin::servercore::agentws
