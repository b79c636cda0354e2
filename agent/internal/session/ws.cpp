// The WebSocket connection to a server's agent endpoint: deriveWSURL, wsDialer and wsConn.
// A wsConn runs Beast's asynchronous WebSocket on an I/O thread of its own, over a netio stream
// read and written by beastio's worker threads; its public calls post work to that thread and
// wait, so one reader, one writer, a pinger and closers may call it at once.
#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "agent/internal/beastio/beastio.h"
#include "agent/internal/session/session_internal.h"
#include "base/log/log.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "protocol/wire/codec.h"
#include "protocol/wire/negotiate.h"

namespace quorvin::agent::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ctxns = base::context;
namespace errors = base::errors;
using base::MutexLock;
using frame::Frame;

namespace {

constexpr size_t kReadLimit = size_t{1} << 20;
constexpr Duration kCloseWait = base::time::Second * 2;  // the agent has 3 s to stop

// Go's path.Clean for an absolute path.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

struct wsTarget {
  beastio::Target t;
  std::string hostHeader;  // host[:port] as written
  std::string resource;    // path and query
};

Result<wsTarget> parseWS(const std::string& ws_url) {
  auto u = base::net::ParseURL(ws_url);
  if (!u) return u.error();
  wsTarget w;
  w.t.tls = u->scheme == "wss";
  w.t.host = u->Hostname();
  w.t.port = u->Port().empty() ? (w.t.tls ? "443" : "80") : u->Port();
  w.hostHeader = u->host;
  w.resource = u->path.empty() ? "/" : u->path;
  if (!u->raw_query.empty()) w.resource += "?" + u->raw_query;
  return w;
}

// One asynchronous operation's outcome, shared with its completion.
struct opResult {
  base::Mutex mu;
  std::condition_variable_any cv;
  bool done GUARDED_BY(mu) = false;
  beast::error_code ec GUARDED_BY(mu);
  beast::flat_buffer buf;            // a read's message
  websocket::close_reason reason;    // the peer's close, for a read ended by it
  void finish(beast::error_code e) {
    MutexLock l(mu);
    ec = e;
    done = true;
    cv.notify_all();
  }
  // Travels with the completion handler: should the handler be destroyed unrun (an exception
  // unwound the I/O thread past it), its waiter learns the connection is gone.
  static std::shared_ptr<void> abandonGuard(const std::shared_ptr<opResult>& op) {
    return std::shared_ptr<void>(nullptr, [op](void*) {
      MutexLock l(op->mu);
      if (op->done) return;
      op->ec = asio::error::connection_aborted;
      op->done = true;
      op->cv.notify_all();
    });
  }
};

class wsConn : public wire::Conn {
 public:
  wsConn(std::unique_ptr<netio::Stream> s, std::string content_type)
      : t_(std::make_unique<beastio::Transport>(std::move(s))),
        ws_(beastio::Stream(ioc_.get_executor(), t_.get())),
        contentType_(std::move(content_type)) {}

