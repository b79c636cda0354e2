/*
 * Opens TCP tunnels through an HTTP proxy with the CONNECT method. newHTTPConnect checks the spec
 * and returns a dial closure. Each dial first validates the target with checkTarget and then
 * reaches the proxy through guardDialer. It sends CONNECT with optional Basic credentials, reads
 * the response head under a deadline, and maps a non-200 status to a reason code with
 * connectStatusReason. Bytes that the proxy sent after the head are replayed first by
 * bufferedConn, and every failure becomes a ProxyError with at_target false.
 */
#include <fmt/format.h>

#include <charconv>

#include "agent/internal/proxy/types_internal.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::proxy {

namespace {

constexpr size_t kHeadLimit = 4096;

// The proxy connection after a 200 answer whose read already took bytes of the target: those
// are read first.
class bufferedConn final : public netio::Stream {
 public:
  bufferedConn(std::unique_ptr<netio::Stream> s, std::string pending) : s_(std::move(s)), pending_(std::move(pending)) {}
  base::Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    // Once the leftover bytes are drained, reads go straight to the proxy stream. A read never
    // mixes pending bytes with fresh ones, so it may return fewer bytes than buf holds.
    if (pending_.empty()) return s_->Read(ctx, buf);
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.erase(0, n);
    return n;
  }
  Error Write(const Context& ctx, std::string_view data) override { return s_->Write(ctx, data); }
  Error Close() override { return s_->Close(); }
  net::AddrPort LocalAddr() const override { return s_->LocalAddr(); }
  net::AddrPort RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(int64_t ns) override { s_->SetReadDeadline(ns); }
  void SetWriteDeadline(int64_t ns) override { s_->SetWriteDeadline(ns); }

 private:
  std::unique_ptr<netio::Stream> s_;
  std::string pending_;
};

bool hostChar(char c) {
  // Only letters, digits, '-', '.' and '_' are allowed. This keeps CR, LF, spaces and colons out
  // of the CONNECT line and Host header built from the target.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

Error ctxError(const Context& ctx) { return ctx.Err(); }

}  // namespace

std::string proxyAddress(const config::ProxySpec& spec) {
  return net::JoinHostPort(spec.Host, std::to_string(spec.Port));
}

int connectStatusReason(int status) {
  switch (status) {
    case 401:
    case 407:
      return 82;
    case 403:
    case 405:
    case 502:
    case 503:
    case 504:
      return 84;
  }
  // Codes not listed above: any other 4xx gives 85 (404 does). Everything else, such as 201, 302
  // or 500, gives 81.
  if (status >= 400 && status <= 499) return 85;
  return 81;
}

Error checkTarget(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return MakeProxyError(85, false, base::errors::New(fmt::format("proxy target {:?}: {}", address, why)));
  };
  base::Result<net::HostPort> hp = net::SplitHostPort(address);
  if (!hp) return bad("not host:port");
  int port = 0;
  // from_chars must consume the whole port. '+80' fails at the sign, '80x' leaves a tail, and
  // '99999' fails the range check.
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 1 || port > 65535) {
    return bad("port is not a number in 1-65535");
  }
  // An IP literal is accepted as it is. SplitHostPort has already removed the brackets of an IPv6
  // target such as [2001:db8::1]:443.
  if (net::ParseAddr(hp->host)) return Error();
  // 253 characters is the longest a DNS name can be in text form.
  if (hp->host.empty() || hp->host.size() > 253) return bad("bad host");
  for (char c : hp->host) {
    if (!hostChar(c)) return bad("bad host");
  }
  return Error();
}

