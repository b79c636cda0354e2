// Helpers shared by the manager and the proxy types' constructors: markers for configuration
// errors that can never build and for failures to reach the proxy itself, and the guarded dialer
// through which the http and socks5 types reach their proxy.
#pragma once

#include "agent/internal/proxy/proxy.h"

namespace quorvin::agent::proxy {

// Marks a proxy configuration that can never be built as specified; text and cause are err's.
Error invalidConfigError(Error err);
bool isInvalidConfig(const Error& err);
// Marks a failed connection to the proxy itself; text and cause are err's.
Error proxyReachError(Error err);
bool isProxyReach(const Error& err);
// Build failures worth caching: configuration errors and policy refusals.
bool isDeterministicInitError(const Error& err);

// The TCP and UDP dialer that reaches a proxy: every address it connects to is vetted by the
// guard. A policy refusal is returned as it is; any other failure as a proxyReachError.
class guardDialer {
 public:
  guardDialer(std::shared_ptr<const guard::Guard> g, Duration timeout) : guard_(std::move(g)), timeout_(timeout) {}
  base::Result<std::unique_ptr<netio::Stream>> DialContext(const Context& ctx, std::string_view network,
                                                           std::string_view address) const;
  base::Result<std::unique_ptr<netio::Stream>> Dial(std::string_view network, std::string_view address) const {
    return DialContext(Context(), network, address);
  }

 private:
  std::shared_ptr<const guard::Guard> guard_;
  Duration timeout_;
};

}  // namespace quorvin::agent::proxy
