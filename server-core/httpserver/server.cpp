// The listener: an acceptor and one Conn per connection on the I/O threads; handlers on the
// worker pool. A Conn touches its stream only on its strand; a handler's writes are posted there
// and the handler's thread waits for them. The one exception is a whole reply on a plain
// connection: the worker that made it sends it on the socket itself when the socket takes all of
// it at once, and the strand carries on when the client's next request (or its leaving) wakes
// it, so a request costs one hand-off between threads and not two; a reply whose connection has
// the next request already read goes through the strand, which parses it at once. Nothing a
// client sends, and no exception of a connection's own, may end an I/O thread: the thread drops
// that connection and runs on.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <limits>
#include <map>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "server-core/httpserver/budget.h"
#include "server-core/httpserver/hangup.h"
#include "server-core/httpserver/httpserver.h"
#include "server-core/httpserver/upgrade.h"
#include "server-core/httpserver/workers.h"

namespace quorvin::servercore::httpserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", v6.to_v4().to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

bool Bodyless(int status, bool head) {
  return head || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The peer of the connection an I/O thread gave up while unwinding an exception.
thread_local std::string dropped_peer;

int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

void NoteDroppedPeer(std::string_view peer) { dropped_peer = std::string(peer); }

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur;
}

// A whole reply: its header as bytes and its body (kept apart, so that the body is not copied).
struct Reply {
  std::string head;
  std::string body;

  size_t Size() const { return head.size() + body.size(); }
  // The bytes from offset on, as the non-empty buffers among From's: a write over TLS that
  // meets an empty buffer first writes nothing and takes that for the end, so a reply larger
  // than one TLS record would stop after its header.
  std::vector<net::const_buffer> Rest(size_t offset) const {
    std::vector<net::const_buffer> out;
    for (auto b : From(offset))
      if (b.size() > 0) out.push_back(b);
    return out;
  }
  // The bytes from offset on.
  std::array<net::const_buffer, 2> From(size_t offset) const {
    size_t h = std::min(offset, head.size());
    size_t b = std::min(offset - h, body.size());
    return {net::const_buffer(head.data() + h, head.size() - h), net::const_buffer(body.data() + b, body.size() - b)};
  }
};

// What the server offers its connections.
struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;   // an idle keep-alive connection ends (posted to its strand)
  virtual void ForceClose() = 0;    // the connection ends now (posted to its strand)

  // Set on the connection's strand, read by the acceptor choosing whom to close: whether the
  // connection waits for its client (a header or body to come), and since when.
  std::atomic<bool> waiting{false};
  std::atomic<int64_t> waiting_since{0};
  std::atomic<bool> evicted{false};  // chosen to make room; guarded by Impl::mu
};

struct Server::Impl {
  Options opts;
  Handler handler;
  std::unique_ptr<net::ssl::context> ssl;  // before ioc: TLS streams die with ioc
  std::unique_ptr<detail::BodyBudget> budget;  // before ioc: connections give back room as they die
  // Set once the I/O threads are gone; before ioc, so that connections destroyed with it see it.
  std::atomic<bool> io_ended{false};
  net::io_context ioc;
  // After ioc, which it waits on; the connections that die with ioc no longer touch it.
  std::unique_ptr<detail::HangupWatch> hangups;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{net::make_strand(ioc)};  // on a strand: Stop closes it from outside
  net::steady_timer accept_retry{acceptor.get_executor()};
  size_t max_conns = 0;
  std::string addr;
  std::vector<std::thread> io_threads;
  std::unique_ptr<detail::Workers> workers;  // made by Start, with the configured bound
  // Ended when Stop gives up waiting: every request's context derives from it.
  base::context::CancelGuard base = base::context::WithCancel(Context::Background());

  base::Mutex mu;
  std::condition_variable_any cv;
  std::map<ConnBase*, std::weak_ptr<ConnBase>> conns GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  std::atomic<bool> stopping{false};

  void Accept();
  template <class Stream>
  void Serve(Stream stream);
  void Serve(tcp::socket sock);
  void RunIO();
  // Closes the connection that has waited longest for its client. When over is set, only while
  // more than max_conns connections remain open. False when there was none to close.
  bool EvictOldestWaiting(bool over);

  void Register(ConnBase* c, std::weak_ptr<ConnBase> w) {
    base::MutexLock lock(mu);
    conns.emplace(c, std::move(w));
  }
  void Unregister(ConnBase* c) {
    base::MutexLock lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<ConnBase>> Conns() {
    base::MutexLock lock(mu);
    std::vector<std::shared_ptr<ConnBase>> out;
    for (auto& [p, w] : conns)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }
};

namespace {

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(Server::Impl* srv, Stream stream, bool tls)
      : srv_(srv), stream_(std::move(stream)), tls_(tls), buf_(srv->opts.MaxHeaderBytes) {}

  // Normally a Conn ends closed (or handed over). One that is destroyed otherwise was dropped
  // by an exception unwinding its I/O thread: the thread's log line names its peer.
  ~Conn() override {
    if (srv_->io_ended.load()) return;
    GiveBackRoom();
    if (state_ == State::kClosed || state_ == State::kUpgraded) return;
    dropped_peer = remote_;
    srv_->Unregister(this);
  }

  // Starts on the connection's own strand: a request already waiting in the socket is read
  // there, never on the acceptor's thread while the strand runs the same stream.
  void Begin() {
    net::post(executor_, [self = this->shared_from_this()] { self->Start(); });
  }

