/*
 * Sends HTTP requests over pooled connections. Do validates a request and loops over roundTrip to
 * follow redirects. roundTrip uses a shared HTTP/2 connection for an https origin, else an idle
 * HTTP/1.1 stream, else dials with TLS and ALPN for https. For HTTP/1.1 it writes the head, parses
 * the status and headers through reader, and hands the stream to body, which decodes length,
 * chunked or close framing and optional gzip. Closing a fully read body returns the stream through
 * putIdle under mu_, and takeIdle and sharedH2 drop entries older than idle_timeout.
 */
#include "agent/internal/httpclient/client.h"

#include <zlib.h>

#include <fmt/format.h>

#include <charconv>

#include "agent/internal/httpclient/client_internal.h"
#include "agent/internal/httpclient/h2_internal.h"
#include "agent/internal/netio/tls.h"
#include "base/text/text.h"

namespace quorvin::agent::httpclient {

namespace net = base::net;

namespace {

// Cap on one line and on the summed header lines of a response.
constexpr size_t kMaxHead = 64 * 1024;

// Letters, digits and the listed punctuation are the characters accepted in a method or header
// name.
bool tokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// "Get", "Post": the method as failures name it.
std::string methodWord(std::string_view m) {
  // e.g. POST gives Post.
  std::string w = base::text::ToLower(m);
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

Error wrapURL(const Request& r, const std::string& url, const Error& cause) {
  return base::errors::Make(fmt::format("{} \"{}\": {}", methodWord(r.method), url, cause.text()), {cause});
}

std::string poolKey(const net::URL& u) {
  const bool https = u.scheme == "https";
  std::string port = u.Port().empty() ? (https ? "443" : "80") : u.Port();
  return u.scheme + "://" + base::text::ToLower(u.Hostname()) + ":" + port;
}

// Reads through a buffer that may already hold bytes read past the head.
struct reader {
  netio::Stream* s;
  std::string buf;
  size_t pos = 0;

  // Buffered bytes are served first and never mixed with the stream in one call, so a call may
  // return fewer bytes than asked.
  Result<size_t> read(const Context& ctx, std::span<char> out) {
    if (pos < buf.size()) {
      size_t n = std::min(out.size(), buf.size() - pos);
      std::copy_n(buf.data() + pos, n, out.data());
      pos += n;
      return n;
    }
    return s->Read(ctx, out);
  }
  // One line without its CRLF.
  Result<std::string> line(const Context& ctx) {
    std::string l;
    char c;
    for (;;) {
      // One byte at a time, so nothing past the line is taken from the stream and the body starts
      // right where the head ends.
      Result<size_t> n = read(ctx, std::span<char>(&c, 1));
      if (!n) return n.error();
      if (c == '\n') break;
      l += c;
      if (l.size() > kMaxHead) return base::errors::New("line too long");
    }
    // A line ending in a bare LF is accepted too.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
  }
};

// Owns the stream of one HTTP/1.1 response. left_ counts bytes still due in the body or the
// current chunk, done_ marks the framed end, and Close chooses between returning the stream to the
// pool and closing it.
class body final : public Body {
 public:
  enum class Framing { kNone, kLength, kChunked, kClose };
  body(Client* c, std::string key, std::unique_ptr<netio::Stream> s, reader r, Framing f, int64_t length,
       bool gzip, bool reusable)
      : c_(c), key_(std::move(key)), s_(std::move(s)), r_(std::move(r)), f_(f), left_(length), reusable_(reusable) {
    r_.s = s_.get();
    // Zero here means the next read starts with a chunk-size line.
    if (f_ == Framing::kChunked) left_ = 0;  // no chunk read yet
    if (gzip) {
      z_ = std::make_unique<z_stream>();
      *z_ = z_stream{};
      // 16 + MAX_WBITS asks zlib to expect a gzip header; if setup fails, z_ is dropped and the
      // body is read undecoded.
      if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) z_.reset();
    }
    // No body, or Content-Length 0, is complete from the start, so Close can pool the stream at
    // once.
    if (f_ == Framing::kNone || (f_ == Framing::kLength && left_ == 0)) done_ = true;
  }
  ~body() override { Close(); }

  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    if (!z_) return raw(ctx, buf);
    // Inflate from raw bytes until some output or the end.
    for (;;) {
      if (zin_.empty() && !done_) {
        char in[4096];
        Result<size_t> n = raw(ctx, in);
        if (!n) return n.error();
        zin_.assign(in, *n);
      }
      if (zin_.empty() && done_) return size_t{0};
      z_->next_in = reinterpret_cast<Bytef*>(zin_.data());
      z_->avail_in = static_cast<uInt>(zin_.size());
      z_->next_out = reinterpret_cast<Bytef*>(buf.data());
      z_->avail_out = static_cast<uInt>(buf.size());
      int rc = inflate(z_.get(), Z_NO_FLUSH);
      // The consumed input is dropped and the rest kept for the next pass.
      zin_.erase(0, zin_.size() - z_->avail_in);
      size_t out = buf.size() - z_->avail_out;
      // Z_BUF_ERROR only means no progress with this input, so the loop reads more.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return base::errors::New("gzip: invalid data");
      if (out > 0) return out;
      if (rc == Z_STREAM_END) return size_t{0};
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (z_) inflateEnd(z_.get());
    // The stream is pooled only when the framing reached its end, the response allows reuse and no
    // buffered byte is left over.
    if (done_ && reusable_ && r_.pos == r_.buf.size()) {
      c_->putIdle(key_, std::move(s_));
    } else if (s_) {
      (void)s_->Close();  // a body not read to its end is never pooled
    }
  }

 private:
  Result<size_t> raw(const Context& ctx, std::span<char> buf) {
    if (done_ || buf.empty()) return size_t{0};
    switch (f_) {
      case Framing::kLength: {
        // Never reads past the declared length, so the next response on a reused stream stays
        // unread.
        size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(left_));
        Result<size_t> n = r_.read(ctx, buf.first(want));
        if (!n) return n.error();
        left_ -= static_cast<int64_t>(*n);
        if (left_ == 0) done_ = true;
        return *n;
      }
      case Framing::kClose: {
        Result<size_t> n = r_.read(ctx, buf);
        if (!n) {
          // For a close-delimited body the peer closing the connection is its normal end.
          if (base::errors::Is(n.error(), netio::ErrEOF())) {
            done_ = true;
            return size_t{0};
          }
          return n.error();
        }
        return *n;
      }
      case Framing::kChunked: {
        if (left_ == 0) {
          Result<std::string> l = r_.line(ctx);
          if (!l) return l.error();
          // The CRLF after a chunk's data shows up as an empty line, so the size follows on the
          // next line.
          if (l->empty()) {  // the CRLF after a chunk
            l = r_.line(ctx);
            if (!l) return l.error();
          }
          uint64_t size = 0;
          // The size is hex and parsing stops at the first non-hex character, e.g. 1a;x=y gives
          // 26.
          auto [p, ec] = std::from_chars(l->data(), l->data() + l->size(), size, 16);
          if (ec != std::errc()) return base::errors::New("malformed chunked encoding");
          if (size == 0) {
            // Trailer lines are read and dropped up to the empty line, leaving the stream at the
            // next response.
            for (;;) {  // trailers
              Result<std::string> t = r_.line(ctx);
              if (!t) return t.error();
              if (t->empty()) break;
            }
            done_ = true;
            return size_t{0};
          }
          left_ = static_cast<int64_t>(size);
        }
        size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(left_));
        Result<size_t> n = r_.read(ctx, buf.first(want));
        if (!n) return n.error();
        left_ -= static_cast<int64_t>(*n);
        // When left_ reaches 0 the next call starts on that chunk's CRLF.
        return *n;
      }
      case Framing::kNone:
        break;
    }
    return size_t{0};
  }

