/*
 * Implements the SOCKS5 client behind the socks5 proxy type: tables that turn reply codes into
 * text and reason codes, the greeting and authentication, encoding and decoding of addresses, and
 * TCP CONNECT. newSOCKS5 checks the spec and captures a guardDialer, the guard, the proxy address
 * and the credentials in Funcs closures. Its dial sends udp, udp4 and udp6 to the UDP association
 * path and every other network to CONNECT, and its listenPacket opens a bare association.
 * Handshake failures become ProxyErrors carrying reason codes, while guard refusals are returned
 * unchanged.
 */
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "agent/internal/proxy/socks5_internal.h"
#include "agent/internal/proxy/types_internal.h"

namespace quorvin::agent::proxy {

namespace {

// Big-endian, two bytes; any bits above 16 are masked off. For example, 443 gives 0x01 0xBB, which
// is the {1, 187} the tests expect.
std::string portBytes(int port) {
  return std::string{static_cast<char>((port >> 8) & 0xff), static_cast<char>(port & 0xff)};
}

}  // namespace

// Unlisted codes are printed in hex with a 0x prefix, padded to width 4. For example, 0x2a gives
// "reply code 0x2a".
std::string socks5ReplyText(int rep) {
  switch (rep) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported (the proxy has no UDP ASSOCIATE)";
    case 0x08: return "address type not supported";
  }
  return fmt::format("reply code {:#04x}", rep);
}

// Connection refused (0x05) alone maps to 2, and dialSOCKS5Connect marks only that code as at the
// target. Unlisted codes, such as 0x2a, fall back to 81.
int socks5ReplyReason(int rep) {
  switch (rep) {
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x06: return 84;
    case 0x05: return 2;
    case 0x07: case 0x08: return 85;
  }
  return 81;
}

Error socks5Negotiate(const Context& ctx, netio::Stream& s, const std::string& user, const std::string& pass) {
  // Without a username only no-auth is offered. With one, username/password (0x02) is offered as
  // well as no-auth (0x00). Both messages start with version 5 and then the method count.
  std::string greeting = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x02\x00", 4);
  if (Error e = s.Write(ctx, greeting)) return socks5Fail(81, fmt::format("socks5 greeting: {}", e.text()), e);
  char rep[2];
  if (Error e = readFull(ctx, s, rep, 2)) return socks5Fail(81, fmt::format("socks5 greeting reply: {}", e.text()), e);
  // Cast through uint8_t so that bytes such as 0xff are not read as negative where char is signed.
  const int ver = static_cast<uint8_t>(rep[0]), method = static_cast<uint8_t>(rep[1]);
  if (ver != 5) return socks5Fail(81, fmt::format("socks5 version {} not supported by proxy", ver));
  // The proxy may pick no-auth even when credentials were offered; that counts as success.
  if (method == 0x00) return Error();
  if (method == 0xff) return socks5Fail(82, "socks5 proxy rejected all offered authentication methods");
  if (method != 0x02) return socks5Fail(82, fmt::format("socks5 proxy selected unsupported auth method {:#04x}", method));
  // Reached when the proxy picks 0x02 although only no-auth was offered.
  if (user.empty()) return socks5Fail(82, "socks5 proxy requires username/password authentication");
  // Each length goes out as a single byte. This check runs only after the proxy has picked 0x02,
  // so an over-long username still works with a proxy that chooses no-auth.
  if (user.size() > 255 || pass.size() > 255) return socks5Fail(85, "socks5 username/password must each be at most 255 bytes");
  // Version 1, then the username and the password, each behind a one-byte length. For example,
  // user "u" with an empty password gives 01 01 'u' 00.
  std::string sub;
  sub += '\x01';
  sub += static_cast<char>(user.size());
  sub += user;
  sub += static_cast<char>(pass.size());
  sub += pass;
  if (Error e = s.Write(ctx, sub)) return socks5Fail(82, fmt::format("socks5 auth: {}", e.text()), e);
  if (Error e = readFull(ctx, s, rep, 2)) return socks5Fail(82, fmt::format("socks5 auth reply: {}", e.text()), e);
  // Only the status byte is checked; any nonzero value is a rejection.
  if (rep[1] != 0) return socks5Fail(82, "socks5 proxy rejected the supplied credentials");
  return Error();
}

