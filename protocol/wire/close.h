// Why a connection of the agent link closed: the close code, the CloseError that carries it with
// the reason, and CloseStatus, by which both sides classify the end of a session (never by the
// error's text). Pure values and functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/error.h"

namespace quorvin::protocol::wire {

using base::Error;

// On a WebSocket, the close status code.
using CloseCode = int64_t;

inline constexpr CloseCode kCloseNormal = 1000;             // "shutdown" (agent), "" (server)
inline constexpr CloseCode kCloseGoingAway = 1001;          // "server shutting down"
inline constexpr CloseCode kClosePolicyViolation = 1008;    // "write queue overflow"
inline constexpr CloseCode kCloseInternalError = 1011;      // write, ping, ingest or session failure
inline constexpr CloseCode kCloseSuperseded = 4000;         // "superseded"
inline constexpr CloseCode kCloseUnsupportedSchema = 4001;  // "unsupported schema"
inline constexpr CloseCode kCloseUnsupportedSubprotocol = 4002;  // "unsupported subprotocol"
inline constexpr CloseCode kCloseProtocolViolation = 4003;  // "first frame must be hello", ...
inline constexpr CloseCode kCloseAgentRevoked = 4004;       // "agent deleted", "agent reinstalled"

// The payload of a closed connection's error; find it with errors::As<CloseError>.
struct CloseError {
  CloseCode Code = 0;
  std::string Reason;  // possibly empty

  // "connection closed with code 4000: superseded", or without ": reason" when it is empty.
  std::string Error() const;

  bool operator==(const CloseError&) const = default;
};

// An error value carrying CloseError{code, reason}, its text being CloseError::Error().
Error NewCloseError(CloseCode code, std::string reason);

// The code of the first CloseError along err's chain; -1 when there is none or err is success.
CloseCode CloseStatus(const Error& err);

}  // namespace quorvin::protocol::wire
