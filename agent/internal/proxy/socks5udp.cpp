/*
 * Runs UDP through a SOCKS5 proxy: dialSOCKS5UDP opens a TCP control stream, negotiates, asks for
 * an association and dials the UDP relay address the proxy returns. socks5UDPConn owns both
 * sockets; send prefixes each payload with a SOCKS5 UDP header, and receive strips that header
 * with parseSOCKS5UDPDatagram. A watcher thread reads the control stream until it fails and then
 * closes both sockets, so an association the proxy ends cannot stay open on the relay alone.
 * dialSOCKS5UDPConn first fixes the destination, either from the text as given (remote) or vetted
 * and resolved by the guard, and wraps the conn in socks5UDPSession, whose Write always goes to
 * that destination.
 */
#include <fmt/format.h>

#include <charconv>

#include "agent/internal/proxy/socks5_internal.h"

namespace quorvin::agent::proxy {

namespace {

// The largest header: RSV, FRAG, ATYP, a 255-byte name with its length, the port.
constexpr size_t kMaxHeader = 3 + 1 + 1 + 255 + 2;


// The proxy may report its relay on one of these any-address hosts; dialSOCKS5UDP then dials the
// proxy's own host instead.
bool isWildcardHost(std::string_view h) { return h == "0.0.0.0" || h == "::"; }

// The connected form of an association.
class socks5UDPSession final : public netio::Datagram {
 public:
  // Owns the association; d_ stays fixed for the session's whole life.
  socks5UDPSession(std::unique_ptr<socks5UDPConn> c, socks5UDPDest d) : c_(std::move(c)), d_(std::move(d)) {}
  // The sender address is dropped, so the caller only gets the byte count.
  base::Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    base::Result<std::pair<size_t, net::AddrPort>> r = c_->receive(ctx, buf);
    if (!r) return r.error();
    return r->first;
  }
  // Every Write goes to the destination chosen at dial time, which may be a name for the proxy to
  // resolve.
  Error Write(const Context& ctx, std::string_view data) override { return c_->send(ctx, d_, data); }
  // WriteTo still reaches any IP address, bypassing d_.
  Error WriteTo(const Context& ctx, std::string_view data, const net::AddrPort& to) override {
    return c_->WriteTo(ctx, data, to);
  }
  base::Result<netio::Packet> ReadFrom(const Context& ctx, std::span<char> buf) override { return c_->ReadFrom(ctx, buf); }
  Error Close() override { return c_->Close(); }
  net::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  // A name destination has no address to report.
  net::AddrPort RemoteAddr() const override { return {.addr = d_.ip, .port = static_cast<uint16_t>(d_.port)}; }
  void SetReadDeadline(int64_t ns) override { c_->SetReadDeadline(ns); }
  void SetWriteDeadline(int64_t ns) override { c_->SetWriteDeadline(ns); }

 private:
  std::unique_ptr<socks5UDPConn> c_;
  socks5UDPDest d_;
};

}  // namespace

// The header is two reserved bytes, a FRAG byte, an address type and then the address and port;
// the returned payload is a view into b, so it is valid only while b's bytes are.
base::Result<socks5Datagram> parseSOCKS5UDPDatagram(std::string_view b) {
  if (b.size() < 4) return base::errors::New("socks5 udp datagram too short");
  // A nonzero FRAG byte marks part of a fragmented datagram, which is rejected outright.
  if (b[2] != 0) return base::errors::New("socks5 udp fragmentation is not supported");
  const int atyp = static_cast<uint8_t>(b[3]);
  size_t pos = 4, n = 0;
  if (atyp == 0x01) {
    n = 4;
  } else if (atyp == 0x04) {
    n = 16;
  } else if (atyp == 0x03) {
    if (b.size() < 5) return base::errors::New("socks5 udp datagram truncated");
    n = static_cast<uint8_t>(b[4]);
    pos = 5;
  } else {
    return base::errors::New(fmt::format("socks5 udp unknown address type {:#04x}", atyp));
  }
  // IPv4 needs at least 4+4+2 = 10 bytes; a 3-byte name needs 5+3+2 = 10; a payload may be empty.
  if (b.size() < pos + n + 2) return base::errors::New("socks5 udp datagram truncated");
  socks5Datagram d;
  // A name source leaves from.addr default, so only its port is reported.
  if (atyp != 0x03) {
    net::Addr a = net::Addr::FromBytes(b.substr(pos, n));
    // An IPv4-mapped IPv6 source is unmapped so it compares equal to the plain IPv4 address.
    d.from.addr = a.Is4In6() ? a.Unmap() : a;
  }
  // The port is big-endian: bytes 0x1F 0x90 give 8080.
  d.from.port = static_cast<uint16_t>((static_cast<uint8_t>(b[pos + n]) << 8) | static_cast<uint8_t>(b[pos + n + 1]));
  d.payload = b.substr(pos + n + 2);
  return d;
}