  Client* c_;
  std::string key_;
  std::unique_ptr<netio::Stream> s_;
  reader r_;
  Framing f_;
  int64_t left_ = 0;
  bool reusable_;
  bool done_ = false;
  bool closed_ = false;
  std::unique_ptr<z_stream> z_;
  std::string zin_;
};

bool isRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

// e.g. 404 gives 404 Not Found; an unlisted code gives the bare number.
std::string statusText(int status) {
  static const std::map<int, const char*> phrases = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = phrases.find(status);
  return it == phrases.end() ? std::to_string(status) : fmt::format("{} {}", status, it->second);
}

gzipBody::gzipBody(std::unique_ptr<Body> inner) : inner_(std::move(inner)) {
  // ok_ records whether inflate setup worked; Read refuses to run without it.
  ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
}

Result<size_t> gzipBody::Read(const Context& ctx, std::span<char> buf) {
  if (!ok_) return base::errors::New("gzip: cannot start inflating");
  for (;;) {
    if (in_.empty() && !eof_) {
      char raw[4096];
      Result<size_t> n = inner_->Read(ctx, raw);
      if (!n) return n.error();
      // A zero-byte read from the inner body marks its end; any input left is still inflated.
      if (*n == 0) eof_ = true;
      in_.assign(raw, *n);
    }
    if (in_.empty() && eof_) return size_t{0};
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(in_.size());
    z_.next_out = reinterpret_cast<Bytef*>(buf.data());
    z_.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in_.erase(0, in_.size() - z_.avail_in);
    const size_t out = buf.size() - z_.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return base::errors::New("gzip: invalid data");
    if (out > 0) return out;
    if (rc == Z_STREAM_END) return size_t{0};
  }
}

