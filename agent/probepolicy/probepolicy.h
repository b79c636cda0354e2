// The probe access policy: which destinations the agent's probes may touch. A Policy is a mode
// and two ordered selector lists (deny, allow); CheckAddr and CheckHost decide an address or a
// host name by them. The policy never resolves, dials or logs. Policies are immutable values and
// every operation is a pure function, so they are shared between threads without locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/net/net.h"

namespace quorvin::agent::probepolicy {

namespace net = base::net;

// Selector kinds.
inline constexpr char kKindIP[] = "ip";
inline constexpr char kKindCIDR[] = "cidr";
inline constexpr char kKindHost[] = "host";
inline constexpr char kKindScope[] = "scope";

// Address scopes.
inline constexpr char kScopeAny[] = "any";
inline constexpr char kScopeLAN[] = "lan";
inline constexpr char kScopePublic[] = "public";
inline constexpr char kScopeLoopback[] = "loopback";
inline constexpr char kScopeLinkLocal[] = "link-local";
inline constexpr char kScopeMetadata[] = "metadata";

// The only mode with a meaning of its own; any other mode applies the deny list alone.
inline constexpr char kModeAllowlist[] = "allowlist";

// The instance-metadata host names of the metadata scope: Google Cloud's and Amazon EC2's names
// for their metadata services (both resolve to 169.254.169.254 inside those clouds).
inline constexpr char kMetadataHostGCE[] = "metadata.google.internal";
inline constexpr char kMetadataHostEC2[] = "instance-data.ec2.internal";

// One rule; only the field belonging to Kind is read.
struct Selector {
  std::string Kind;
  std::string Scope;   // Kind "scope"
  net::Prefix Prefix;  // Kind "cidr"
  net::Addr Addr;      // Kind "ip" (may carry a zone)
  std::string Host;    // Kind "host": exact name or "*.suffix", lower case

  // "ip:192.0.2.1", "cidr:10.0.0.0/8" (host bits cleared), "host:*.example.com", "scope:lan";
  // the kind alone for an unknown kind.
  std::string String() const;
};

struct AddrDecision {
  bool allowed = false;
  std::string matched;  // canonical text of the deciding selector; empty when none
};

struct DenyDecision {
  bool denied = false;
  std::string matched;
};

struct HostDecision {
  bool denied = false;
  std::string matched;
  bool allowed_by_name = false;  // the name was allowed by itself (no address check needed)
};

struct Policy {
  std::string Mode;
  std::vector<Selector> Allow;
  std::vector<Selector> Deny;

  // The first selector of the list that matches the address, or null.
  const Selector* FirstDenyMatch(const net::Addr& addr) const;
  const Selector* FirstAllowMatch(const net::Addr& addr) const;

  // Deny list first (first match refuses); then, in allowlist mode, the allow list (first
  // match allows; nothing matching refuses with empty text).
  AddrDecision CheckAddr(const net::Addr& addr) const;
  // The deny list alone.
  DenyDecision DeniedAddr(const net::Addr& addr) const;
  // Host and scope selectors only; a name neither denied nor allowed is left to its addresses.
  HostDecision CheckHost(std::string_view host) const;

  // Canonical texts of each list, sorted bytewise, duplicates kept.
  std::vector<std::string> AllowStrings() const;
  std::vector<std::string> DenyStrings() const;
};

// Allowlist of scope:lan and scope:public, denying scope:loopback, scope:link-local and
// scope:metadata.
Policy Default();

// The address a policy judges: an IPv4-mapped address as its IPv4 address, and IPv6 forms that
// carry an IPv4 address for translation (NAT64 64:ff9b::/96 and 64:ff9b:1::/48, 6to4 2002::/16,
// IPv4-compatible ::a.b.c.d) as that IPv4 address, since that is where packets end up. Other
// addresses unchanged.
net::Addr Normalize(const net::Addr& addr);

// Scope membership of a judged address and of a normalised name (the table of scopes).
bool ScopeMatchesAddr(std::string_view scope, const net::Addr& addr);
bool ScopeMatchesName(std::string_view scope, std::string_view name);

// Whether the selector matches the address: ip and cidr selectors test the judged address and,
// when `also_raw` is set, the address as given (deny lists use that, so a rule naming a NAT64
// or 6to4 prefix still refuses); scope selectors test the judged address only.
bool SelectorMatchesAddr(const Selector& sel, const net::Addr& addr, bool also_raw);

}  // namespace quorvin::agent::probepolicy
