// Conn, a bidirectional frame connection of the agent link (a WebSocket on either side, or an end
// of the in-process Pipe), and Dialer, how an agent session reaches a server. Implementations
// say how far a Conn may be shared; the pipe admits any number of concurrent callers of every
// operation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "protocol/wire/close.h"
#include "protocol/frame/frame.h"

namespace quorvin::protocol::wire {

using base::Error;
using frame::Frame;

using base::Context;
using base::Result;

class Conn {
 public:
  virtual ~Conn() = default;

  // Closes the connection with code and reason, which the peer then reports. Safe to repeat.
  virtual Error Close(CloseCode code, std::string_view reason) = 0;
  // Whether the connection is alive (on a WebSocket, a ping answered within ctx).
  virtual Error Ping(const Context& ctx) = 0;
  // The next frame. Fails with a CloseError once the connection closed with a code (after the
  // frames that arrived before the close), with ctx's error when it ends first, or with a
  // decoding error.
  virtual Result<Frame> ReadFrame(const Context& ctx) = 0;
  // Sends one frame; a frame breaking the exactly-one rule fails with ErrExactlyOne() and
  // nothing is sent.
  virtual Error WriteFrame(const Context& ctx, const Frame& frame) = 0;
};

// Given a scope and an agent token, a connection to a server.
using Dialer = std::function<Result<std::shared_ptr<Conn>>(const Context& ctx, const std::string& token)>;

}  // namespace quorvin::protocol::wire