// IPv4 takes 4 bytes and IPv6 takes 16. A name has a one-byte length of at most 255, which fits in
// buf. Two port bytes follow in every case.
base::Result<socks5Addr> readSOCKS5Addr(const Context& ctx, netio::Stream& s, int atyp) {
  socks5Addr out;
  char buf[256];
  size_t n = 0;
  if (atyp == 0x01) {
    n = 4;
  } else if (atyp == 0x04) {
    n = 16;
  } else if (atyp == 0x03) {
    if (Error e = readFull(ctx, s, buf, 1)) return base::errors::Wrap(e, "socks5 address length");
    n = static_cast<uint8_t>(buf[0]);
  } else {
    return base::errors::New(fmt::format("socks5 unknown address type {:#04x}", atyp));
  }
  if (Error e = readFull(ctx, s, buf, n)) return base::errors::Wrap(e, "socks5 address");
  if (atyp == 0x03) {
    out.host.assign(buf, n);
  } else {
    net::Addr a = net::Addr::FromBytes(std::string_view(buf, n));
    // A mapped IPv4 address is unmapped, so the host text is in dotted form.
    out.host = (a.Is4In6() ? a.Unmap() : a).String();
  }
  char p[2];
  if (Error e = readFull(ctx, s, p, 2)) return base::errors::Wrap(e, "socks5 port");
  out.port = (static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]);
  return out;
}

base::Result<std::string> socks5AddrBytes(const socks5UDPDest& d) {
  std::string out;
  if (!d.host.empty()) {
    if (d.host.size() > 255) return base::errors::New("socks5 udp destination host is longer than 255 bytes");
    out += '\x03';
    out += static_cast<char>(d.host.size());
    out += d.host;
  } else if (d.ip.IsValid()) {
    net::Addr a = d.ip.Is4In6() ? d.ip.Unmap() : d.ip;
    if (a.Is4()) {
      out += '\x01';
      auto b = a.As4();
      out.append(reinterpret_cast<const char*>(b.data()), 4);
    } else {
      out += '\x04';
      out.append(reinterpret_cast<const char*>(a.As16().data()), 16);
    }
  } else {
    return base::errors::New("socks5 udp destination is neither an address nor a host");
  }
  out += portBytes(d.port);
  return out;
}

