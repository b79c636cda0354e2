// A DTLS client over any Datagram (a kernel socket or a proxy's UDP association), on OpenSSL with
// memory BIOs: records go out with WriteTo to one peer and answers from other senders are
// ignored. Certificate checks as TLSClient (TLSConfig; ALPN unused). One call at a time.
#pragma once

#include <memory>

#include "agent/internal/netio/netio.h"
#include "agent/internal/netio/tls.h"

namespace quorvin::agent::netio {

// Runs the handshake with `to` over sock (which the result then owns), bounded by ctx.
// Retransmits on the DTLS timer. TLS failures carry a TLSError.
Result<std::unique_ptr<Stream>> DTLSClient(const Context& ctx, std::unique_ptr<Datagram> sock,
                                           const net::AddrPort& to, const TLSConfig& cfg);

}  // namespace quorvin::agent::netio