  void Start() {
    auto& sock = beast::get_lowest_layer(*stream_).socket();
    beast::error_code ec;
    auto remote = sock.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(remote);
    auto local = sock.local_endpoint(ec);
    if (!ec) local_ = EndpointText(local);
    Waiting(true);
    if constexpr (std::is_same_v<Stream, PlainStream>) {
      base::MutexLock lock(hand_mu_);
      fd_ = sock.native_handle();
      fd_open_ = true;
    }
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      Lowest().expires_after(HeaderTimeout());
      stream_->async_handshake(net::ssl::stream_base::server,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (ec) return self->Close();
                                 self->ReadRequest();
                               });
    } else {
      ReadRequest();
    }
  }

  void CloseIfIdle() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->state_ == State::kIdle || (self->state_ == State::kBusy && self->RepliedDirectly())) self->Close();
    });
  }
  void ForceClose() override {
    net::post(executor_, [self = this->shared_from_this()] {
      if (self->state_ == State::kUpgraded || self->state_ == State::kClosed) return;
      // One waiting for the budget has no operation that the closed socket would end.
      if (self->room_ticket_ != 0) return self->Close();
      self->CloseSocket();
    });
  }

  // --- called from the handler's thread, each waits for its strand operation ---

  // Runs start(done) on the strand and waits until done(ec) is called.
  // A write that the client does not take within WriteTimeout fails (and ends the connection).
  template <class Start>
  beast::error_code OnStrand(Start start) {
    std::promise<beast::error_code> p;
    auto fut = p.get_future();
    net::post(Executor(), [&p, &start, self = this->shared_from_this()] {
      if (!self->stream_) return p.set_value(net::error::not_connected);
      self->Lowest().expires_after(self->WriteTimeout());
      start([&p, self](beast::error_code ec) {
        if (self->stream_) self->Lowest().expires_never();
        p.set_value(ec);
      });
    });
    return fut.get();
  }

  beast::error_code SendHeader(http::response_serializer<http::empty_body>& sr) {
    return OnStrand([&](auto done) {
      http::async_write_header(*stream_, sr, [done](beast::error_code ec, size_t) { done(ec); });
    });
  }
  beast::error_code SendRaw(std::string_view data, bool chunked) {
    return OnStrand([&](auto done) {
      auto cb = [done](beast::error_code ec, size_t) { done(ec); };
      if (chunked) {
        net::async_write(*stream_, http::make_chunk(net::buffer(data.data(), data.size())), cb);
      } else {
        net::async_write(*stream_, net::buffer(data.data(), data.size()), cb);
      }
    });
  }
  beast::error_code SendLastChunk() {
    return OnStrand([&](auto done) {
      net::async_write(*stream_, http::make_chunk_last(),
                       [done](beast::error_code ec, size_t) { done(ec); });
    });
  }

  // The handler's remaining work is long (a stream, a taken-over connection): its thread no
  // longer counts against the worker bound.
  void LeaveWorkerBound() { srv_->workers->LeaveBound(); }

  // The whole reply of a handler that returned. The worker sends it on the socket itself when
  // the connection is plain, stays open, and its socket takes the whole reply at once; the
  // strand then carries on when the client's next request or its leaving wakes the watch (or
  // when the client keeps it waiting past HeaderTimeout). Otherwise what is left is written on
  // the strand while the worker goes on to other requests, so a client that does not read holds
  // its connection, not a thread.
  void Send(std::shared_ptr<Reply> reply, bool keep_alive) {
    size_t sent = 0;
    if (keep_alive && SendDirect(*reply, sent)) return;
    net::post(Executor(), [self = this->shared_from_this(), reply = std::move(reply), sent, keep_alive] {
      if (!self->stream_ || self->state_ == State::kClosed) return self->AfterHandler(false);
      self->Lowest().expires_after(self->WriteTimeout());
      net::async_write(*self->stream_, reply->Rest(sent), [self, reply, keep_alive](beast::error_code ec, size_t) {
        if (self->stream_) self->Lowest().expires_never();
        self->AfterHandler(!ec && keep_alive);
      });
    });
  }

  std::unique_ptr<Upgraded> TakeOver() {
    std::unique_ptr<Upgraded> out;
    beast::error_code ec = OnStrand([&](auto done) {
      {
        base::MutexLock lock(hand_mu_);
        fd_open_ = false;
        watching_ = false;
      }
      state_ = State::kUpgraded;
      ++watch_gen_;
      beast::error_code ignored;
      Lowest().socket().cancel(ignored);
      Lowest().expires_never();
      out = std::make_unique<Upgraded>(std::variant<PlainStream, TLSStream>(std::move(*stream_)),
                                       std::move(req_), std::move(buf_));
      stream_.reset();
      done({});
    });
    if (ec) return nullptr;
    return out;
  }

  void EndRequestScope() {
    if (cancel_) cancel_();
  }

  // After the handler returned: the next request, or the end.
  void HandlerDone(bool keep_alive) {
    net::post(Executor(), [self = this->shared_from_this(), keep_alive] { self->AfterHandler(keep_alive); });
  }

  const std::string& Remote() const { return remote_; }

 private:
  // kIdle waits for a request's header, kBody for its body; kBusy has a handler or a reply.
  enum class State { kIdle, kBody, kBusy, kUpgraded, kClosed };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(*stream_); }
  net::any_io_executor Executor() { return executor_; }
  std::chrono::nanoseconds HeaderTimeout() const {
    return std::chrono::nanoseconds(srv_->opts.HeaderTimeout.count());
  }

  // From the worker: sends the whole reply on the socket without waiting. True when all of it
  // went and the watch will carry the connection on; otherwise sent tells how much went.
  bool SendDirect(const Reply& reply, size_t& sent) {
    if constexpr (!std::is_same_v<Stream, PlainStream>) {
      return false;
    } else {
      base::MutexLock lock(hand_mu_);
      // Without the watch nothing would wake the strand; a closed socket's number may be reused.
      // While the server stops, replies go through the strand, which closes the connection
      // after them (or has cut it off already).
      // A next request already in the buffer would wait for the socket to wake the strand, and
      // it may never: the strand sends this reply and reads that request at once.
      if (!watching_ || !fd_open_ || buffered_next_ || srv_->stopping.load()) return false;
      while (sent < reply.Size()) {
        std::array<net::const_buffer, 2> bufs = reply.From(sent);
        iovec iov[2] = {{const_cast<void*>(bufs[0].data()), bufs[0].size()},
                        {const_cast<void*>(bufs[1].data()), bufs[1].size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
      }
      replied_ = true;
      Waiting(true);
      // The wait for the client's next request starts now.
      idle_timer_.expires_after(HeaderTimeout());
      idle_timer_.async_wait(net::bind_executor(
          executor_, [self = this->shared_from_this(), seq = ++reply_seq_](beast::error_code ec) {
            if (ec) return;
            {
              base::MutexLock lock(self->hand_mu_);
              if (!self->replied_ || self->reply_seq_ != seq) return;
            }
            self->Close();
          }));
      return true;
    }
  }

  // On the strand: ends the watch; true when the worker had sent the whole reply (the strand
  // then carries the connection on).
  bool EndWatch() {
    base::MutexLock lock(hand_mu_);
    watching_ = false;
    bool replied = std::exchange(replied_, false);
    if (replied) idle_timer_.cancel();
    return replied;
  }

  // On the strand: whether the reply went out from the worker and the connection waits for its
  // client's next request.
  bool RepliedDirectly() {
    base::MutexLock lock(hand_mu_);
    return replied_;
  }

  // On the strand, once the reply is out.
  void AfterHandler(bool keep_alive) {
    ctx_guard_.reset();
    if (state_ == State::kUpgraded) {
      srv_->Unregister(this);
      return;
    }
    ++watch_gen_;
    if (!stream_ || state_ == State::kClosed) return Close();
    beast::error_code ignored;
    Lowest().socket().cancel(ignored);
    if (keep_alive && !srv_->stopping.load()) return ReadRequest();
    Close();
  }

  std::chrono::nanoseconds BodyTimeout() const {
    return std::chrono::nanoseconds(srv_->opts.BodyTimeout.count());
  }
  std::chrono::nanoseconds WriteTimeout() const {
    return std::chrono::nanoseconds(srv_->opts.WriteTimeout.count());
  }

  // Marks whether the connection now waits for its client; the longest waiting go first when
  // the server runs short of connections.
  void Waiting(bool w) {
    if (w && !waiting.load()) waiting_since.store(SteadyNow());
    waiting.store(w);
  }

  void ReadRequest() {
    state_ = State::kIdle;
    Waiting(true);
    if (srv_->stopping.load()) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.MaxHeaderBytes));
    parser_->body_limit(srv_->opts.MaxBodyBytes);
    // What a previous request left of the buffer's room goes back.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    Lowest().expires_after(HeaderTimeout());
    http::async_read_header(*stream_, buf_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  // A header larger than the limit shows as header_limit, or as a full buffer when it is a
  // chunked body's trailer.
  static bool HeaderTooLarge(beast::error_code ec) {
    return ec == http::error::header_limit || ec == http::error::buffer_overflow;
  }

  void OnHeader(beast::error_code ec) {
    if (HeaderTooLarge(ec)) return Reject(431, "request header too large\n");
    if (ec == http::error::body_limit) return Reject(413, "request body too large\n");
    if (ec) {
      // A malformed request line or header from a client that is still there gets an answer.
      if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return Reject(400, "bad request\n");
      return Close();
    }
    Lowest().expires_never();
    auto& h = parser_->get();
    // HTTP/1.1 names exactly one host.
    size_t hosts = h.count(http::field::host);
    if ((h.version() >= 11 && hosts == 0) || hosts > 1) return Reject(400, "bad request: missing or repeated Host\n");

    req_head_ = std::make_shared<Request>();
    Request& req = *req_head_;
    req.Method = std::string(h.method_string());
    req.Target = std::string(h.target());
    std::string_view target = req.Target;
    size_t q = target.find('?');
    req.RawPath = std::string(target.substr(0, q));
    req.RawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    req.Path = Unescape(req.RawPath, false);
    req.ProtoMinor = h.version() % 10;
    for (const auto& f : h) req.Header.Add(f.name_string(), f.value());
    req.Host = std::string(h[http::field::host]);
    req.RemoteAddr = remote_;
    req.LocalAddr = local_;
    req.TLS = tls_;

    // The body's limit is the request's own, known before any of the body is read.
    size_t limit = srv_->opts.MaxBodyBytes;
    if (srv_->opts.BodyLimit) limit = std::min(limit, srv_->opts.BodyLimit(req));
    body_length_.reset();
    if (auto len = parser_->content_length()) {
      if (*len > limit) return Reject(413, "request body too large\n");
      body_length_ = *len;
    }
    parser_->body_limit(limit);
    body_limit_ = limit;
    room_granted_ = false;
    too_slow_ = false;
    body_start_ = 0;
    body_read_ = 0;
    expect_continue_ = beast::iequals(h[http::field::expect], "100-continue") && !parser_->is_done();
    ReadBody();
  }

  // The body comes in large pieces, as the socket has them, once the budget has given it room.
  // It must keep coming: BodyTimeout after the last byte (or after the room was given) without a
  // new one ends the connection, and so does falling behind the pace (RateDeadline); both are
  // checked by a timer that is set once, not for every piece.
  void ReadBody() {
    state_ = State::kBody;
    Waiting(true);
    if (parser_->is_done()) return OnBody({});
    if (!HaveRoom()) return;
    if (std::exchange(expect_continue_, false)) return SendContinue();
    if (body_start_ == 0) body_start_ = SteadyNow();
    if (!body_timer_armed_) {
      body_last_ = SteadyNow();
      ArmBodyTimer();
    }
    size_t piece = std::min(kBodyPiece, buf_.max_size());
    if (buf_.capacity() < piece) buf_.reserve(piece);
    http::async_read_some(*stream_, buf_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            if (n > 0) {
                              self->body_last_ = SteadyNow();
                              self->body_read_ += n;
                            }
                            if (ec || self->parser_->is_done() || self->too_slow_) return self->OnBody(ec);
                            self->ReadBody();
                          });
  }

  void SendContinue() {
    state_ = State::kBusy;
    Waiting(false);
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Lowest().expires_after(WriteTimeout());
    net::async_write(*stream_, net::buffer(kContinue), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Lowest().expires_never();
      self->ReadBody();
    });
  }

  // All the room the body may take: its declared length (the parser reserves it), or for a
  // chunked body its limit. Taken whole before the first byte is read, so that a body never
  // waits for room while it holds some.
  size_t RoomNeeded() const { return body_length_ ? static_cast<size_t>(*body_length_) : body_limit_; }

  // True when the body holds its room. Otherwise the connection waits for room (ReadBody runs
  // again once it is given) or, when the body could never fit, answers 503.
  bool HaveRoom() {
    if (room_granted_) return true;
    if (room_ticket_ != 0) return false;
    size_t need = RoomNeeded();
    if (need <= srv_->opts.UnbudgetedBodyBytes) {
      room_granted_ = true;  // holds nothing of the budget: body_held_ stays 0
      return true;
    }
    bool logged_in = !srv_->opts.LoggedIn || srv_->opts.LoggedIn(*req_head_);
    body_kind_ = detail::BodyBudget::KindOf(need, logged_in);
    uint64_t ticket = 0;
    // Weak: a connection that ends while it waits gives its place back as it dies.
    auto granted = [weak = this->weak_from_this()](uint64_t t) {
      auto self = weak.lock();
      if (!self) return;
      net::post(self->executor_, [self, t] {
        if (self->room_ticket_ == t) self->GotRoom();
      });
    };
    switch (srv_->budget->Acquire(need, body_kind_, &ticket, std::move(granted))) {
      case detail::BodyBudget::Outcome::kGranted:
        body_held_ = need;
        room_granted_ = true;
        return true;
      case detail::BodyBudget::Outcome::kTooLarge:
        Reject(503, "server busy: request body larger than the server takes at once\n");
        return false;
      case detail::BodyBudget::Outcome::kQueued:
        room_ticket_ = ticket;
        room_bytes_ = need;
        body_last_ = SteadyNow();
        if (!body_timer_armed_) ArmBodyTimer();
        WatchHangup();
        return false;
    }
    return false;
  }

  void GotRoom() {
    StopHangupWatch();
    body_held_ += std::exchange(room_bytes_, 0);
    room_ticket_ = 0;
    room_granted_ = true;
    if (state_ != State::kBody) return;
    // The wait does not count against the client; the timer, set for the wait, starts anew.
    StopBodyTimer();
    ReadBody();
  }

  // Nothing is read while the body waits for room, so a client that leaves would be noticed
  // only once the room came: its place (and the room it would take) goes back at once.
  void WatchHangup() {
    if (!srv_->hangups) return;
    hangup_id_ = srv_->hangups->Add(Lowest().socket().native_handle(), [weak = this->weak_from_this(), t = room_ticket_] {
      auto self = weak.lock();
      if (!self) return;
      net::post(self->executor_, [self, t] {
        if (self->room_ticket_ == t) self->Close();
      });
    });
  }

  void StopHangupWatch() {
    if (hangup_id_ != 0) srv_->hangups->Remove(std::exchange(hangup_id_, 0));
  }

  // When the body must be in by, at the least pace: BodyGrace from its first read, and a second
  // more for every BodyMinRate bytes that came.
  int64_t RateDeadline() const {
    if (body_start_ == 0 || srv_->opts.BodyMinRate == 0) return std::numeric_limits<int64_t>::max();
    auto earned = static_cast<int64_t>(body_read_ * 1'000'000'000ull / srv_->opts.BodyMinRate);
    return body_start_ + srv_->opts.BodyGrace.count() + earned;
  }

  // Fires at BodyTimeout after the last byte or grant, or at the pace's deadline, whichever is
  // first; moves on when there was progress since.
  void ArmBodyTimer() {
    body_timer_armed_ = true;
    int64_t at = std::min(body_last_ + BodyTimeout().count(), RateDeadline());
    body_timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)));
    body_timer_.async_wait([self = this->shared_from_this(), gen = body_gen_](beast::error_code ec) {
      if (ec || gen != self->body_gen_ || self->state_ == State::kClosed) return;
      self->body_timer_armed_ = false;
      int64_t now = SteadyNow();
      if (self->room_ticket_ == 0 && now >= self->RateDeadline()) {
        // The read in progress ends first; its end answers.
        self->too_slow_ = true;
        beast::error_code ignored;
        self->Lowest().socket().cancel(ignored);
        return;
      }
      if (now - self->body_last_ < self->BodyTimeout().count()) return self->ArmBodyTimer();
      if (self->room_ticket_ == 0) return self->Close();  // the body stalled
      if (!self->srv_->budget->Cancel(self->room_ticket_)) return self->GotRoom();  // granted just now
      self->StopHangupWatch();
      self->room_ticket_ = 0;
      self->room_bytes_ = 0;
      self->Reject(503, "server busy: too many request bodies in progress, try again later\n");
    });
  }

  void StopBodyTimer() {
    ++body_gen_;
    if (std::exchange(body_timer_armed_, false)) body_timer_.cancel();
  }

  // The budget's bytes this connection holds or waits for go back: the body they were for is
  // gone (or was handed on with its bytes).
  void GiveBackRoom() {
    StopHangupWatch();
    if (room_ticket_ != 0 && !srv_->budget->Cancel(room_ticket_)) body_held_ += room_bytes_;
    room_ticket_ = 0;
    room_bytes_ = 0;
    srv_->budget->Release(std::exchange(body_held_, 0), body_kind_);
  }

  void OnBody(beast::error_code ec) {
    StopBodyTimer();
    if (std::exchange(too_slow_, false)) return Reject(408, "request timeout: the body came too slowly\n");
    if (ec == http::error::body_limit) return Reject(413, "request body too large\n");
    if (HeaderTooLarge(ec)) return Reject(431, "request header too large\n");
    if (ec) return Close();
    state_ = State::kBusy;
    Waiting(false);
    Lowest().expires_never();
    req_ = parser_->release();
    parser_.reset();

    std::shared_ptr<Request> req = std::move(req_head_);
    req->Body = std::move(req_.body());
    req_.body().clear();
    ctx_guard_.emplace(base::context::WithCancel(scope_.ctx));
    req->Ctx = ctx_guard_->ctx;
    cancel_ = ctx_guard_->cancel;
    bool keep_alive = req_.keep_alive();
    {
      base::MutexLock lock(hand_mu_);
      watching_ = true;
      replied_ = false;
      buffered_next_ = buf_.size() > 0;
    }
    Watch();

    // The body's room in the budget goes with it to the handler and comes back when it is done;
    // what a chunked body did not use goes back now.
    size_t held = std::exchange(body_held_, 0);
    detail::BodyBudget::Kind kind = body_kind_;
    if (held > req->Body.size()) {
      srv_->budget->Release(held - req->Body.size(), kind);
      held = req->Body.size();
    }
    auto self = this->shared_from_this();
    bool taken = srv_->workers->Submit([self, req, keep_alive, held, kind] {
      self->RunHandler(*req, keep_alive);
      std::string().swap(req->Body);
      self->srv_->budget->Release(held, kind);
    });
    if (!taken) {
      srv_->budget->Release(held, kind);
      Close();
    }
  }

  // Notices a client that leaves while its handler runs: the socket turns readable with an end
  // of stream. Bytes of a next (pipelined) request end the watch; they stay in the socket. Once
  // the worker sent the reply itself, the socket turning readable (the next request, or the
  // client leaving) carries the connection on.
  void Watch() {
    uint64_t gen = watch_gen_;
    Lowest().socket().async_wait(
        tcp::socket::wait_read, [self = this->shared_from_this(), gen](beast::error_code ec) {
          if (gen != self->watch_gen_ || self->state_ != State::kBusy || !self->stream_) return;
          if (ec) {
            // The socket failed or was closed; after a direct reply the connection ends here.
            if (self->EndWatch()) return self->AfterHandler(false);
            return self->EndRequestScope();
          }
          if (self->RepliedDirectly()) {
            self->EndWatch();
            return self->AfterHandler(true);
          }
          char c;
          ssize_t n = ::recv(self->Lowest().socket().native_handle(), &c, 1,
                             MSG_PEEK | MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->Watch();
          // The watch ends: a reply from now on goes through the strand. One sent meanwhile
          // carries on at once, as the socket is readable.
          if (self->EndWatch()) return self->AfterHandler(true);
          if (n <= 0) return self->EndRequestScope();
        });
  }

  void RunHandler(Request& req, bool keep_alive);

  // Answers and closes. The rest of what the client sends is read and dropped for a moment, so
  // that closing with unread bytes (a reset) does not destroy the answer before the client
  // reads it.
  void Reject(int status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::move(body);
    res->prepare_payload();
    state_ = State::kBusy;
    Waiting(false);
    StopBodyTimer();
    parser_.reset();
    GiveBackRoom();
    Lowest().expires_after(WriteTimeout());
    http::async_write(*stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        beast::error_code ignored;
                        self->Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->state_ = State::kIdle;
                        self->Waiting(true);
                        self->Lowest().expires_after(std::chrono::seconds(2));
                        self->Drain(0);
                      });
  }

  void Drain(size_t drained) {
    if (drained > (4u << 20)) return Close();
    buf_.consume(buf_.size());
    auto space = buf_.prepare(std::min<size_t>(buf_.max_size(), 16u << 10));
    Lowest().async_read_some(space, [self = this->shared_from_this(), drained](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->Drain(drained + n);
    });
  }

  void CloseSocket() {
    if (!stream_) return;
    {
      // No worker sends on the socket from here on.
      base::MutexLock lock(hand_mu_);
      fd_open_ = false;
      watching_ = false;
      idle_timer_.cancel();
    }
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }

  void Close() {
    if (state_ == State::kClosed || state_ == State::kUpgraded) return;
    state_ = State::kClosed;
    Waiting(false);
    StopBodyTimer();
    GiveBackRoom();
    EndRequestScope();
    CloseSocket();
    srv_->Unregister(this);
  }

  Server::Impl* srv_;
  std::optional<Stream> stream_;
  net::any_io_executor executor_ = beast::get_lowest_layer(*stream_).get_executor();
  bool tls_;
  State state_ = State::kIdle;
  uint64_t watch_gen_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // The body being read: its limit and declared length, and its room in the server's budget
  // (held, or asked for under room_ticket_ while waiting for it, with the client watched for
  // leaving under hangup_id_).
  static constexpr size_t kBodyPiece = size_t(64) << 10;
  size_t body_limit_ = 0;
  std::optional<uint64_t> body_length_;
  bool expect_continue_ = false;
  bool room_granted_ = false;
  detail::BodyBudget::Kind body_kind_;
  size_t body_held_ = 0;
  uint64_t room_ticket_ = 0;
  size_t room_bytes_ = 0;
  uint64_t hangup_id_ = 0;
  int64_t body_start_ = 0;  // steady clock of the first read, 0 before it
  bool too_slow_ = false;   // behind the pace: the read in progress was cancelled
  uint64_t body_read_ = 0;  // bytes of the body the parser took so far
  int64_t body_last_ = 0;  // steady clock of the last byte, or of the room given
  net::steady_timer body_timer_{executor_};
  bool body_timer_armed_ = false;
  uint64_t body_gen_ = 0;
  std::shared_ptr<Request> req_head_;  // the request being read, from its header on
  http::request<http::string_body> req_;
  std::string remote_, local_;
  // The parent of its requests' contexts, under the server's: a request's scope registers with
  // its connection's alone, not with the one every connection shares.
  base::context::CancelGuard scope_ = base::context::WithCancel(srv_->base.ctx);
  std::optional<base::context::CancelGuard> ctx_guard_;
  std::function<void()> cancel_;

  // Shared between the strand and the worker that sends its reply directly.
  base::Mutex hand_mu_;
  int fd_ GUARDED_BY(hand_mu_) = -1;
  bool fd_open_ GUARDED_BY(hand_mu_) = false;   // a plain socket, open and not taken over
  bool watching_ GUARDED_BY(hand_mu_) = false;  // the watch is armed for the running handler
  bool replied_ GUARDED_BY(hand_mu_) = false;   // the worker sent the whole reply
  bool buffered_next_ GUARDED_BY(hand_mu_) = false;  // the next request is read already
  uint64_t reply_seq_ GUARDED_BY(hand_mu_) = 0;
  // From a direct reply to the strand's next wake: the client's time to send its next request.
  net::steady_timer idle_timer_ GUARDED_BY(hand_mu_){executor_};
};