socks5UDPConn::socks5UDPConn(std::unique_ptr<netio::Datagram> relay, std::unique_ptr<netio::Stream> control)
    : relay_(std::move(relay)), control_(std::move(control)) {
  // Any Read failure, including the proxy closing the TCP stream, ends the association; the bytes
  // read are discarded.
  watcher_ = std::thread([this] {
    char buf[512];
    Context bg;
    while (control_->Read(bg, buf)) {
    }
    (void)closeOnce();  // the proxy ended the association
  });
}

// Both sockets are closed before the join, so the watcher is waited on only after its stream is
// closed.
socks5UDPConn::~socks5UDPConn() {
  (void)closeOnce();
  if (watcher_.joinable()) watcher_.join();
}

// Shares once_ with Close, so whichever runs first records closeErr_ and the other does nothing;
// this variant always returns an empty Error.
Error socks5UDPConn::closeOnce() {
  std::call_once(once_, [this] {
    Error r = relay_->Close();
    Error c = control_->Close();
    closeErr_ = r ? r : c;
  });
  return Error();
}

Error socks5UDPConn::Close() {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    Error r = relay_->Close();
    Error c = control_->Close();
    closeErr_ = r ? r : c;
  });
  // Only the call that actually closed reports the close error; later calls return an empty Error.
  return first ? closeErr_ : Error();
}

Error socks5UDPConn::send(const Context& ctx, const socks5UDPDest& dest, std::string_view data) {
  base::Result<std::string> addr = socks5AddrBytes(dest);
  if (!addr) return addr.error();
  // Two reserved bytes and a zero FRAG byte, then the encoded destination and the payload.
  std::string dgram(3, '\0');
  dgram += *addr;
  dgram += data;
  return relay_->Write(ctx, dgram);
}

Error socks5UDPConn::WriteTo(const Context& ctx, std::string_view data, const net::AddrPort& to) {
  // An unresolved name has no valid addr here; names can be sent only through the session's fixed
  // destination.
  if (!to.addr.IsValid()) return base::errors::New(fmt::format("socks5 udp destination {} is not an IP address", to.String()));
  return send(ctx, socks5UDPDest{.ip = to.addr, .port = to.port}, data);
}

base::Result<std::pair<size_t, net::AddrPort>> socks5UDPConn::receive(const Context& ctx, std::span<char> buf) {
  // Room for buf plus the largest header, so a payload that fills buf is never cut by the header:
  // a 1500-byte buf reads up to 1762 bytes.
  std::string in(buf.size() + kMaxHeader, '\0');
  for (;;) {
    base::Result<size_t> n = relay_->Read(ctx, std::span<char>(in.data(), in.size()));
    if (!n) return n.error();
    base::Result<socks5Datagram> d = parseSOCKS5UDPDatagram(std::string_view(in.data(), *n));
    // Only a failed relay Read ends the loop with an error; unparsable datagrams just wait for the
    // next one.
    if (!d) continue;  // fragments and malformed headers are dropped
    // Payload beyond buf is silently truncated, and the returned count is what was copied.
    size_t k = std::min(buf.size(), d->payload.size());
    std::copy_n(d->payload.data(), k, buf.data());
    return std::pair{k, d->from};
  }
}

base::Result<netio::Packet> socks5UDPConn::ReadFrom(const Context& ctx, std::span<char> buf) {
  base::Result<std::pair<size_t, net::AddrPort>> r = receive(ctx, buf);
  if (!r) return r.error();
  return netio::Packet{.n = r->first, .from = r->second};
}

base::Result<size_t> socks5UDPConn::Read(const Context& ctx, std::span<char> buf) {
  base::Result<std::pair<size_t, net::AddrPort>> r = receive(ctx, buf);
  if (!r) return r.error();
  return r->first;
}

// Without a fixed destination there is nothing to write to; callers must use WriteTo or the
// session.
Error socks5UDPConn::Write(const Context&, std::string_view) {
  return base::errors::New("socks5 udp: write on an unconnected association");
}

