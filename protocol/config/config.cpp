#include "protocol/config/config.h"

#include <algorithm>
#include <limits>

namespace quorvin::protocol::config {

std::string ProxySpec::DNSModeOrDefault() const {
  return Type != kProxyWireGuard && DNSMode == "remote" ? "remote" : "local";
}

base::time::Duration ProxySpec::ProxyConnectTimeout() const {
  if (ConnectTimeoutMs < 1) return base::time::Second * 5;
  // A value from outside may be far beyond what nanoseconds can hold: cap it, never overflow.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  return base::time::Millisecond * std::min(ConnectTimeoutMs, kMaxMs);
}

int64_t ProxySpec::WireGuardMTU() const { return WGMTU >= 1 ? WGMTU : 1420; }

}  // namespace quorvin::protocol::config
