/*
 * Addresses are normalized so IPv6 forms carrying an IPv4 address are judged as that address, then
 * tested against ip, cidr and scope selectors; names are tested against host and scope selectors.
 * Deny lists are scanned first and match the judged and the raw form, allow lists the judged form
 * only, and the first match in list order decides.
 */
#include "agent/probepolicy/probepolicy.h"

#include <algorithm>
#include <array>

#include "base/text/text.h"

namespace quorvin::agent::probepolicy {
namespace {

// A string that fails to parse gives a default Addr instead of an error.
net::Addr MustAddr(std::string_view s) {
  base::Result<net::Addr> a = net::ParseAddr(s);
  return a.value_or(net::Addr());
}

// Cloud instance-metadata services, built once.
const std::array<net::Addr, 5>& MetadataAddrs() {
  // A function-local static is built once on first use, even with concurrent callers.
  static const std::array<net::Addr, 5> addrs = {
      MustAddr("169.254.169.254"), MustAddr("169.254.170.2"), MustAddr("100.100.100.200"),
      MustAddr("192.0.0.192"),     MustAddr("fd00:ec2::254"),
  };
  return addrs;
}

// CGNAT counts as LAN only for IPv4 addresses.
bool IsLAN(const net::Addr& a) { return a.IsPrivate() || (a.Is4() && a.IsCGNAT()); }

bool IsMetadata(const net::Addr& a) {
  const auto& m = MetadataAddrs();
  return std::find(m.begin(), m.end(), a) != m.end();
}

std::string NormalizeName(std::string_view host) {
  return base::text::ToLower(base::text::TrimSpace(host));
}

bool HostMatchesSelector(const std::string& pattern, const std::string& name) {
  // "*.example.com" matches "a.example.com" but not "example.com"; the size test also rejects
  // ".example.com" itself.
  if (pattern.size() >= 2 && pattern[0] == '*' && pattern[1] == '.') {
    std::string_view suffix = std::string_view(pattern).substr(1);  // ".example.com"
    return name.size() > suffix.size() && name.ends_with(suffix);
  }
  return name == pattern;
}

bool SelectorMatchesName(const Selector& sel, const std::string& name) {
  if (sel.Kind == kKindHost) return HostMatchesSelector(sel.Host, name);
  if (sel.Kind == kKindScope) return ScopeMatchesName(sel.Scope, name);
  return false;
}

bool IPMatches(const Selector& sel, const net::Addr& judged, const net::Addr& raw, bool also_raw) {
  if (sel.Kind == kKindIP)
    return Normalize(sel.Addr) == judged || (also_raw && sel.Addr.Unmap() == raw);
  return sel.Prefix.Contains(judged) || (also_raw && sel.Prefix.Contains(raw));
}

std::vector<std::string> Canonical(const std::vector<Selector>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const Selector& s : list) out.push_back(s.String());
  // Sorting makes two policies listing the same selectors in other orders give equal lists.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

net::Addr Normalize(const net::Addr& addr) {
  net::Addr a = addr.Unmap();
  // Anything not IPv6 after unmapping is returned as is.
  if (!a.Is6()) return a;
  const auto& b = a.As16();
  auto v4 = [](uint8_t w, uint8_t x, uint8_t y, uint8_t z) { return net::Addr::From4({w, x, y, z}); };
  const bool zero64 = std::all_of(b.begin(), b.begin() + 8, [](uint8_t x) { return x == 0; });
  // NAT64, well-known prefix 64:ff9b::/96 and local-use 64:ff9b:1::/48 (taken in its common
  // /96 layout: the IPv4 address in the last 32 bits).
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    const bool wkp = std::all_of(b.begin() + 4, b.begin() + 12, [](uint8_t x) { return x == 0; });
    const bool local = b[4] == 0 && b[5] == 1;
    if (wkp || local) return v4(b[12], b[13], b[14], b[15]);
  }
  // 6to4: 2002:AABB:CCDD::/48.
  if (b[0] == 0x20 && b[1] == 0x02) return v4(b[2], b[3], b[4], b[5]);
  // IPv4-compatible ::a.b.c.d, leaving :: and ::1 as they are.
  if (zero64 && std::all_of(b.begin() + 8, b.begin() + 12, [](uint8_t x) { return x == 0; }) &&
      !(b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1))
    return v4(b[12], b[13], b[14], b[15]);
  return a;
}

bool ScopeMatchesAddr(std::string_view scope, const net::Addr& a) {
  // any matches even an invalid address; every other scope refuses one.
  if (scope == kScopeAny) return true;
  if (!a.IsValid()) return false;
  if (scope == kScopeLAN) return IsLAN(a);
  // A private or CGNAT address is never public, even where it counts as global unicast.
  if (scope == kScopePublic) return a.IsGlobalUnicast() && !IsLAN(a);
  if (scope == kScopeLoopback) return a.IsLoopback();
  if (scope == kScopeLinkLocal) return a.IsLinkLocalUnicast();
  if (scope == kScopeMetadata) return IsMetadata(a);
  return false;
}

bool ScopeMatchesName(std::string_view scope, std::string_view name) {
  if (scope == kScopeAny) return true;
  // Only any, loopback and metadata have names; lan and public names are left to their addresses.
  if (scope == kScopeLoopback) return name == "localhost";
  if (scope == kScopeMetadata) return name == kMetadataHostGCE || name == kMetadataHostEC2;
  return false;
}

bool SelectorMatchesAddr(const Selector& sel, const net::Addr& addr, bool also_raw) {
  const net::Addr judged = Normalize(addr);
  if (sel.Kind == kKindIP || sel.Kind == kKindCIDR) return IPMatches(sel, judged, addr.Unmap(), also_raw);
  // Host selectors never match an address.
  if (sel.Kind == kKindScope) return ScopeMatchesAddr(sel.Scope, judged);
  return false;
}

std::string Selector::String() const {
  if (Kind == kKindIP) return "ip:" + Addr.Unmap().String();
  if (Kind == kKindCIDR) return "cidr:" + Prefix.Masked().String();
  if (Kind == kKindHost) return "host:" + Host;
  if (Kind == kKindScope) return "scope:" + Scope;
  return Kind;
}

const Selector* Policy::FirstDenyMatch(const net::Addr& addr) const {
  for (const Selector& s : Deny)
    if (SelectorMatchesAddr(s, addr, true)) return &s;
  return nullptr;
}

const Selector* Policy::FirstAllowMatch(const net::Addr& addr) const {
  for (const Selector& s : Allow)
    if (SelectorMatchesAddr(s, addr, false)) return &s;
  return nullptr;
}

DenyDecision Policy::DeniedAddr(const net::Addr& addr) const {
  if (const Selector* s = FirstDenyMatch(addr)) return {true, s->String()};
  return {};
}

AddrDecision Policy::CheckAddr(const net::Addr& addr) const {
  if (const Selector* s = FirstDenyMatch(addr)) return {false, s->String()};
  // Outside allowlist mode anything not denied is allowed, with no matched text.
  if (Mode != kModeAllowlist) return {true, ""};
  if (const Selector* s = FirstAllowMatch(addr)) return {true, s->String()};
  // Unlike a deny, a refusal for lack of an allow match names no selector.
  return {false, ""};
}

HostDecision Policy::CheckHost(std::string_view host) const {
  // Names are trimmed and lower-cased, matching the lower-case Host field.
  const std::string name = NormalizeName(host);
  for (const Selector& s : Deny)
    if (SelectorMatchesName(s, name)) return {true, s.String(), false};
  if (Mode != kModeAllowlist) return {false, "", true};
  for (const Selector& s : Allow)
    if (SelectorMatchesName(s, name)) return {false, s.String(), true};
  // Neither denied nor allowed by name: the caller judges the name's addresses.
  return {false, "", false};
}

std::vector<std::string> Policy::AllowStrings() const { return Canonical(Allow); }
std::vector<std::string> Policy::DenyStrings() const { return Canonical(Deny); }

Policy Default() {
  auto scope = [](const char* s) { return Selector{.Kind = kKindScope, .Scope = s}; };
  return Policy{
      .Mode = kModeAllowlist,
      .Allow = {scope(kScopeLAN), scope(kScopePublic)},
      .Deny = {scope(kScopeLoopback), scope(kScopeLinkLocal), scope(kScopeMetadata)},
  };
}

}  // namespace quorvin::agent::probepolicy