// TCP CONNECT through the proxy. Failures are typed where they arise: the reply code, the
// method and authentication outcome, or the proxy being out of reach.
base::Result<std::unique_ptr<netio::Stream>> dialSOCKS5Connect(const Context& ctx, const guardDialer& gd,
                                                               const std::string& proxyAddr, std::string_view target,
                                                               const std::string& user, const std::string& pass,
                                                               Duration timeout) {
  // Checked before any connection is made, so a rejected target never reaches the proxy.
  if (Error e = checkTarget(target)) return e;
  std::optional<base::context::CancelGuard> bounded;
  // One timeout covers the dial, the negotiation and the reply reads together.
  Context scope = bounded.emplace(base::context::WithTimeout(ctx, timeout)).ctx;
  base::Result<std::unique_ptr<netio::Stream>> conn = gd.DialContext(scope, "tcp", proxyAddr);
  if (!conn) {
    // A policy refusal keeps its own type rather than becoming reason 81.
    if (base::errors::As<guard::BlockedError>(conn.error())) return conn.error();
    return MakeProxyError(81, false, conn.error());
  }
  std::unique_ptr<netio::Stream> s = std::move(*conn);
  // From here on, every failure closes the connection to the proxy before returning its error.
  auto closeWith = [&](Error e) {
    (void)s->Close();
    return e;
  };
  if (Error e = socks5Negotiate(scope, *s, user, pass)) return closeWith(e);
  base::Result<net::HostPort> hp = net::SplitHostPort(target);
  socks5UDPDest dest;
  // A literal target is sent as an address. Anything else is sent as a name for the proxy to
  // resolve.
  if (base::Result<net::Addr> ip = net::ParseAddr(hp->host)) {
    dest.ip = *ip;
  } else {
    dest.host = hp->host;
  }
  std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), dest.port);
  base::Result<std::string> addr = socks5AddrBytes(dest);
  if (!addr) return closeWith(MakeProxyError(85, false, addr.error()));
  // The request is version 5, command 1 (CONNECT) and a reserved zero, followed by the target's
  // address bytes.
  if (Error e = s->Write(scope, std::string("\x05\x01\x00", 3) + *addr)) {
    return closeWith(socks5Fail(81, fmt::format("socks5 connect: {}", e.text()), e));
  }
  char rep[4];
  // Reads version, reply code, reserved byte and address type; the bound address follows them.
  if (Error e = readFull(scope, *s, rep, 4)) return closeWith(socks5Fail(81, fmt::format("socks5 connect reply: {}", e.text()), e));
  if (rep[0] != 5) return closeWith(socks5Fail(81, fmt::format("socks5 version {} not supported by proxy", static_cast<uint8_t>(rep[0]))));
  const int code = static_cast<uint8_t>(rep[1]);
  if (code != 0) {
    Error e = base::errors::New(fmt::format("socks5 connect refused: {}", socks5ReplyText(code)));
    // A refusal by the target itself belongs to the target.
    return closeWith(MakeProxyError(socks5ReplyReason(code), code == 0x05, e));
  }
  // The bound address is read in full, so the stream returned starts at the first byte from the
  // target.
  base::Result<socks5Addr> bnd = readSOCKS5Addr(scope, *s, static_cast<uint8_t>(rep[3]));
  if (!bnd) return closeWith(MakeProxyError(81, false, bnd.error()));
  return s;
}

base::Result<Funcs> newSOCKS5(const Context&, const config::ProxySpec& spec, const guard::Guard& g) {
  // Missing host or port is marked as a configuration error, so the manager caches the failure.
  if (spec.Host.empty() || spec.Port <= 0) {
    return invalidConfigError(base::errors::New("socks5 proxy needs a host and port"));
  }
  const Duration timeout = spec.ProxyConnectTimeout();
  auto gd = std::make_shared<guardDialer>(std::make_shared<const guard::Guard>(g), timeout);
  // The guard is copied into shared ownership so the closures can keep using it after this call
  // returns.
  auto gp = std::make_shared<const guard::Guard>(g);
  std::string addr = proxyAddress(spec);
  // The password is dropped when there is no username, because the greeting offers authentication
  // only for a non-empty user.
  std::string user = spec.Username, pass = spec.Username.empty() ? "" : spec.Password;
  const bool remote = spec.DNSMode == "remote";
  Funcs f;
  f.dial = [=](const Context& ctx, std::string_view network,
               std::string_view address) -> base::Result<std::unique_ptr<netio::Stream>> {
    if (network == "udp" || network == "udp4" || network == "udp6") {
      base::Result<std::unique_ptr<netio::Datagram>> d =
          dialSOCKS5UDPConn(ctx, *gd, *gp, addr, user, pass, address, remote);
      if (!d) return d.error();
      return std::unique_ptr<netio::Stream>(std::move(*d));
    }
    return dialSOCKS5Connect(ctx, *gd, addr, address, user, pass, timeout);
  };
  // This uses a fresh Context bounded by the connect timeout rather than any caller's context.
  f.listenPacket = [=]() -> base::Result<std::unique_ptr<netio::Datagram>> {
    base::context::CancelGuard scope = base::context::WithTimeout(Context(), timeout);
    base::Result<std::unique_ptr<socks5UDPConn>> c = dialSOCKS5UDP(scope.ctx, *gd, addr, user, pass);
    if (!c) return c.error();
    return std::unique_ptr<netio::Datagram>(std::move(*c));
  };
  return f;
}

}  // namespace quorvin::agent::proxy
