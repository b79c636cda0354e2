/*
 * Defines the proxy package's error values: four sentinel errors built on first use and matched by
 * identity, the ProxyError carrier with its classifier ProxyReason, and two private tag types that
 * mark configuration and proxy-reach failures for later errors::As checks. guardDialer dials
 * through the guard and tags each non-guard failure as a failure to reach the proxy.
 */
#include <optional>

#include <fmt/format.h>

#include "agent/internal/proxy/proxy_internal.h"
#include "agent/internal/reason/reason.h"

namespace quorvin::agent::proxy {

namespace {
// Empty tag types: only their presence in an error chain matters, and isInvalidConfig and
// isProxyReach find it with As.
struct invalidConfig {};
struct proxyReach {};
}  // namespace

const Error& ErrNotInConfig() {
  static const Error e = base::errors::New("pinned proxy is not in the pushed config");
  return e;
}
const Error& ErrNotInitialized() {
  static const Error e = base::errors::New("pinned proxy could not be initialized");
  return e;
}
const Error& ErrCannotCarry() {
  static const Error e = base::errors::New("pinned proxy cannot carry this probe kind");
  return e;
}
const Error& ErrGenerationMismatch() {
  static const Error e = base::errors::New("pinned proxy generation does not match");
  return e;
}

Error MakeProxyError(int reason, bool at_target, Error err) {
  // An empty err still gives a usable message, and err stays the wrapped cause, so Is and As can
  // see through to it.
  std::string text = err ? err.text() : "proxy error";
  return base::errors::Typed(ProxyError{reason, at_target, err}, std::move(text), {err});
}

ProxyReasonResult ProxyReason(const Error& err) {
  // A ProxyError anywhere in the chain is checked before the sentinels and keeps its own code and
  // target flag.
  if (const ProxyError* p = base::errors::As<ProxyError>(err)) return {p->Reason, p->AtTarget, true};
  if (base::errors::Is(err, ErrNotInConfig()) || base::errors::Is(err, ErrNotInitialized()) ||
      base::errors::Is(err, ErrCannotCarry()))
    return {reason::kProxyConfig, false, true};
  // A generation mismatch or a guard refusal lands here with ok false, so it does not count as a
  // proxy failure.
  return {};
}

Error invalidConfigError(Error err) {
  std::string text = err.text();
  return base::errors::Typed(invalidConfig{}, std::move(text), {err});
}
bool isInvalidConfig(const Error& err) { return base::errors::As<invalidConfig>(err) != nullptr; }

Error proxyReachError(Error err) {
  std::string text = err.text();
  return base::errors::Typed(proxyReach{}, std::move(text), {err});
}
bool isProxyReach(const Error& err) { return base::errors::As<proxyReach>(err) != nullptr; }

// These failures would repeat with the same spec: a bad config or a guard refusal. Manager::Dialer
// caches only these.
bool isDeterministicInitError(const Error& err) {
  return isInvalidConfig(err) || base::errors::As<guard::BlockedError>(err) != nullptr;
}

base::Result<std::unique_ptr<netio::Stream>> guardDialer::DialContext(const Context& ctx, std::string_view network,
                                                                      std::string_view address) const {
  Context scope = ctx;
  std::optional<base::context::CancelGuard> bounded;  // ends the dial's own scope
  if (timeout_ > Duration()) scope = bounded.emplace(base::context::WithTimeout(ctx, timeout_)).ctx;
  auto s = guard_->DialContext(scope, network, address);
  bounded.reset();
  if (s) return s;
  // Guard refusals pass through untagged, so callers still see the BlockedError.
  if (base::errors::As<guard::BlockedError>(s.error())) return s.error();
  return proxyReachError(s.error());
}

}  // namespace quorvin::agent::proxy
