// The SOCKS5 client of the socks5 proxy type (RFC 1928 with RFC 1929 authentication): the
// negotiation, CONNECT, and UDP ASSOCIATE with its datagram header, shared with the tests.
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "agent/internal/proxy/proxy_internal.h"

namespace quorvin::agent::proxy {

// A ProxyError with the reason; the text wraps cause when there is one.
inline Error socks5Fail(int reason, std::string text, Error cause = Error()) {
  Error e = cause ? base::errors::Make(std::move(text), {cause}) : base::errors::New(std::move(text));
  return MakeProxyError(reason, false, e);
}

// Reads exactly n bytes.
inline Error readFull(const Context& ctx, netio::Stream& s, char* out, size_t n) {
  return netio::ReadFull(ctx, s, std::span<char>(out, n));
}

std::string socks5ReplyText(int rep);
int socks5ReplyReason(int rep);

// The greeting and, when the proxy asks for it, the username/password exchange. Failures are
// ProxyErrors with their reason codes.
Error socks5Negotiate(const Context& ctx, netio::Stream& s, const std::string& user, const std::string& pass);

struct socks5Addr {
  std::string host;  // a name as received, or an address's text
  int port = 0;
};
base::Result<socks5Addr> readSOCKS5Addr(const Context& ctx, netio::Stream& s, int atyp);

// A destination as the datagram header names it: an address or a host name, never both.
struct socks5UDPDest {
  net::Addr ip;
  std::string host;
  int port = 0;
};
// ATYP, address and port bytes of a destination.
base::Result<std::string> socks5AddrBytes(const socks5UDPDest& d);

struct socks5Datagram {
  net::AddrPort from;  // invalid address when the source was a name
  std::string_view payload;
};
base::Result<socks5Datagram> parseSOCKS5UDPDatagram(std::string_view b);

// One UDP association: the relay socket and the control connection it lives on. A watcher task
// reads the control connection and closes the whole association when the proxy ends it.
class socks5UDPConn final : public netio::Datagram {
 public:
  socks5UDPConn(std::unique_ptr<netio::Datagram> relay, std::unique_ptr<netio::Stream> control);
  ~socks5UDPConn() override;

  Error WriteTo(const Context& ctx, std::string_view data, const net::AddrPort& to) override;
  base::Result<netio::Packet> ReadFrom(const Context& ctx, std::span<char> buf) override;
  // Unconnected: Read takes the next datagram from any source; Write has no destination.
  base::Result<size_t> Read(const Context& ctx, std::span<char> buf) override;
  Error Write(const Context& ctx, std::string_view data) override;
  Error Close() override;
  net::AddrPort LocalAddr() const override { return relay_->LocalAddr(); }
  net::AddrPort RemoteAddr() const override { return relay_->RemoteAddr(); }
  void SetReadDeadline(int64_t ns) override { relay_->SetReadDeadline(ns); }
  void SetWriteDeadline(int64_t ns) override { relay_->SetWriteDeadline(ns); }

  // Sends data with the header for dest.
  Error send(const Context& ctx, const socks5UDPDest& dest, std::string_view data);
  // The next datagram that parses, whatever its source.
  base::Result<std::pair<size_t, net::AddrPort>> receive(const Context& ctx, std::span<char> buf);

 private:
  Error closeOnce();

  std::unique_ptr<netio::Datagram> relay_;
  std::unique_ptr<netio::Stream> control_;
  std::once_flag once_;
  Error closeErr_;
  std::thread watcher_;
};

// Makes an association: greeting, authentication, UDP ASSOCIATE, the relay socket.
base::Result<std::unique_ptr<socks5UDPConn>> dialSOCKS5UDP(const Context& ctx, const guardDialer& gd,
                                                           const std::string& proxyAddr, const std::string& user,
                                                           const std::string& pass);
// A datagram session to one destination: remote mode sends a name unresolved, local mode
// resolves and vets it first.
base::Result<std::unique_ptr<netio::Datagram>> dialSOCKS5UDPConn(const Context& ctx, const guardDialer& gd,
                                                                 const guard::Guard& g, const std::string& proxyAddr,
                                                                 const std::string& user, const std::string& pass,
                                                                 std::string_view address, bool remote);
base::Result<std::unique_ptr<netio::Stream>> dialSOCKS5Connect(const Context& ctx, const guardDialer& gd,
                                                               const std::string& proxyAddr, std::string_view target,
                                                               const std::string& user, const std::string& pass,
                                                               Duration timeout);

}  // namespace quorvin::agent::proxy