// Repeated calls do nothing; the first also closes the inner body.
void gzipBody::Close() {
  if (closed_) return;
  closed_ = true;
  if (ok_) inflateEnd(&z_);
  inner_->Close();
}

// Uppercases the first letter and each letter after a hyphen, e.g. content-type gives
// Content-Type; a name that is not a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// A CR, LF or NUL in a value would break the header line, so the request is rejected before
// anything is sent.
Error ValidateRequest(const Request& r) {
  if (!isToken(r.method)) return base::errors::New(fmt::format("invalid method {:?}", r.method));
  auto badValue = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
  for (const auto& [k, v] : r.headers) {
    if (!isToken(k)) return base::errors::New(fmt::format("invalid header field name {:?}", k));
    if (badValue(v)) return base::errors::New(fmt::format("invalid header field value for {:?}", k));
  }
  if (badValue(r.host)) return base::errors::New("invalid Host header");
  return Error();
}

// When the pool is full, the oldest idle stream is closed to make room; each entry records when it
// went idle.
void Client::putIdle(const std::string& key, std::unique_ptr<netio::Stream> s) {
  std::lock_guard lock(mu_);
  if (idle_.size() >= o_.max_idle) {
    (void)idle_.front().s->Close();
    idle_.erase(idle_.begin());
  }
  idle_.push_back({key, std::move(s), base::time::SteadyNanos()});
}

// Expired entries are closed and removed during the scan; the first fresh entry with the key is
// taken out and returned.
std::unique_ptr<netio::Stream> Client::takeIdle(const std::string& key) {
  std::lock_guard lock(mu_);
  const int64_t now = base::time::SteadyNanos();
  const int64_t maxAge = o_.idle_timeout / base::time::Nanosecond;
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->since > maxAge) {
      (void)it->s->Close();
      it = idle_.erase(it);
      continue;
    }
    if (it->key == key) {
      std::unique_ptr<netio::Stream> s = std::move(it->s);
      idle_.erase(it);
      return s;
    }
    ++it;
  }
  return nullptr;
}

std::shared_ptr<h2conn> Client::sharedH2(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = h2_.find(key);
  if (it == h2_.end()) return nullptr;
  std::shared_ptr<h2conn> c = it->second;
  // IdleSince 0 means streams are still open, so the age limit applies only to an idle connection.
  const int64_t idle = c->IdleSince();
  if (!c->Usable() || (idle != 0 && base::time::SteadyNanos() - idle > o_.idle_timeout / base::time::Nanosecond)) {
    h2_.erase(it);  // streams still open on it finish there; it closes with the last one
    if (idle != 0) c->Close();
    return nullptr;
  }
  return c;
}

void Client::CloseIdleConnections() {
  std::lock_guard lock(mu_);
  for (auto& c : idle_) (void)c.s->Close();
  idle_.clear();
  // An HTTP/2 connection with open streams is only let go: it closes after its last stream.
  for (auto& [key, c] : h2_) {
    if (c->IdleSince() != 0) c->Close();
  }
  h2_.clear();
}