// The ResponseWriter of one request; lives on the handler's thread.
template <class Stream>
class Writer : public ResponseWriter {
 public:
  Writer(Conn<Stream>* conn, const Request& req, bool keep_alive)
      : conn_(conn), head_(req.Method == "HEAD"), keep_alive_(keep_alive),
        minor_(req.ProtoMinor) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  int Status() const override { return status_; }

  Error Write(std::string_view data) override {
    if (upgraded_) return base::errors::New("http: connection has been taken over");
    WriteHeader(200);
    if (Bodyless(status_, false)) return Error();
    if (head_) {
      head_bytes_ += data.size();
      return Error();
    }
    pending_.append(data);
    if (streaming_ && pending_.size() >= (64u << 10)) return Flush();
    return failed_;
  }

  Error Flush() override {
    if (upgraded_) return base::errors::New("http: connection has been taken over");
    if (failed_) return failed_;
    WriteHeader(200);
    if (!streaming_) {
      streaming_ = true;
      conn_->LeaveWorkerBound();
      chunked_ = !header_.Has("Content-Length") && !Bodyless(status_, head_) && minor_ >= 1;
      if (!chunked_ && !header_.Has("Content-Length") && !Bodyless(status_, head_))
        keep_alive_ = false;  // an HTTP/1.0 client reads to the end of the connection
      http::response<http::empty_body> res(static_cast<http::status>(status_), 10 + minor_);
      CopyHeaders(res);
      if (chunked_) res.chunked(true);
      res.keep_alive(keep_alive_);
      KeepConnectionHeader(res);
      http::response_serializer<http::empty_body> sr(res);
      if (auto ec = conn_->SendHeader(sr)) return Fail(ec);
    }
    if (!pending_.empty()) {
      std::string out;
      out.swap(pending_);
      if (auto ec = conn_->SendRaw(out, chunked_)) return Fail(ec);
    }
    return Error();
  }

