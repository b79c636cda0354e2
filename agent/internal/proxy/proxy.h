// Egress proxies of one server: the Manager keeps the pushed ProxySpec records, builds a Dialer
// for a proxy the first time a probe needs it (through the constructor its type registered), and
// closes dialers that a new list drops. A Dialer opens TCP, UDP and ICMP connections and in-tunnel
// trace probes through its proxy, vetting every destination with the server's Guard first.
// Failures that concern the proxy carry a ProxyError; ProxyReason turns any error into a probe
// reason code. The Manager and built Dialers are safe to use from many tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/guard/guard.h"
#include "agent/internal/netio/netio.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "protocol/config/config.h"

namespace quorvin::agent::proxy {

using base::Context;
using base::Error;
using base::time::Duration;
namespace config = protocol::config;
namespace net = base::net;

// Sentinels, compared by identity (base::errors::Is).
const Error& ErrNotInConfig();        // "pinned proxy is not in the pushed config"
const Error& ErrNotInitialized();     // "pinned proxy could not be initialized"
const Error& ErrCannotCarry();        // "pinned proxy cannot carry this probe kind"
const Error& ErrGenerationMismatch(); // "pinned proxy generation does not match"

// A failure of a proxied operation with the reason code a probe reports. AtTarget: the proxy
// relayed, and the failure belongs to the target behind it. Found with errors::As.
struct ProxyError {
  int Reason = 0;
  bool AtTarget = false;
  Error Err;
};
// The error value carrying a ProxyError: Err's text ("proxy error" when Err is empty), wrapping Err.
Error MakeProxyError(int reason, bool at_target, Error err);

// The reason code, the at-target flag and whether err is a proxy failure at all: a ProxyError
// anywhere in the chain gives its own; the not-in-config, not-initialised and cannot-carry
// sentinels give 85; anything else (a BlockedError, a generation mismatch) is no proxy failure.
struct ProxyReasonResult {
  int code = 0;
  bool at_target = false;
  bool ok = false;
};
ProxyReasonResult ProxyReason(const Error& err);

struct TraceProbeReply {
  net::Addr Responder;  // invalid on time-out
  bool Reached = false;
  bool Timeout = false;
  Duration RTT;
};

// network is "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; address is host:port.
using DialFunc = std::function<base::Result<std::unique_ptr<netio::Stream>>(const Context&, std::string_view network,
                                                                            std::string_view address)>;
// network is "ping4" or "ping6"; address is an IP literal.
using PingFunc = std::function<base::Result<std::unique_ptr<netio::Datagram>>(const Context&, std::string_view network,
                                                                              std::string_view address)>;
using ListenPacketFunc = std::function<base::Result<std::unique_ptr<netio::Datagram>>()>;
using TraceProbeFunc =
    std::function<base::Result<TraceProbeReply>(const Context&, const net::Addr& dst, int ttl, Duration timeout)>;

// What a type's constructor builds; dial must be set, the rest as the type can carry.
struct Funcs {
  DialFunc dial;
  PingFunc pinger;
  ListenPacketFunc listenPacket;
  TraceProbeFunc traceProbe;
  std::function<void()> closeFn;
};

// Builds the functions of one proxy type from its spec. Configuration errors are wrapped with
// invalidConfigError (proxy_internal.h) so the manager caches them.
using Constructor = std::function<base::Result<Funcs>(const Context&, const config::ProxySpec&, const guard::Guard&)>;

// The constructors by proxy type ("http", "socks5", "wireguard"). A type that is not registered
// fails to build as an unknown proxy type.
class Registry {
 public:
  void Register(std::string type, Constructor ctor) { ctors_[std::move(type)] = std::move(ctor); }
  const Constructor* Find(std::string_view type) const;

 private:
  std::map<std::string, Constructor, std::less<>> ctors_;
};

// The types this agent builds: "http" (HTTP CONNECT) and "socks5".
Registry DefaultRegistry();

class Manager;

// One proxy, built or not. A built dialer never changes after construction, except that the
// manager may update Spec.Name under its own lock; probes read the other fields only.
class Dialer {
 public:
  Dialer(config::ProxySpec spec, std::shared_ptr<const guard::Guard> guard, Funcs funcs = {});

  config::ProxySpec Spec;

  bool built() const { return static_cast<bool>(f_.dial); }
  // The host of address is vetted first: an IP literal by the guard's address check (TCP and
  // UDP alike); a name must pass the host check, then goes unresolved to a remote-DNS proxy
  // (which must allow it by name) or to a tunnel (which resolves and vets it itself), while
  // other proxies get the first of the guard's vetted addresses. A refusal is a BlockedError.
  base::Result<std::unique_ptr<netio::Stream>> DialContext(const Context& ctx, std::string_view network,
                                                           std::string_view address) const;
  base::Result<std::unique_ptr<netio::Datagram>> DialPing(const Context& ctx, std::string_view network,
                                                          std::string_view address) const;
  base::Result<std::unique_ptr<netio::Datagram>> ListenPacket() const;
  base::Result<TraceProbeReply> TraceProbe(const Context& ctx, const net::Addr& dst, int ttl, Duration timeout) const;
  // The proxy resolves host names itself (an http or socks5 proxy with dns_mode "remote").
  bool ResolvesRemotely() const;

 private:
  friend class Manager;
  Error vetAddr(const net::Addr& addr, std::string_view text) const;
  void close() const;

  std::shared_ptr<const guard::Guard> guard_;
  Funcs f_;
};

class Manager {
 public:
  // An empty manager for the server's guard, building proxies with the given constructors.
  explicit Manager(guard::Guard g, Registry registry = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Installs a pushed list: entries whose config_serial is unchanged are kept (only the name
  // follows), others are made anew; dropped dialers are closed after the lock is released.
  void Apply(const std::vector<config::ProxySpec>& specs);
  // The built dialer of the proxy, building it on first use; null and no error for an empty id.
  base::Result<std::shared_ptr<proxy::Dialer>> Dialer(const Context& ctx, std::string_view id);
  // Dialer, but only while the proxy is at the given config_serial.
  base::Result<std::shared_ptr<proxy::Dialer>> DialerForGeneration(const Context& ctx, std::string_view id,
                                                                   int64_t generation);
  // Copies of every entry's spec by id.
  std::map<std::string, config::ProxySpec> Specs() const;
  // Closes every built dialer and empties the registry; the manager stays usable.
  void Close();

 private:
  struct entry {
    std::shared_ptr<proxy::Dialer> dialer;  // never null; built or not
    int64_t serial = 0;
    Error buildErr;  // a cached deterministic build failure
  };
  base::Result<Funcs> build(const Context& ctx, const config::ProxySpec& spec) const;

  const std::shared_ptr<const guard::Guard> guard_;
  const Registry registry_;
  mutable std::mutex mu_;
  std::map<std::string, entry, std::less<>> entries_;
};

}  // namespace quorvin::agent::proxy
