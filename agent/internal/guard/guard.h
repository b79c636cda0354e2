// The destination guard: the one gate between the agent's probes and the network. It vets host
// names before resolving them, resolves names itself and keeps only addresses that pass, and
// re-checks every address in the dial loop right before connect(). A refusal is a BlockedError,
// found with errors::As anywhere in a chain. A Guard is immutable after it is built (Narrow
// makes a new one) and is shared by every task of its server without locks.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/netio/netio.h"
#include "agent/probepolicy/probepolicy.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/net/net.h"

namespace quorvin::agent::guard {

namespace net = base::net;
using base::Context;
using base::Result;
using probepolicy::AddrDecision;
using probepolicy::HostDecision;
using probepolicy::Policy;

// A refusal by the probe access policies.
struct BlockedError {
  std::string Target;   // the host name or IP address text refused
  std::string Matched;  // canonical text of the refusing selector; empty for an unmatched allow list
  bool FromResolve = false;  // every address the name resolved to was refused

  // `probe target "x" blocked by policy (sel)` when FromResolve, else
  // `probe target "x" blocked by policy selector sel`, or without " selector sel" when unmatched.
  std::string Error() const;
};
// The error value carrying b (its text is b.Error()).
base::Error Blocked(BlockedError b);

// How the guard resolves names: both address families, in the resolver's order.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<net::Addr>> LookupIPAddr(const Context& ctx, std::string_view host) const = 0;
};

class Guard {
 public:
  // One layer, `policy`; full_access bypasses every check. Without a resolver the system's
  // (netio, c-ares) is used.
  static Guard New(Policy policy, bool full_access, std::shared_ptr<const Resolver> resolver = nullptr);
  // A guard with `policy` appended as a further layer; full access narrows to `policy` alone.
  Guard Narrow(Policy policy) const;

  HostDecision CheckHost(std::string_view host) const;
  AddrDecision CheckAddr(const net::Addr& addr) const;
  // The text must be an IP literal; otherwise its parse error.
  Result<AddrDecision> CheckAddrString(std::string_view text) const;
  // A gateway the system reports is judged only by the ip and cidr selectors of deny lists.
  AddrDecision CheckGateway(const net::Addr& gateway, std::span<const net::Addr> reported) const;

  // The name's addresses that pass, in the resolver's order; a BlockedError (FromResolve) when
  // none does. Resolution failures are returned unchanged.
  Result<std::vector<net::Addr>> ResolveVetted(const Context& ctx, std::string_view host) const;
  // Dials "host:port" over network ("tcp", "udp", ...), vetting the name, its addresses, and each
  // address again right before connect().
  Result<std::unique_ptr<netio::Stream>> DialContext(const Context& ctx, std::string_view network,
                                                     std::string_view address) const;
  // Dials addresses from ResolveVetted of `host`, one after another.
  Result<std::unique_ptr<netio::Stream>> DialVettedAddrs(const Context& ctx, std::string_view network,
                                                         std::span<const net::Addr> addrs, std::string_view port,
                                                         std::string_view host) const;
  // The UDP destination to send to: a vetted literal, or the first vetted address of a name.
  Result<net::AddrPort> VetUDPAddr(const Context& ctx, std::string_view address) const;

  bool bypass() const { return bypass_; }
  const std::vector<Policy>& layers() const { return layers_; }

 private:
  using HostAuth = std::vector<bool>;
  AddrDecision checkAddr(const net::Addr& addr, const HostAuth* auth) const;
  HostAuth hostAuth(std::string_view host) const;
  netio::ConnectHook hook(std::optional<HostAuth> auth) const;
  Result<std::unique_ptr<netio::Stream>> dialAddrs(const Context& ctx, std::string_view network,
                                                   std::span<const net::Addr> addrs, uint16_t port,
                                                   std::optional<HostAuth> auth) const;

  std::vector<Policy> layers_;
  bool bypass_ = false;
  std::shared_ptr<const Resolver> resolver_;
};

// 4 bytes give an IPv4 address, 16 an IPv6 address (a mapped one as IPv4); otherwise none.
std::optional<net::Addr> IPToAddr(std::string_view raw);

}  // namespace quorvin::agent::guard
