/*
 * Drives an nghttp2 client session in memory mode over one netio::Stream shared by many requests.
 * No thread is dedicated to reading: whichever caller needs progress takes the busy_ role in pump,
 * flushes queued frames, reads one buffer and feeds it to nghttp2, whose callbacks update the
 * per-stream state while mu_ is held. Other callers wait on cv_, and kick wakes a blocked reader
 * so that their queued frames go out. Flow control is manual, so windows reopen only as callers
 * read. fail marks the connection dead and hands its error to the affected streams.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "agent/internal/httpclient/client_internal.h"
#include "agent/internal/httpclient/h2_internal.h"
#include "base/text/text.h"
#include "base/time/time.h"

namespace quorvin::agent::httpclient {

namespace net = base::net;

namespace {

// Per stream the server may send this much ahead of what the caller read (the connection as a
// whole several times that), so a body nobody reads costs bounded memory.
constexpr int32_t kStreamWindow = 256 * 1024;
// 4 MiB is sixteen 256 KiB stream windows; it is applied through set_local_window_size in Start.
constexpr int32_t kConnWindow = 4 * 1024 * 1024;

// A reset stream or a GOAWAY ends a request as a dropped connection does.
Error resetError(std::string text) { return base::errors::Typed(netio::Errno{ECONNRESET}, std::move(text)); }

// Turns an HTTP/2 error code into nghttp2's text for it, as used in the reset messages.
std::string codeName(uint32_t code) { return nghttp2_http2_strerror(code); }

// Points at the caller's bytes without copying them, so the strings must stay alive for as long as
// the array is used.
nghttp2_nv nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Header fields HTTP/2 forbids (connection-specific ones) or carries as pseudo-headers.
bool dropped(std::string_view lower) {
  // Host is dropped because its value travels as :authority.
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

}  // namespace

// Runs once per received header field. :status is parsed into st->status, and a value that does
// not parse leaves the field as it was; any other pseudo-header is skipped, and a repeated name
// keeps its last value.
int h2conn::onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  auto* st = static_cast<stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st || st->headers_done) return 0;  // trailers are not kept
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    std::from_chars(v.data(), v.data() + v.size(), st->status);
  } else if (!n.starts_with(":")) {
    st->headers[CanonicalHeaderKey(n)] = std::string(v);
  }
  return 0;
}

// Runs inside nghttp2_session_mem_recv, called from pump with mu_ held, so it may touch streams_
// and call fail directly.
int h2conn::onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* self) {
  auto* c = static_cast<h2conn*>(self);
  // goaway_ makes Usable false and makes RoundTrip refuse new requests on this connection.
  if (f->hd.type == NGHTTP2_GOAWAY) {
    c->goaway_ = true;
    c->goaway_code_ = f->goaway.error_code;
    // A GOAWAY with an error tears the connection down: no stream on it will complete.
    // Streams above the last one it names are refused next, and may be sent again elsewhere.
    if (f->goaway.error_code != NGHTTP2_NO_ERROR) c->fail(netio::ErrEOF(), f->goaway.last_stream_id);
    c->cv_.notify_all();
    return 0;
  }
  if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
  auto* st = static_cast<stream*>(nghttp2_session_get_stream_user_data(s, f->hd.stream_id));
  if (!st) return 0;
  if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_HEADERS) && !st->headers_done) {
    // For example, 100 Continue: 100 / 100 == 1, so the fields are cleared and the next HEADERS
    // frame is awaited.
    if (st->status / 100 == 1) {  // an interim response; the final one follows
      st->status = 0;
      st->headers.clear();
    } else {
      st->headers_done = true;
    }
  }
  // END_STREAM may arrive on HEADERS or on DATA; either marks the response complete.
  if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st->ended = true;
  c->cv_.notify_all();
  return 0;
}

// Bytes are only buffered here and not consumed, so the stream window reopens only when Read hands
// them to a caller.
int h2conn::onDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
  auto* st = static_cast<stream*>(nghttp2_session_get_stream_user_data(s, id));
  if (st) {
    st->data.append(reinterpret_cast<const char*>(data), len);
  } else {
    nghttp2_session_consume_connection(s, len);  // a stream given up: its bytes only free the window
  }
  static_cast<h2conn*>(self)->cv_.notify_all();
  return 0;
}

// Records an error only for a stream that had not completed (ended with its headers) and had none
// yet. A refusal is flagged so RoundTrip can send the request again, and the time the last stream
// closed is kept for IdleSince.
int h2conn::onStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* self) {
  auto* c = static_cast<h2conn*>(self);
  auto* st = static_cast<stream*>(nghttp2_session_get_stream_user_data(s, id));
  if (st && !st->err && !(st->ended && st->headers_done)) {
    if (code == NGHTTP2_REFUSED_STREAM) {
      st->refused = true;
      st->err = resetError(c->goaway_ ? "http2: server sent GOAWAY and refused the stream"
                                      : "http2: server refused the stream");
    } else {
      st->err = resetError(fmt::format("http2: stream reset by server ({})", codeName(code)));
    }
  }
  c->streams_.erase(id);
  if (c->streams_.empty()) c->idle_since_ = base::time::SteadyNanos();
  c->cv_.notify_all();
  return 0;
}

// Copies the next slice of req_body from req_off. For example, a 40000-byte body with len 16384
// goes out as 16384, 16384 and then 7232 bytes, with EOF set on the last slice.
ssize_t h2conn::readReqBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
  auto* st = static_cast<stream*>(src->ptr);
  const size_t n = std::min(len, st->req_body.size() - st->req_off);
  std::copy_n(st->req_body.data() + st->req_off, n, buf);
  st->req_off += n;
  if (st->req_off == st->req_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Sets up the session, announces no push, at most 100 concurrent streams and a 256 KiB stream
// window, raises the connection window to 4 MiB, and writes the preface and SETTINGS before
// returning.
Result<std::shared_ptr<h2conn>> h2conn::Start(const Context& ctx, std::unique_ptr<netio::Stream> s) {
  std::shared_ptr<h2conn> c(new h2conn(std::move(s)));
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Window updates follow what callers actually read, not what arrived.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The raw pointer becomes the callbacks' user data; the h2conn owns the session, so the pointer
  // outlives it.
  const int rv = nghttp2_session_client_new2(&c->session_, cb, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return base::errors::New(fmt::format("http2: {}", nghttp2_strerror(rv)));
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(c->session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(c->session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  c->idle_since_ = base::time::SteadyNanos();
  std::unique_lock lk(c->mu_);
  // flush needs mu_ held, and busy_ is set the same way pump sets it around I/O.
  c->busy_ = true;
  Error e = c->flush(ctx, lk);
  c->busy_ = false;
  if (e) return e;
  return c;
}

h2conn::~h2conn() {
  (void)s_->Close();
  nghttp2_session_del(session_);
}

// nghttp2_session_check_request_allowed also reports when the session can no longer open a stream.
bool h2conn::Usable() {
  std::lock_guard lk(mu_);
  return !dead_ && !goaway_ && nghttp2_session_check_request_allowed(session_) != 0;
}

// Returns 0 while any stream is open, otherwise the time the last one closed.
int64_t h2conn::IdleSince() {
  std::lock_guard lk(mu_);
  return streams_.empty() ? idle_since_ : 0;
}

// Every open stream without an error is given ErrClosed; the socket is closed outside mu_ because
// a pumping caller may sit in Read without the lock.
void h2conn::Close() {
  {
    std::lock_guard lk(mu_);
    if (!dead_) {
      dead_ = true;
      dead_err_ = netio::ErrClosed();
      for (auto& [id, st] : streams_) {
        if (!st->err) st->err = dead_err_;
      }
    }
    cv_.notify_all();
  }
  (void)s_->Close();
}

// The caller holds mu_, and only the first failure counts. Streams above up_to are left without an
// error, since a GOAWAY's refusal of them arrives through onStreamClose.
void h2conn::fail(const Error& e, int32_t up_to) {
  if (dead_) return;
  dead_ = true;
  // After a GOAWAY the server's close is the end it announced.
  dead_err_ = goaway_ && goaway_code_ != NGHTTP2_NO_ERROR
                  ? resetError(fmt::format("http2: server sent GOAWAY ({})", codeName(goaway_code_)))
              : goaway_ && base::errors::Is(e, netio::ErrEOF())
                  ? resetError("http2: server sent GOAWAY and closed the connection")
                  : e;
  for (auto& [id, st] : streams_) {
    if (!st->err && id <= up_to) st->err = dead_err_;
  }
  cv_.notify_all();
}

// Acts only while another caller is blocked in Read. Setting the deadline to now makes that Read
// time out, and kicked_ tells pump the timeout was a wake-up and not the connection's end.
void h2conn::kick() {
  if (busy_ && reading_ && !kicked_) {
    kicked_ = true;
    s_->SetReadDeadline(base::time::SteadyNanos());
  }
}

// Collects every queued frame into one write and sends it with mu_ released so other callers can
// queue meanwhile; since callers set busy_ first, only one thread writes at a time.
Error h2conn::flush(const Context& ctx, std::unique_lock<std::mutex>& lk) {
  std::string out;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return base::errors::New(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (out.empty()) return Error();
  lk.unlock();
  Error e = s_->Write(ctx, out);
  lk.lock();
  return e;
}

// Loops until ready() holds, the connection is dead or ctx ends. One reader round is a flush, one
// read of up to 16 KiB, feeding the bytes to nghttp2, and a flush of what that produced, such as a
// SETTINGS ack or WINDOW_UPDATE.
Error h2conn::pump(const Context& ctx, std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready) {
  for (;;) {
    if (ready()) return Error();
    if (dead_) return dead_err_;
    if (busy_) {
      if (nghttp2_session_want_write(session_)) kick();  // what this caller queued goes out at once
      if (Error e = ctx.Wait(lk, cv_, [&] { return !busy_ || ready() || dead_; })) return e;
      continue;
    }
    busy_ = true;
    Error e = flush(ctx, lk);
    if (!e && !ready() && !dead_) {
      kicked_ = false;
      s_->SetReadDeadline(0);
      reading_ = true;
      char buf[16384];
      lk.unlock();
      Result<size_t> n = s_->Read(ctx, buf);
      lk.lock();
      reading_ = false;
      if (!n) {
        // A read woken to send, or ended by this caller's own scope, leaves the connection to
        // the others; anything else is the connection's end.
        const bool own = kicked_ || ctx.Done();
        // The connection fails unless the read was this caller's own (kicked or its context done)
        // and ended by a timeout or that context. A kicked read with a live context returns no
        // error here, so the loop flushes the kicker's frames.
        if (!own || !(netio::IsTimeout(n.error()) || ctx.Done())) fail(n.error());
        if (!kicked_ || ctx.Done()) e = n.error();
        kicked_ = false;
        s_->SetReadDeadline(0);
      } else {
        const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), *n);
        if (rv < 0) {
          fail(base::errors::New(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(rv)))));
        } else {
          e = flush(ctx, lk);
        }
      }
    }
    // An error caused by this caller's own ended context leaves the connection to the others.
    if (e && !ctx.Done()) fail(e);
    // nghttp2 wanting neither to read nor to write means the session is over, for example after a
    // GOAWAY once its streams are done.
    if (!e && !dead_ && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      fail(base::errors::New("http2: connection finished"));
    }
    // Clearing busy_ and notifying lets a waiter take the I/O role.
    busy_ = false;
    cv_.notify_all();
    if (e) return e;
  }
}

// retry tells the caller the request may be sent again on another connection, since nothing of the
// answer came back.
Result<Response> h2conn::RoundTrip(const Context& ctx, const Request& req, const net::URL& u, bool pooled,
                                   bool& retry) {
  retry = false;
  // For example, an empty path with query a=1 gives the :path "/?a=1".
  std::string path = u.path.empty() ? "/" : u.path;
  if (!u.raw_query.empty()) path += "?" + u.raw_query;
  const std::string authority = req.host.empty() ? u.host : req.host;
  std::vector<std::string> names;  // lower-case names outlive the nv array
  names.reserve(req.headers.size());
  std::vector<nghttp2_nv> hdrs = {nv(":method", req.method), nv(":scheme", u.scheme), nv(":authority", authority),
                                  nv(":path", path)};
  bool ua = false, ae = false;
  for (const auto& [k, v] : req.headers) {
    names.push_back(base::text::ToLower(k));
    if (dropped(names.back())) continue;
    hdrs.push_back(nv(names.back(), v));
    // These checks compare the original names case-sensitively, relying on canonical names as
    // Request asks for.
    ua |= k == "User-Agent";
    ae |= k == "Accept-Encoding";
  }
  if (!ua) hdrs.push_back(nv("user-agent", "quorvin-agent"));
  if (!ae) hdrs.push_back(nv("accept-encoding", "gzip"));
  const std::string length = std::to_string(req.body.size());
  // An empty POST, PUT or PATCH still sends content-length 0; with no data provider, the HEADERS
  // frame ends the stream.
  const bool hasBody = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (hasBody) hdrs.push_back(nv("content-length", length));

  auto st = std::make_shared<stream>();
  st->req_body = req.body;
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = readReqBody;

  std::unique_lock lk(mu_);
  // The connection may have died or received a GOAWAY after it was chosen, so the request is
  // retried elsewhere.
  if (dead_ || goaway_) {
    retry = true;
    return dead_ ? dead_err_ : resetError("http2: server sent GOAWAY");
  }
  const int32_t id =
      nghttp2_submit_request(session_, nullptr, hdrs.data(), hdrs.size(), req.body.empty() ? nullptr : &prd, st.get());
  if (id < 0) {
    retry = true;
    return base::errors::New(fmt::format("http2: {}", nghttp2_strerror(id)));
  }
  st->id = id;
  // streams_ holds the shared_ptr that keeps the raw user-data pointer used by the callbacks
  // alive.
  streams_[id] = st;
  Error e = pump(ctx, lk, [&] { return st->headers_done || st->err; });
  if (!e && st->err) e = st->err;
  if (e) {
    // Refused streams were not processed; on a pooled connection that turns out to be gone (the
    // server closed it while idle) nothing of the answer came, so it is sent once more, as an
    // HTTP/1.1 request on a stale pooled connection is.
    retry = st->refused || (pooled && dead_ && st->status == 0 && !ctx.Done());
    // Unless nghttp2 already closed the stream with its error, the stream is cancelled, and
    // clearing its user data sends its late DATA to the window-only path in onDataChunk.
    if (!st->ended || !st->err) {
      nghttp2_session_set_stream_user_data(session_, id, nullptr);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      streams_.erase(id);
      if (streams_.empty()) idle_since_ = base::time::SteadyNanos();
    }
    return e;
  }
  Response resp;
  resp.status = st->status;
  resp.status_text = statusText(st->status);
  resp.headers = std::move(st->headers);
  resp.protocol = "HTTP/2.0";
  lk.unlock();
  // The Content-Encoding match ignores case; after decoding, the server's Content-Length no longer
  // describes the body, so it is removed too.
  const bool gzip = base::text::ToLower(resp.headers.count("Content-Encoding") ? resp.headers["Content-Encoding"] : "") == "gzip";
  if (gzip) {
    resp.headers.erase("Content-Encoding");
    resp.headers.erase("Content-Length");
  }
  // The body holds the connection through shared_from_this, so the connection outlives any pool
  // entry for as long as the body is being read.
  std::unique_ptr<Body> b = std::make_unique<h2body>(shared_from_this(), st);
  resp.body = gzip ? std::make_unique<gzipBody>(std::move(b)) : std::move(b);
  return resp;
}

// Buffered bytes are returned before any error. For example, with 1000 bytes buffered and a
// 512-byte buf, the call returns 512, 488 bytes remain, and consuming 512 lets the server send
// that much more.
Result<size_t> h2conn::Read(const Context& ctx, stream& st, std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(mu_);
  Error e = pump(ctx, lk, [&] { return !st.data.empty() || st.ended || st.err; });
  if (e) return e;
  if (st.data.empty()) {
    // An error is reported only when the stream never ended; otherwise the body simply ends.
    if (st.err && !st.ended) return st.err;
    return size_t{0};
  }
  const size_t n = std::min(buf.size(), st.data.size());
  std::copy_n(st.data.data(), n, buf.data());
  st.data.erase(0, n);
  nghttp2_session_consume(session_, st.id, n);
  return n;
}

// The stream is reset only if this very stream is still registered, meaning it had not finished.
void h2conn::Finish(stream& st) {
  std::lock_guard lk(mu_);
  if (auto it = streams_.find(st.id); it != streams_.end() && it->second.get() == &st) {
    // Given up before its end: the server is told to stop, and what still arrives for it only
    // frees the window.
    nghttp2_session_set_stream_user_data(session_, st.id, nullptr);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    streams_.erase(it);
    if (streams_.empty()) idle_since_ = base::time::SteadyNanos();
  }
  // Leftover buffered bytes still hold connection window, so they are given back.
  if (!st.data.empty()) nghttp2_session_consume_connection(session_, st.data.size());
  st.data.clear();
  // The RST_STREAM goes out now if another caller is reading; otherwise it waits for the next
  // pump.
  if (nghttp2_session_want_write(session_)) kick();
}

}  // namespace quorvin::agent::httpclient