namespace {

base::Result<std::unique_ptr<netio::Stream>> dialHTTPConnect(const Context& ctx, const guardDialer& gd,
                                                             const std::string& proxyAddr, std::string_view target,
                                                             Duration timeout, const std::string& auth) {
  // The check runs before dialing, so a malformed target never reaches the proxy and fails with
  // code 85.
  if (Error e = checkTarget(target)) return e;
  base::Result<std::unique_ptr<netio::Stream>> conn = gd.DialContext(ctx, "tcp", proxyAddr);
  if (!conn) {
    if (base::errors::As<guard::BlockedError>(conn.error())) return conn.error();
    return MakeProxyError(81, false, conn.error());
  }
  std::unique_ptr<netio::Stream> s = std::move(*conn);
  // The caller's scope bounds every read and write below; the deadline bounds a silent proxy.
  s->SetDeadline(base::time::SteadyNanos() + (timeout / base::time::Nanosecond));
  std::string req = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  // auth already holds the scheme and the encoded credentials, for example 'Basic ' followed by
  // the Base64 of 'user:'.
  if (!auth.empty()) req += "Proxy-Authorization: " + auth + "\r\n";
  req += "\r\n";
  if (Error e = s->Write(ctx, req)) {
    (void)s->Close();
    return MakeProxyError(81, false, base::errors::Wrap(e, "write CONNECT"));
  }
  std::string head;
  size_t end = std::string::npos;
  char buf[kHeadLimit];
  while (end == std::string::npos) {
    Error fail;
    // The read window below shrinks to kHeadLimit - head.size(), so head can reach 4096 bytes but
    // never pass it. A head that is full without a blank line is refused.
    if (head.size() >= kHeadLimit) {
      fail = base::errors::New("response head too long");
    } else {
      base::Result<size_t> n = s->Read(ctx, std::span<char>(buf, kHeadLimit - head.size()));
      if (!n) {
        fail = n.error();
      } else {
        head.append(buf, *n);
        end = head.find("\r\n\r\n");
      }
    }
    if (fail) {
      (void)s->Close();
      // When the caller's context is done, its error is reported instead of the read error, so
      // errors::Is can recognise a cancelled dial.
      if (Error c = ctxError(ctx)) return MakeProxyError(81, false, c);
      return MakeProxyError(81, false, base::errors::Wrap(fail, "read CONNECT response"));
    }
  }
  // Status line: HTTP/1.x SP code SP reason.
  std::string_view line(head.data(), head.find("\r\n"));
  int status = 0;
  // For 'HTTP/1.1 200 Connection established': bytes 0-6 are 'HTTP/1.', byte 8 is the space, and
  // bytes 9-11 are the code. Byte 12 must end the line or be a space.
  bool ok = line.size() >= 12 && line.substr(0, 7) == "HTTP/1." && line[8] == ' ';
  if (ok) {
    auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
    ok = ec == std::errc() && p == line.data() + 12 && (line.size() == 12 || line[12] == ' ');
  }
  if (!ok) {
    (void)s->Close();
    return MakeProxyError(81, false,
                          base::errors::New(fmt::format("read CONNECT response: malformed HTTP status line {:?}",
                                                        line.substr(0, 64))));
  }
  if (status != 200) {
    (void)s->Close();
    // line.substr(9) is the code plus the reason, for example '407 Proxy Authentication Required'.
    return MakeProxyError(connectStatusReason(status), false,
                          base::errors::New(fmt::format("proxy CONNECT returned {}", line.substr(9))));
  }
  // The connect-phase deadline is set back to 0 before the tunnel is handed to the caller.
  s->SetDeadline(0);
  // end + 4 skips the blank line. Anything after it came from the target behind the proxy.
  std::string rest = head.substr(end + 4);
  if (rest.empty()) return s;
  return std::unique_ptr<netio::Stream>(std::make_unique<bufferedConn>(std::move(s), std::move(rest)));
}

}  // namespace

base::Result<Funcs> newHTTPConnect(const Context&, const config::ProxySpec& spec, const guard::Guard& g) {
  // The failure goes through invalidConfigError so that the manager caches it instead of
  // rebuilding on every probe.
  if (spec.Host.empty() || spec.Port <= 0) {
    return invalidConfigError(base::errors::New("http proxy needs a host and port"));
  }
  const Duration timeout = spec.ProxyConnectTimeout();
  // The guard copy and the dialer are shared by every call of the closure below.
  auto gd = std::make_shared<guardDialer>(std::make_shared<const guard::Guard>(g), timeout);
  std::string auth;
  if (!spec.Username.empty()) auth = "Basic " + base::crypto::Base64Std(spec.Username + ":" + spec.Password);
  std::string addr = proxyAddress(spec);
  Funcs f;
  f.dial = [gd, addr, timeout, auth](const Context& ctx, std::string_view network,
                                     std::string_view address) -> base::Result<std::unique_ptr<netio::Stream>> {
    // CONNECT carries only a byte stream, so UDP networks are refused with ErrCannotCarry in the
    // chain, which ProxyReason maps to 85. No connection is made.
    if (network == "udp" || network == "udp4" || network == "udp6") {
      return base::errors::Make(fmt::format("{}: http CONNECT cannot carry UDP", ErrCannotCarry().text()),
                                {ErrCannotCarry()});
    }
    return dialHTTPConnect(ctx, *gd, addr, address, timeout, auth);
  };
  // Only dial is set; pinger, listenPacket, traceProbe and closeFn stay empty.
  return f;
}

}  // namespace quorvin::agent::proxy

namespace quorvin::agent::proxy {

Registry DefaultRegistry() {
  Registry r;
  r.Register(config::kProxyHTTP, newHTTPConnect);
  r.Register(config::kProxySOCKS5, newSOCKS5);
  return r;
}

}  // namespace quorvin::agent::proxy
