/*
 * Formats a close code and optional reason into error text, wraps CloseError as a typed error
 * value, and recovers the code from an error chain.
 */
#include "protocol/wire/close.h"

#include <fmt/format.h>

namespace quorvin::protocol::wire {

std::string CloseError::Error() const {
  if (Reason.empty()) return fmt::format("connection closed with code {}", Code);
  return fmt::format("connection closed with code {}: {}", Code, Reason);
}

Error NewCloseError(CloseCode code, std::string reason) {
  CloseError ce{code, std::move(reason)};
  std::string text = ce.Error();
  return base::errors::Typed(std::move(ce), std::move(text));
}

CloseCode CloseStatus(const Error& err) {
  // The lookup goes by type, so an error whose text merely reads like a close carries no code.
  if (const CloseError* ce = base::errors::As<CloseError>(err)) return ce->Code;
  return -1;
}

}  // namespace quorvin::protocol::wire