base::Result<std::unique_ptr<socks5UDPConn>> dialSOCKS5UDP(const Context& ctx, const guardDialer& gd,
                                                           const std::string& proxyAddr, const std::string& user,
                                                           const std::string& pass) {
  base::Result<std::unique_ptr<netio::Stream>> conn = gd.DialContext(ctx, "tcp", proxyAddr);
  if (!conn) {
    // A guard block is passed through unwrapped so it is not reported as an unreachable proxy
    // (reason 81).
    if (base::errors::As<guard::BlockedError>(conn.error())) return conn.error();
    return MakeProxyError(81, false, conn.error());
  }
  std::unique_ptr<netio::Stream> control = std::move(*conn);
  // Closes the control stream on every failure after it was opened; once the conn is built, the
  // conn owns it instead.
  auto closeWith = [&](Error e) {
    (void)control->Close();
    return e;
  };
  if (Error e = socks5Negotiate(ctx, *control, user, pass)) return closeWith(e);
  // Sends the fixed 10-byte associate request; the reply is read as a 4-byte head and then the
  // bound address whose type is rep[3].
  if (Error e = control->Write(ctx, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    return closeWith(socks5Fail(81, fmt::format("socks5 udp associate: {}", e.text()), e));
  }
  char rep[4];
  if (Error e = readFull(ctx, *control, rep, 4)) {
    return closeWith(socks5Fail(81, fmt::format("socks5 udp associate reply: {}", e.text()), e));
  }
  if (rep[0] != 5) {
    return closeWith(socks5Fail(81, fmt::format("socks5 version {} not supported by proxy", static_cast<uint8_t>(rep[0]))));
  }
  // Any nonzero reply code is mapped to its own reason by socks5ReplyReason rather than a fixed
  // one.
  if (const int code = static_cast<uint8_t>(rep[1]); code != 0) {
    return closeWith(MakeProxyError(socks5ReplyReason(code), false,
                                    base::errors::New("socks5 udp associate refused: " + socks5ReplyText(code))));
  }
  base::Result<socks5Addr> bnd = readSOCKS5Addr(ctx, *control, static_cast<uint8_t>(rep[3]));
  if (!bnd) return closeWith(MakeProxyError(81, false, bnd.error()));
  std::string host = bnd->host;
  if (isWildcardHost(host)) {
    base::Result<net::HostPort> hp = net::SplitHostPort(proxyAddr);
    if (!hp) {
      return closeWith(socks5Fail(85, fmt::format("socks5 relay address is wildcard and proxy address {:?} is unparsable",
                                            proxyAddr)));
    }
    host = hp->host;
  }
  base::Result<std::unique_ptr<netio::Stream>> relay =
      gd.DialContext(ctx, "udp", net::JoinHostPort(host, std::to_string(bnd->port)));
  if (!relay) {
    if (base::errors::As<guard::BlockedError>(relay.error())) return closeWith(relay.error());
    return closeWith(MakeProxyError(81, false, relay.error()));
  }
  // DialContext returns a Stream; the relay must also be a Datagram for packet reads and writes.
  auto* dg = dynamic_cast<netio::Datagram*>(relay->get());
  if (!dg) return closeWith(socks5Fail(81, "socks5 relay: not a datagram socket"));
  // Ownership moves from the Stream pointer only after the cast succeeded; on failure that pointer
  // still owns and destroys the socket.
  relay->release();
  return std::make_unique<socks5UDPConn>(std::unique_ptr<netio::Datagram>(dg), std::move(control));
}

base::Result<std::unique_ptr<netio::Datagram>> dialSOCKS5UDPConn(const Context& ctx, const guardDialer& gd,
                                                                 const guard::Guard& g, const std::string& proxyAddr,
                                                                 const std::string& user, const std::string& pass,
                                                                 std::string_view address, bool remote) {
  socks5UDPDest dest;
  if (remote) {
    base::Result<net::HostPort> hp = net::SplitHostPort(address);
    if (!hp) return MakeProxyError(85, false, hp.error());
    int port = 0;
    auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // from_chars must consume the whole string: "53x" stops at 'x' and fails, "0" and "70000" fail
    // the range.
    if (hp->port.empty() || ec != std::errc() || p != hp->port.data() + hp->port.size() || port < 1 || port > 65535) {
      return socks5Fail(85, fmt::format("socks5 udp destination port {:?} is not in 1-65535", hp->port));
    }
    dest.port = port;
    // An IP literal is sent as an address, anything else as a name that only the proxy resolves.
    if (base::Result<net::Addr> ip = net::ParseAddr(hp->host)) {
      dest.ip = ip->Is4In6() ? ip->Unmap() : *ip;
    } else {
      dest.host = hp->host;
    }
  } else {
    // The local path resolves and vets the address through the guard before any proxy traffic; a
    // block passes through as is, other failures are reason 83.
    base::Result<net::AddrPort> ap = g.VetUDPAddr(ctx, address);
    if (!ap) {
      if (base::errors::As<guard::BlockedError>(ap.error())) return ap.error();
      return MakeProxyError(83, false, ap.error());
    }
    dest.ip = ap->addr.Is4In6() ? ap->addr.Unmap() : ap->addr;
    dest.port = ap->port;
  }
  base::Result<std::unique_ptr<socks5UDPConn>> c = dialSOCKS5UDP(ctx, gd, proxyAddr, user, pass);
  if (!c) return c.error();
  // The destination is fixed before the association is dialed, so a bad address never opens proxy
  // connections.
  return std::unique_ptr<netio::Datagram>(std::make_unique<socks5UDPSession>(std::move(*c), std::move(dest)));
}

}  // namespace quorvin::agent::proxy