  Result<std::unique_ptr<Upgraded>> Upgrade() override {
    if (upgraded_) return base::errors::New("http: connection has been taken over");
    if (wrote_header_ || streaming_)
      return base::errors::New("http: upgrade after the reply began");
    conn_->LeaveWorkerBound();
    auto up = conn_->TakeOver();
    if (!up) return base::errors::New("http: connection closed");
    upgraded_ = true;
    return up;
  }

  // After the handler: the rest of the reply, then the connection's next request or its end.
  // A whole reply goes out from the worker or after it moved on (Send).
  void Finish() {
    if (upgraded_ || failed_) return Done(false);
    WriteHeader(200);
    if (streaming_) {
      if (!pending_.empty()) {
        std::string out;
        out.swap(pending_);
        if (conn_->SendRaw(out, chunked_)) return Done(false);
      }
      if (chunked_ && conn_->SendLastChunk()) return Done(false);
      return Done(keep_alive_);
    }
    http::response<http::string_body> res(static_cast<http::status>(status_), 10 + minor_);
    CopyHeaders(res);
    bool had_length = header_.Has("Content-Length");
    if (!Bodyless(status_, false)) {
      if (!header_.Has("Content-Type") && !pending_.empty()) res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    res.body() = std::move(pending_);
    if (!had_length && !Bodyless(status_, false)) {
      if (!head_) {
        res.content_length(res.body().size());
      } else if (head_bytes_ > 0) {
        res.content_length(head_bytes_);
      }
    }
    res.keep_alive(keep_alive_);
    KeepConnectionHeader(res);
    auto reply = std::make_shared<Reply>();
    // A plain body goes as it is, after the serialized header; a body the handler asked to
    // have chunked is serialized with it.
    const bool whole = res.chunked();
    if (!whole) reply->body = std::move(res.body());
    http::response_serializer<http::string_body> sr(res);
    sr.split(!whole);
    beast::error_code ec;
    while (!(whole ? sr.is_done() : sr.is_header_done()) && !ec) {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        size_t n = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          reply->head.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    conn_->EndRequestScope();
    conn_->Send(std::move(reply), keep_alive_);
  }

 private:
  template <class Msg>
  void CopyHeaders(Msg& res) {
    for (const auto& [k, v] : header_.Fields()) res.insert(k, v);
  }
  // keep_alive() drops a "keep-alive" token that HTTP/1.1 implies; a handler that set it (the
  // event stream does) still sends it.
  template <class Msg>
  void KeepConnectionHeader(Msg& res) {
    std::string c = header_.Get("Connection");
    if (keep_alive_ && boost::beast::iequals(c, "keep-alive"))
      res.set(http::field::connection, c);
  }
  void Done(bool keep_alive) {
    conn_->EndRequestScope();
    conn_->HandlerDone(keep_alive);
  }
  Error Fail(beast::error_code ec) {
    failed_ = base::errors::New("http: write to client: " + ec.message());
    conn_->EndRequestScope();
    return failed_;
  }

  Conn<Stream>* conn_;
  bool head_;
  bool keep_alive_;
  int minor_;
  Headers header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool streaming_ = false;
  bool chunked_ = false;
  bool upgraded_ = false;
  std::string pending_;
  size_t head_bytes_ = 0;
  Error failed_;
};

template <class Stream>
void Conn<Stream>::RunHandler(Request& req, bool keep_alive) {
  Writer<Stream> w(this, req, keep_alive);
  bool ok = true;
  try {
    srv_->handler(w, req);
  } catch (const std::exception& e) {
    base::log::Printf("http: panic serving {}: {}", remote_, e.what());
    ok = false;
  } catch (...) {
    base::log::Printf("http: panic serving {}", remote_);
    ok = false;
  }
  // Nothing sensible can follow a handler that threw: the connection ends.
  if (ok) return w.Finish();
  EndRequestScope();
  HandlerDone(false);
}

}  // namespace

template <class Stream>
void Server::Impl::Serve(Stream stream) {
  auto c = std::make_shared<Conn<Stream>>(this, std::move(stream), ssl != nullptr);
  // Waiting for its client from the start, so that it counts among whom to close (the newest).
  c->waiting_since.store(SteadyNow());
  c->waiting.store(true);
  Register(c.get(), c);
  c->Begin();
  EvictOldestWaiting(true);
}

bool Server::Impl::EvictOldestWaiting(bool over) {
  std::vector<std::shared_ptr<ConnBase>> victims;  // released outside the lock: an end may unregister
  {
    // A connection in the map is alive: its end unregisters it under this lock first.
    base::MutexLock lock(mu);
    if (over && conns.size() <= max_conns) return false;
    size_t open = 0;
    std::vector<std::pair<int64_t, ConnBase*>> waiting;
    for (auto& [p, w] : conns) {
      if (p->evicted.load()) continue;
      ++open;
      if (p->waiting.load()) waiting.emplace_back(p->waiting_since.load(), p);
    }
    size_t want = over ? (open > max_conns ? open - max_conns : 0) : 1;
    want = std::min(want, waiting.size());
    std::partial_sort(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(want), waiting.end());
    for (size_t i = 0; i < want; ++i) {
      if (auto v = conns[waiting[i].second].lock()) {
        v->evicted.store(true);
        victims.push_back(std::move(v));
      }
    }
  }
  for (auto& v : victims) v->ForceClose();
  return !victims.empty();
}

void Server::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors (or memory): make room by closing whoever waited longest for its
      // client, and try again a little later rather than spinning on the error.
      if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
          ec == net::error::no_memory) {
        EvictOldestWaiting(false);
        accept_retry.expires_after(std::chrono::milliseconds(50));
        accept_retry.async_wait([this](beast::error_code tec) {
          if (tec || !acceptor.is_open()) return;
          Accept();
        });
        return;
      }
    } else {
      Serve(std::move(sock));
      // Whoever else waits in the backlog is taken now, without a round through the scheduler
      // for each: a flood of connections must not keep a newcomer queued behind it for long.
      for (int i = 0; i < 256; ++i) {
        beast::error_code aec;
        tcp::socket more(net::make_strand(ioc));
        acceptor.non_blocking(true, aec);
        acceptor.accept(more, aec);
        if (aec) break;
        Serve(std::move(more));
      }
    }
    Accept();
  });
}

