// Probe reason codes (error classes): the small integers a probe's error-class metric carries to
// say what went wrong. Agent and server share them; no other code is ever produced. Constants
// only; usable from any thread.
#pragma once

namespace quorvin::agent::reason {

inline constexpr int kNone = 0;             // no failure
inline constexpr int kTimeout = 1;          // no answer in time
inline constexpr int kRefused = 2;          // the destination actively refused the connection
inline constexpr int kUnreachable = 3;      // no route to the network or host
inline constexpr int kResolve = 4;          // name resolution failed
inline constexpr int kTLS = 5;              // TLS handshake failed
inline constexpr int kReset = 6;            // connection reset or aborted
inline constexpr int kOther = 9;            // any other failure

inline constexpr int kNXDomain = 41;        // the name does not exist
inline constexpr int kServFail = 42;        // the DNS server failed
inline constexpr int kNoRecord = 43;        // no record of the asked type

inline constexpr int kCertExpired = 51;     // certificate expired or not yet valid
inline constexpr int kCertUntrusted = 52;   // certificate chain leads to no trusted root
inline constexpr int kCertHostname = 53;    // certificate not valid for the host name

inline constexpr int kHTTPStatus = 71;      // HTTP status not among the accepted ones
inline constexpr int kKeyword = 72;         // response content did not match the keyword rule

inline constexpr int kProxyUnreachable = 81;  // egress proxy unreachable
inline constexpr int kProxyAuth = 82;         // egress proxy authentication failed
inline constexpr int kProxyResolve = 83;      // name resolution at the proxy failed
inline constexpr int kProxyRefused = 84;      // the proxy refused to relay to the target
inline constexpr int kProxyConfig = 85;       // the egress proxy configuration is unusable

}  // namespace quorvin::agent::reason