  ~wsConn() override {
    t_->Shutdown();
    guard_.reset();
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  Error handshake(const Context& ctx, const wsTarget& w, const std::string& token, const std::string& format,
                  int* status) {
    ws_.set_option(websocket::stream_base::decorator([token, format](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + token);
      req.set(http::field::sec_websocket_protocol, format);
    }));
    ws_.read_message_max(kReadLimit);
    ws_.write_buffer_bytes(64 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      MutexLock l(pongMu_);
      pongs_++;
      pongCv_.notify_all();
    });
    t_->SetSyncContext(ctx);
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, w.hostHeader, w.resource, ec);
    t_->SetSyncContext(Context());
    if (ec) {
      *status = ec == websocket::error::upgrade_declined ? res.result_int() : 0;
      if (Error e = t_->ReadErr()) return e;
      if (Error e = t_->WriteErr()) return e;
      if (*status) return errors::New(fmt::format("websocket: bad handshake (HTTP {})", *status));
      return errors::New("websocket: " + ec.message());
    }
    io_ = std::jthread([this] { run(); });
    return Error();
  }

  Error Close(wire::CloseCode code, std::string_view reason) override {
    if (closing_.exchange(true)) return Error();
    auto op = std::make_shared<opResult>();
    {
      MutexLock l(ctlMu_);
      websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
      asio::post(ioc_, [this, op, cr, g = opResult::abandonGuard(op)] {
        ws_.async_close(cr, [op, g](beast::error_code ec) { op->finish(ec); });
      });
      auto [wctx, cancel] = ctxns::WithTimeout(Context(), kCloseWait);
      MutexLock ol(op->mu);
      (void)wctx.Wait(ol, op->cv, [&]() REQUIRES(op->mu) { return op->done; });
    }
    t_->Close();  // whatever the handshake did, a blocked reader wakes now
    return Error();
  }

  Error Ping(const Context& ctx) override {
    uint64_t before;
    {
      MutexLock l(pongMu_);
      before = pongs_;
    }
    {
      MutexLock l(ctlMu_);
      if (closing_) return errors::New("ping: connection closed");
      auto op = std::make_shared<opResult>();
      asio::post(ioc_, [this, op, g = opResult::abandonGuard(op)] {
        ws_.async_ping({}, [op, g](beast::error_code ec) { op->finish(ec); });
      });
      if (Error e = wait(ctx, *op)) return e;
    }
    MutexLock l(pongMu_);
    return ctx.Wait(l, pongCv_, [&]() REQUIRES(pongMu_) { return pongs_ > before; });
  }

  Result<Frame> ReadFrame(const Context& ctx) override {
    auto op = std::make_shared<opResult>();
    asio::post(ioc_, [this, op, g = opResult::abandonGuard(op)] {
      ws_.async_read(op->buf, [this, op, g](beast::error_code ec, size_t) {
        if (ec == websocket::error::closed) op->reason = ws_.reason();
        op->finish(ec);
      });
    });
    if (Error e = wait(ctx, *op)) return e;
    if (Error e = translateReadErr(*op)) return e;
    auto data = op->buf.cdata();
    auto f = wire::UnmarshalFrame(std::string_view(static_cast<const char*>(data.data()), data.size()), contentType_);
    if (!f) return errors::Wrap(f.error(), "decode frame");
    return f;
  }

  Error WriteFrame(const Context& ctx, const Frame& f) override {
    auto data = wire::MarshalFrame(f, contentType_);
    if (!data) return data.error();
    auto msg = std::make_shared<std::string>(std::move(*data));
    MutexLock l(writeMu_);
    auto op = std::make_shared<opResult>();
    const bool text = contentType_ == wire::kContentTypeJSON;
    asio::post(ioc_, [this, op, msg, text, g = opResult::abandonGuard(op)] {
      ws_.text(text);
      ws_.async_write(asio::buffer(*msg), [op, msg, g](beast::error_code ec, size_t) { op->finish(ec); });
    });
    if (Error e = wait(ctx, *op)) return e;
    MutexLock ol(op->mu);
    if (op->ec) {
      if (Error e = t_->WriteErr()) return errors::Wrap(e, "write");
      return errors::New("write: " + op->ec.message());
    }
    return Error();
  }

 private:
  // The I/O thread. An exception out of a completion ends the connection, not the agent: its
  // operations then fail and the session ends as on any broken connection.
  void run() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        base::log::Printf("websocket: connection dropped: {}", e.what());
      } catch (...) {
        base::log::Printf("websocket: connection dropped");
      }
      t_->Close();
    }
  }

  // Waits for op; when ctx ends first the connection is cut, since Beast cannot abandon one
  // operation and carry on.
  Error wait(const Context& ctx, opResult& op) {
    MutexLock l(op.mu);
    if (Error e = ctx.Wait(l, op.cv, [&]() REQUIRES(op.mu) { return op.done; })) {
      l.Unlock();
      t_->Close();
      return e;
    }
    return Error();
  }

  Error translateReadErr(opResult& op) {
    MutexLock l(op.mu);
    if (!op.ec) return Error();
    if (op.ec == websocket::error::closed) {
      // The peer's reason is its own text: quoted, so that it cannot forge a log line.
      return wire::NewCloseError(op.reason.code, fmt::format("received close frame: status = {} and reason = {}",
                                                              static_cast<int>(op.reason.code),
                                                              base::text::Quote(std::string(op.reason.reason.data(), op.reason.reason.size()))));
    }
    if (Error e = t_->ReadErr(); e && op.ec == asio::error::connection_aborted) return errors::Wrap(e, "read");
    return errors::New("read: " + op.ec.message());
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::unique_ptr<beastio::Transport> t_;
  websocket::stream<beastio::Stream> ws_;
  const std::string contentType_;
  base::Mutex writeMu_;  // one message at a time
  base::Mutex ctlMu_;    // one ping or close at a time
  std::atomic<bool> closing_{false};
  base::Mutex pongMu_;
  std::condition_variable_any pongCv_;
  uint64_t pongs_ GUARDED_BY(pongMu_) = 0;
  std::jthread io_;  // last: joined before the rest goes
};

}  // namespace

Result<std::string> deriveWSURL(const std::string& base_url) {
  auto u = base::net::ParseURL(base_url);
  if (!u) return errors::Wrap(u.error(), "parse server URL");
  std::string scheme;
  if (u->scheme == "http") {
    scheme = "ws";
  } else if (u->scheme == "https") {
    scheme = "wss";
  } else {
    return errors::New("server URL scheme must be http or https, got " + base::text::Quote(u->scheme));
  }
  std::string out = scheme + "://" + u->host + cleanPath(u->path + "/api/v1/agent/ws");
  if (!u->raw_query.empty() || u->force_query) out += "?" + u->raw_query;
  if (!u->fragment.empty()) out += "#" + u->fragment;
  return out;
}

Result<wire::Dialer> wsDialer(const Options& opts) {
  auto url = deriveWSURL(opts.ServerURL);
  if (!url) return url.error();
  auto target = parseWS(*url);
  if (!target) return errors::Wrap(target.error(), "parse server URL");
  target->t.insecure = opts.Insecure;
  target->t.root_ca_pem = opts.rootCAs;
  const std::string contentType(wire::SubprotocolContentType(opts.Format));
  const std::string format = opts.Format;
  wsTarget w = *target;
  return wire::Dialer([w, contentType, format](const Context& ctx,
                                               const std::string& token) -> Result<std::shared_ptr<wire::Conn>> {
    auto s = beastio::Dial(ctx, w.t);
    if (!s) return errors::Wrap(s.error(), "dial");
    auto c = std::make_shared<wsConn>(std::move(*s), contentType);
    int status = 0;
    if (Error e = c->handshake(ctx, w, token, format, &status)) {
      if (status == 401 || status == 403)
        return errors::Make(fmt::format("dial: {} (HTTP {}): {}", ErrCredentialRejected().text(), status, e.text()),
                            {ErrCredentialRejected()});
      return errors::Wrap(e, "dial");
    }
    return std::shared_ptr<wire::Conn>(std::move(c));
  });
}

}  // namespace quorvin::agent::session