Result<Response> Client::roundTrip(const Context& ctx, const Request& req, const net::URL& u) {
  if (u.scheme != "http" && u.scheme != "https") {
    return base::errors::New(fmt::format("unsupported protocol scheme {:?}", u.scheme));
  }
  if (u.host.empty()) return base::errors::New("no Host in request URL");
  const std::string key = poolKey(u);
  std::string target = u.path.empty() ? "/" : u.path;
  if (!u.raw_query.empty()) target += "?" + u.raw_query;
  // req.host overrides the URL host in the Host header.
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, target, req.host.empty() ? u.host : req.host);
  bool ua = false, ae = false;
  for (const auto& [k, v] : req.headers) {
    head += k + ": " + v + "\r\n";
    ua |= k == "User-Agent";
    ae |= k == "Accept-Encoding";
  }
  if (!ua) head += "User-Agent: quorvin-agent\r\n";
  if (!ae) head += "Accept-Encoding: gzip\r\n";
  // Content-Length goes out for any body, and for POST, PUT and PATCH even when it is 0.
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += fmt::format("Content-Length: {}\r\n", req.body.size());
  }
  head += "\r\n";

  // A pooled connection may have been closed by the server meanwhile, and an HTTP/2 stream may
  // be refused unprocessed (a GOAWAY crossing the request): one fresh retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (u.scheme == "https") {
      // Only the first attempt may reuse a shared HTTP/2 connection; the retry dials fresh.
      if (std::shared_ptr<h2conn> h = attempt == 0 ? sharedH2(key) : nullptr) {
        bool retry = false;
        Result<Response> r = h->RoundTrip(ctx, req, u, true, retry);
        // Only a stream refused unprocessed, with ctx still live, falls through to the retry.
        if (r || !retry || ctx.Done()) return r;
        continue;
      }
    }
    std::unique_ptr<netio::Stream> s = attempt == 0 ? takeIdle(key) : nullptr;
    // Only a failure on a pooled stream is retried; the same failure on a freshly dialed stream is
    // returned.
    const bool pooled = s != nullptr;
    if (!s) {
      const std::string port = u.Port().empty() ? (u.scheme == "https" ? "443" : "80") : u.Port();
      Result<std::unique_ptr<netio::Stream>> c = o_.dial(ctx, "tcp", net::JoinHostPort(u.Hostname(), port));
      if (!c) return c.error();
      s = std::move(*c);
      if (u.scheme == "https") {
        netio::TLSConfig cfg{.server_name = u.Hostname(), .insecure_skip_verify = o_.insecure_skip_verify,
                             .root_ca_pem = o_.root_ca_pem, .alpn = {"h2", "http/1.1"}};
        // The handshake gets its own timeout inside ctx.
        base::context::CancelGuard hs = base::context::WithTimeout(ctx, o_.tls_handshake_timeout);
        Result<std::unique_ptr<netio::TLSStream>> t = netio::TLSClient(hs.ctx, std::move(s), cfg);
        if (!t) return t.error();
        // When ALPN picks h2, the new connection is stored for its origin and this request goes
        // over it.
        if ((*t)->NegotiatedProtocol() == "h2") {
          Result<std::shared_ptr<h2conn>> h = h2conn::Start(ctx, std::move(*t));
          if (!h) return h.error();
          {
            std::lock_guard lock(mu_);
            h2_[key] = *h;  // later requests to this origin share it
          }
          bool retry = false;
          return (*h)->RoundTrip(ctx, req, u, false, retry);
        }
        s = std::move(*t);
      }
    }
    // The deadline bounds writing the head and reading the response head; it is cleared once the
    // headers are read.
    if (std::optional<int64_t> dl = ctx.Deadline()) s->SetDeadline(*dl);
    Error werr = s->Write(ctx, head + req.body);
    reader r{s.get()};
    Result<std::string> status = werr ? Result<std::string>(werr) : r.line(ctx);
    if (!status) {
      (void)s->Close();
      if (pooled && !ctx.Done()) continue;
      return status.error();
    }
    Response resp;
    resp.protocol = "HTTP/1.1";
    std::string_view sl = *status;
    // Needs HTTP/1.x, a space and three digits: HTTP/1.1 200 OK gives status 200 and status_text
    // 200 OK.
    if (sl.size() < 12 || sl.substr(0, 7) != "HTTP/1." || sl[8] != ' ' ||
        std::from_chars(sl.data() + 9, sl.data() + 12, resp.status).ec != std::errc()) {
      (void)s->Close();
      return base::errors::New(fmt::format("malformed HTTP response {:?}", sl.substr(0, 64)));
    }
    resp.status_text = std::string(sl.substr(9));
    size_t headBytes = 0;
    for (;;) {
      Result<std::string> l = r.line(ctx);
      if (!l) {
        (void)s->Close();
        return l.error();
      }
      if (l->empty()) break;
      headBytes += l->size();
      if (headBytes > kMaxHead) {
        (void)s->Close();
        return base::errors::New("response headers too large");
      }
      size_t colon = l->find(':');
      // A header line without a colon is skipped; for a repeated name the last value wins.
      if (colon == std::string::npos) continue;
      resp.headers[CanonicalHeaderKey(l->substr(0, colon))] = std::string(base::text::TrimSpace(l->substr(colon + 1)));
    }
    // Zero clears the deadline, so body reads are bounded only by the ctx passed to each read.
    s->SetDeadline(0);
    body::Framing f = body::Framing::kClose;
    int64_t length = -1;
    auto h = [&](const char* k) -> std::string {
      auto it = resp.headers.find(k);
      return it == resp.headers.end() ? "" : base::text::ToLower(it->second);
    };
    // HEAD, 204, 304 and 1xx carry no body; chunked is chosen over Content-Length; with neither,
    // the body runs until the connection closes.
    if (req.method == "HEAD" || resp.status == 204 || resp.status == 304 || resp.status / 100 == 1) {
      f = body::Framing::kNone;
    } else if (h("Transfer-Encoding").find("chunked") != std::string::npos) {
      f = body::Framing::kChunked;
    } else if (std::string cl = h("Content-Length"); !cl.empty()) {
      if (std::from_chars(cl.data(), cl.data() + cl.size(), length).ec != std::errc() || length < 0) {
        (void)s->Close();
        return base::errors::New("malformed Content-Length");
      }
      f = body::Framing::kLength;
    }
    // A close-delimited body ends with its connection, so it is never pooled, and neither is one
    // the server marks close.
    const bool reusable = f != body::Framing::kClose && h("Connection") != "close";
    const bool gzip = h("Content-Encoding") == "gzip";
    // Content-Length counts compressed bytes, so it is dropped along with Content-Encoding once
    // body decodes the data.
    if (gzip) {
      resp.headers.erase("Content-Encoding");
      resp.headers.erase("Content-Length");
    }
    resp.body = std::make_unique<body>(this, key, std::move(s), std::move(r), f, length, gzip, reusable);
    return resp;
  }
  return base::errors::New("connection lost");
}

