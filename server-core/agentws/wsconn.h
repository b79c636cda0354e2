// wsConn: the agent link's Conn over a server-side WebSocket (Beast). Every operation runs on the
// connection's strand; frames, pings and the close go out through one writer queue, one at a
// time, because a Beast stream allows one write at a time. One reader, one writer, a pinger and
// closers may call it at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/wire/conn.h"
#include "server-core/httpserver/upgrade.h"

namespace quorvin::servercore::agentws {

// Completes the WebSocket handshake on a connection taken over from the listener, answering
// with subprotocol (none when empty), and gives the frame connection in content_type. When the
// handshake fails the client has had its answer; the error says why.
base::Result<std::shared_ptr<protocol::wire::Conn>> AcceptWebSocket(
    std::unique_ptr<httpserver::Upgraded> up, std::string subprotocol, std::string content_type,
    size_t max_message, std::chrono::nanoseconds handshake_limit);

}  // namespace quorvin::servercore::agentws