void Server::Impl::Serve(tcp::socket sock) {
  beast::tcp_stream ts(std::move(sock));
  if (ssl) {
    Serve(TLSStream(std::move(ts), *ssl));
  } else {
    Serve(std::move(ts));
  }
}

// An exception out of a completion (a parser's, a handler's, a timer's) unwinds to here; the
// connection it belonged to died on the way, naming its peer.
void Server::Impl::RunIO() {
  pthread_setname_np(pthread_self(), "http-io");
  for (;;) {
    std::string what;
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::string peer = std::exchange(dropped_peer, std::string());
    base::log::Printf("http: dropped the connection of {}: {}", peer.empty() ? "an unknown peer" : peer, what);
  }
}

Result<std::unique_ptr<Server>> Server::Start(Options opts, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->handler = std::move(handler);
  const std::string& addr = impl->opts.Addr;

  if (!impl->opts.CertFile.empty() || !impl->opts.KeyFile.empty()) {
    if (impl->opts.CertFile.empty() || impl->opts.KeyFile.empty())
      return base::errors::New("listen: TLS needs both a certificate and a key file");
    auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
    ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1);
    beast::error_code ec;
    ctx->use_certificate_chain_file(impl->opts.CertFile, ec);
    if (ec) return base::errors::New("listen: certificate " + impl->opts.CertFile + ": " + ec.message());
    ctx->use_private_key_file(impl->opts.KeyFile, net::ssl::context::pem, ec);
    if (ec) return base::errors::New("listen: key " + impl->opts.KeyFile + ": " + ec.message());
    impl->ssl = std::move(ctx);
  }

  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::errors::New("listen " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      return base::errors::New("listen " + addr + ": invalid port");
    }
    if (p > 65535) return base::errors::New("listen " + addr + ": invalid port");
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  } else {
    tcp::resolver res(impl->ioc);
    auto results = res.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      return base::errors::New("listen " + addr + ": " + (ec ? ec.message() : "no address"));
    ep = results.begin()->endpoint();
  }
  auto open = [&](const tcp::endpoint& e) -> beast::error_code {
    beast::error_code ec2;
    if (impl->acceptor.is_open()) impl->acceptor.close(ec2);
    impl->acceptor.open(e.protocol(), ec2);
    if (ec2) return ec2;
    if (e.address().is_v6()) impl->acceptor.set_option(net::ip::v6_only(!host.empty()), ec2);
    impl->acceptor.set_option(net::socket_base::reuse_address(true), ec2);
    impl->acceptor.bind(e, ec2);
    if (ec2) return ec2;
    impl->acceptor.listen(net::socket_base::max_listen_connections, ec2);
    return ec2;
  };
  ec = open(ep);
  if (ec && host.empty()) ec = open(tcp::endpoint(tcp::v4(), ep.port()));  // no IPv6 here
  if (ec) {
    std::string why = ec.category() == boost::system::system_category()
                          ? base::errors::ErrnoText(ec.value()) : ec.message();
    return base::errors::New("listen tcp " + addr + ": " + why);
  }
  impl->addr = EndpointText(impl->acceptor.local_endpoint(ec));

  impl->budget = std::make_unique<detail::BodyBudget>(impl->opts.MaxBodyBytesTotal);
  auto hangups = detail::HangupWatch::Start(impl->ioc);
  if (!hangups) return base::errors::Wrap(hangups.error(), "listen");
  impl->hangups = std::move(*hangups);
  impl->workers = std::make_unique<detail::Workers>(static_cast<size_t>(std::max(1, impl->opts.MaxWorkers)));
  impl->max_conns = impl->opts.MaxConns;
  if (impl->max_conns == 0) {
    rlimit rl{};
    uint64_t files = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    if (files == RLIM_INFINITY || files > (1u << 20)) files = 1u << 20;
    impl->max_conns = std::max<uint64_t>(16, files * 3 / 4);
  }

  impl->work.emplace(impl->ioc.get_executor());
  impl->Accept();
  int n = std::max(1, impl->opts.IOThreads);
  for (int i = 0; i < n; ++i) impl->io_threads.emplace_back([p = impl.get()] { p->RunIO(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  auto [ctx, cancel] = base::context::WithCancel(Context::Background());
  cancel();
  Stop(ctx);
}

std::string Server::Addr() const { return impl_->addr; }
bool Server::TLS() const { return impl_->ssl != nullptr; }

void Server::Stop(const Context& ctx) {
  Impl& s = *impl_;
  {
    base::MutexLock lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.stopping.store(true);
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_retry.cancel();
  });
  // Idle connections end now; busy ones after their reply (HandlerDone sees stopping).
  for (auto& c : s.Conns()) c->CloseIfIdle();
  {
    base::MutexLock lock(s.mu);
    (void)ctx.Wait(lock, s.cv, [&s]() NO_THREAD_SAFETY_ANALYSIS { return s.conns.empty(); });
  }
  // Whatever is left is cut off; its handlers see their context end. The close goes on each
  // connection's strand before the contexts end, so that a handler returning at once cannot
  // post its reply ahead of it and answer a request that was cut off.
  for (auto& c : s.Conns()) c->ForceClose();
  s.base.cancel();
  s.workers->Stop();
  {
    // The last connections leave on their strands once their handlers are gone.
    base::MutexLock lock(s.mu);
    auto [bounded, cancel] = base::context::WithTimeout(Context::Background(), base::time::Second * 5);
    (void)bounded.Wait(lock, s.cv, [&s]() NO_THREAD_SAFETY_ANALYSIS { return s.conns.empty(); });
  }
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  s.io_ended.store(true);
}

}  // namespace quorvin::servercore::httpserver
