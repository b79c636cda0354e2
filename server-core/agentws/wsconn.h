// wsConn: the hub's Link over a server-side WebSocket (Beast), on Asio's asynchronous operations.
// Every operation runs on the connection's strand (the server's I/O threads); frames, pings and
// the close go out through one queue, one at a time, because a Beast stream allows one write at
// a time. A read is in flight whenever the hub wants frames, and pongs are seen during it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/wire/conn.h"
#include "server-core/agentws/link_internal.h"
#include "server-core/httpserver/upgrade.h"

namespace quorvin::servercore::agentws {

// Completes the WebSocket handshake on a connection taken over from the listener, answering
// with subprotocol (none when empty), and gives the frame connection in content_type. When the
// handshake fails the client has had its answer; the error says why.
base::Result<std::shared_ptr<Link>> AcceptWebSocket(std::unique_ptr<httpserver::Upgraded> up,
                                                    std::string subprotocol, std::string content_type,
                                                    size_t max_message, std::chrono::nanoseconds handshake_limit,
                                                    std::string peer);

}  // namespace quorvin::servercore::agentws