// Each pass parses url and makes one round trip, stopping at a non-redirect, a missing Location or
// an unset check_redirect; made counts the requests so far and is passed to check_redirect.
Result<Response> Client::Do(const Context& ctx, const Request& in) {
  if (Error e = ValidateRequest(in)) return wrapURL(in, in.url, e);
  Request req = in;
  std::string url = in.url;
  for (int made = 1;; ++made) {
    Result<net::URL> u = net::ParseURL(url);
    if (!u) return wrapURL(req, url, u.error());
    Result<Response> resp = roundTrip(ctx, req, *u);
    if (!resp) return wrapURL(req, url, resp.error());
    resp->final_url = url;
    auto loc = resp->headers.find("Location");
    if (!o_.check_redirect || !isRedirect(resp->status) || loc == resp->headers.end()) return resp;
    // Resolve the Location against the current URL.
    std::string next = loc->second;
    bool relative = false;
    if (next.starts_with("//")) {
      next = u->scheme + ":" + next;
    } else if (next.find("://") == std::string::npos) {
      relative = true;
      std::string base = u->scheme + "://" + u->host;
      if (!next.starts_with("/")) {
        std::string dir = u->path.substr(0, u->path.rfind('/') + 1);
        next = (dir.empty() ? "/" : dir) + next;
      }
      next = base + next;
    }
    Result<net::URL> nu = net::ParseURL(next);
    if (!nu) return wrapURL(req, url, nu.error());
    if (Error e = o_.check_redirect(*nu, made)) {
      resp->body->Close();
      return wrapURL(req, next, e);
    }
    resp->body->Close();
    // 301, 302 and 303 resend as GET (HEAD stays HEAD) without a body; 307 and 308 keep method and
    // body.
    if (resp->status == 301 || resp->status == 302 || resp->status == 303) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
    }
    // An absolute Location drops the Host override, while a relative one keeps it because the host
    // is unchanged.
    if (!relative) req.host.clear();
    // Authorization and Cookie headers are not carried to a different host.
    if (base::text::ToLower(nu->Hostname()) != base::text::ToLower(u->Hostname())) {
      std::erase_if(req.headers, [](const auto& kv) { return kv.first == "Authorization" || kv.first == "Cookie"; });
    }
    url = next;
  }
}

}  // namespace quorvin::agent::httpclient
