/*
 * Implements the shared probe timing rules on top of two saturating helpers, so parameters near
 * the int64 limits clamp to the extreme Duration. EffectiveInterval and CycleDeadline feed
 * StaleAfter. ConfiguredStaleAfter and StalenessWindow call StaleAfter with either configured or
 * agent-reported values. ProxyCapable and BudgetWindow stand apart from that chain.
 */
#include "protocol/config/timing.h"

#include <algorithm>
#include <limits>

#include "base/text/text.h"

namespace quorvin::protocol::config {

namespace {

// Parameters come from outside (console, stored rows, the wire) as full 64-bit values; a huge
// one must give a long duration, never a signed overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// On overflow, the true product is negative exactly when one factor is negative, so that sign
// picks kMin or kMax. For example, Second times the largest int64 saturates to kMax.
Duration Mul(Duration d, int64_t k) {
  int64_t r;
  if (__builtin_mul_overflow(d.count(), k, &r))
    return Duration((d.count() < 0) != (k < 0) ? kMin : kMax);
  return Duration(r);
}

// A sum can only overflow when both operands share a sign, so the sign of a alone picks the limit.
Duration Add(Duration a, Duration b) {
  int64_t r;
  if (__builtin_add_overflow(a.count(), b.count(), &r))
    return Duration(a.count() < 0 ? kMin : kMax);
  return Duration(r);
}

Duration Millis(int64_t ms) { return Mul(base::time::Millisecond, ms); }

// Trims and then lower-cases, so " DoH " compares equal to "doh".
std::string Folded(std::string_view s) { return base::text::ToLower(base::text::TrimSpace(s)); }

// A resolver made only of whitespace counts as unset.
bool ResolverSet(const ProbeParams& p) { return !base::text::TrimSpace(p.ResolverServer).empty(); }

}  // namespace

// Kinds compare exactly, so "HTTP" or any unknown kind falls through to the 10 s default, as icmp
// and gateway do.
Duration EffectiveInterval(std::string_view kind, const ProbeParams& p) {
  if (p.IntervalSeconds >= 1) return Mul(base::time::Second, p.IntervalSeconds);
  if (kind == kKindDNS || kind == kKindHTTP || kind == kKindTCP) return Mul(base::time::Second, 30);
  if (kind == kKindNAT) return Mul(base::time::Second, 1800);
  return Mul(base::time::Second, 10);
}

int64_t PingCount(const ProbeParams& p) { return p.PacketCount >= 1 ? p.PacketCount : 5; }

Duration PingEchoTimeout(const ProbeParams& p) {
  return p.TimeoutMs >= 1 ? Millis(p.TimeoutMs) : base::time::Second;
}

// TimeoutMs bounds dns, http and tcp rounds, while nat and the ping kinds read GlobalTimeoutMs
// instead. Without a global bound, a ping round takes the larger of count x echo timeout and one
// interval. Defaults give max(5 x 1 s, 10 s) = 10 s, while 20 echoes of 800 ms give 16 s.
Duration CycleDeadline(std::string_view kind, const ProbeParams& p) {
  auto timeout_or = [&](int64_t fallback_sec) {
    return p.TimeoutMs >= 1 ? Millis(p.TimeoutMs) : Mul(base::time::Second, fallback_sec);
  };
  if (kind == kKindDNS) return timeout_or(3);
  if (kind == kKindHTTP) return timeout_or(10);
  if (kind == kKindTCP) return timeout_or(5);
  if (kind == kKindNAT)
    return p.GlobalTimeoutMs >= 1 ? Millis(p.GlobalTimeoutMs) : Mul(base::time::Second, 25);
  if (kind == kKindICMP || kind == kKindGateway) {
    if (p.GlobalTimeoutMs >= 1) return Millis(p.GlobalTimeoutMs);
    return std::max(Mul(PingEchoTimeout(p), PingCount(p)), EffectiveInterval(kind, p));
  }
  // Any other kind has no round bound and gets a zero Duration.
  return Duration();
}

Duration StaleAfter(Duration interval, Duration cycle_deadline, Duration upload_interval) {
  // A zero or negative upload interval, including a negative reported one, falls back to 30 s.
  if (upload_interval <= Duration()) upload_interval = Mul(base::time::Second, 30);
  // Example: interval 20 s, deadline 4 s and upload 45 s give max(60 s, 28 s) + 90 s = 150 s.
  Duration window = std::max(Mul(interval, 3), Add(interval, Mul(cycle_deadline, 2)));
  return Add(window, Mul(upload_interval, 2));
}

Duration ConfiguredStaleAfter(std::string_view kind, const ProbeParams& p) {
  // The zero upload interval makes StaleAfter use its 30 s default, which adds 60 s. For nat, the
  // 1800 s interval and 25 s deadline give 5400 + 60 = 5460 s.
  return StaleAfter(EffectiveInterval(kind, p), CycleDeadline(kind, p), Duration());
}

Duration StalenessWindow(std::string_view kind, const ProbeParams& p, int64_t config_serial,
                         const ReportedSchedule* reported) {
  // A report is used only when its serial matches and both its interval and deadline are positive.
  // Its upload interval may still be zero or negative and then defaults to 30 s inside StaleAfter.
  if (reported != nullptr && reported->ConfigSerial == config_serial &&
      reported->EffectiveIntervalSec > 0 && reported->CycleDeadlineMs > 0) {
    return StaleAfter(Mul(base::time::Second, reported->EffectiveIntervalSec),
                      Millis(reported->CycleDeadlineMs),
                      Mul(base::time::Second, reported->UploadIntervalSec));
  }
  return ConfiguredStaleAfter(kind, p);
}

bool KnownProxyType(std::string_view t) {
  return t == kProxyHTTP || t == kProxySOCKS5 || t == kProxyWireGuard;
}

bool ProxyCapable(std::string_view kind, std::string_view proxy_type, const ProbeParams& p) {
  // Unknown or mis-cased proxy types are refused before any kind is looked at.
  if (!KnownProxyType(proxy_type)) return false;
  const bool http_proxy = proxy_type == kProxyHTTP;
  if (kind == kKindHTTP || kind == kKindTCP) return true;
  if (kind == kKindDNS) {
    // A dns probe needs an explicit resolver to use any proxy. Through an http proxy, the protocol
    // must also be doh, dot or tcp, so udp or a blank protocol is refused.
    if (!ResolverSet(p)) return false;
    if (!http_proxy) return true;
    std::string proto = Folded(p.ResolverProtocol);
    return proto == "doh" || proto == "dot" || proto == "tcp";
  }
  if (kind == kKindNAT) {
    // Through an http proxy, nat needs a tcp or tls transport; socks5 and wireguard accept any
    // transport.
    if (!http_proxy) return true;
    std::string transport = Folded(p.NATTransport);
    return transport == "tcp" || transport == "tls";
  }
  // Only wireguard carries icmp; gateway and every other kind get false.
  if (kind == kKindICMP) return proxy_type == kProxyWireGuard;
  return false;
}

// Example with 500 ms: now at start + 499 ms is ok, but start + 500 ms is not. A now earlier than
// start is still ok, because only the deadline is compared.
BudgetDeadline BudgetWindow(int64_t budget_ms, Time start, Time now) {
  if (budget_ms <= 0) return {};
  Time deadline = start.Add(Millis(budget_ms));
  if (!now.Before(deadline)) return {};
  return {deadline, true};
}

}  // namespace quorvin::protocol::config
