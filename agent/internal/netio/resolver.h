// The system name resolver on c-ares, cancellable through a Context: addresses (both families
// in the resolver's order, or one), MX, NS, TXT, CNAME and reverse look-ups. Servers are the
// system's (/etc/resolv.conf) unless the configuration names some. Failures carry a DNSError
// telling not-found from timed-out. Each look-up uses its own channel, so a Resolver is shared
// between threads freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/netio/netio.h"
#include "base/time/time.h"

namespace quorvin::agent::netio {

struct DNSError {
  std::string err;   // "no such host", "i/o timeout", "server misbehaving", ...
  std::string name;  // the name (or address) looked up
  bool is_not_found = false;
  bool is_timeout = false;
};

enum class Family { kAny, kIPv4, kIPv6 };

struct MX {
  std::string host;  // absolute, with its final dot
  uint16_t pref = 0;
};

struct ResolverConfig {
  // Servers to ask instead of the system's; the hosts file is then skipped as well.
  std::vector<net::AddrPort> servers;
  base::time::Duration timeout{};  // per try; zero keeps the library's default
  int tries = 0;                   // zero keeps the library's default
};

class Resolver {
 public:
  explicit Resolver(ResolverConfig cfg = {}) : cfg_(std::move(cfg)) {}

  // An IP literal is returned as it is, without a look-up.
  Result<std::vector<net::Addr>> LookupIP(const Context& ctx, std::string_view host, Family family = Family::kAny) const;
  // Ordered by preference.
  Result<std::vector<MX>> LookupMX(const Context& ctx, std::string_view name) const;
  Result<std::vector<std::string>> LookupNS(const Context& ctx, std::string_view name) const;
  // The strings of one record are joined into one text.
  Result<std::vector<std::string>> LookupTXT(const Context& ctx, std::string_view name) const;
  // The canonical name, absolute; a name without a CNAME gives itself.
  Result<std::string> LookupCNAME(const Context& ctx, std::string_view name) const;
  // Names of the address, absolute.
  Result<std::vector<std::string>> LookupAddr(const Context& ctx, const net::Addr& addr) const;

 private:
  ResolverConfig cfg_;
};

}  // namespace quorvin::agent::netio
