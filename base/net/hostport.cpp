/*
 * Splits host:port texts and joins them back. JoinHostPort brackets exactly the hosts that
 * SplitHostPort needs bracketed. Every split failure is built by AddrErr as a typed AddrError
 * carrying the reason and the full input, so callers can match it with errors::As.
 */
#include <fmt/format.h>

#include "base/net/net.h"

namespace quorvin::base::net {
namespace {

// The message omits the "address" part for empty input, giving just "missing port in address".
Error AddrErr(std::string_view addr, std::string_view why) {
  std::string msg = addr.empty() ? std::string(why) : fmt::format("address {}: {}", addr, why);
  return errors::Typed(AddrError{std::string(why), std::string(addr)}, std::move(msg));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hp) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // The last colon separates the port. A found colon also guarantees hp is non-empty before hp[0]
  // is read.
  const size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return AddrErr(hp, kMissingPort);
  // j and k are where the searches for stray brackets start; in the bracketed form they skip the
  // leading '[' and the matching ']'.
  size_t j = 0, k = 0;  // no '[' before j and no ']' before k may remain
  std::string_view host;
  if (hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos) return AddrErr(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return AddrErr(hp, kMissingPort);
    // The port colon must directly follow ']'. In "[::1]:80:90", ']' is at 4 and the last colon at
    // 8, and hp[5] is ':', giving too many colons. In "[::1]80" the last colon is at 2 and hp[5]
    // is '8', giving missing port.
    if (end + 1 != i) return AddrErr(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An unbracketed host may hold no colon, so "::1" fails here with too many colons.
    if (host.find(':') != std::string_view::npos) return AddrErr(hp, kTooManyColons);
  }
  if (hp.find('[', j) != std::string_view::npos) return AddrErr(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return AddrErr(hp, "unexpected ']' in address");
  // The port is everything after the last colon and may be empty.
  return HostPort{std::string(host), std::string(hp.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace quorvin::base::net
