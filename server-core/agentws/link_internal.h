// Link: the hub's side of one agent connection, driven by completions rather than by a thread
// per connection. A WebSocket is one over Asio's own asynchronous operations (wsconn.h); any
// other Conn (the in-process pipe) is one through ThreadedLink. The hub keeps at most one read,
// one write and one ping outstanding. Completions run on the link's threads, possibly before the
// call that started them returns, so a caller never starts an operation under a lock its
// completion takes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/time/time.h"
#include "server-core/agentws/hub.h"

namespace quorvin::servercore::agentws {

class Link {
 public:
  virtual ~Link() = default;
  // The next frame; once the connection ended, the error (a CloseError when it closed with a
  // code, the malformed-frame error for a message that does not decode).
  virtual void ReadAsync(std::function<void(Result<Frame>)> done) = 0;
  // Sends one frame; done with the error when it could not be sent.
  virtual void WriteAsync(Frame f, std::function<void(Error)> done) = 0;
  // done without an error once the peer answers; possibly never when it does not (the caller's
  // timer decides how long that may take).
  virtual void PingAsync(std::function<void(Error)> done) = 0;
  // The closing handshake with code and reason (the first call's win), cut off when the peer
  // does not answer in time; done once the connection is down. Safe to repeat.
  virtual void CloseAsync(CloseCode code, std::string reason, std::function<void()> done) = 0;
  // The peer's address for log lines ("in-process" for the pipe).
  virtual const std::string& Peer() const = 0;
};

// conn as a Link: a thread reads and a thread writes (started through tasks), each ending once
// the link is closed. For the in-process pipe, of which there are few.
std::shared_ptr<Link> ThreadedLink(std::shared_ptr<Conn> conn, Tasks& tasks, base::time::Duration write_limit,
                                   std::string peer);

}  // namespace quorvin::servercore::agentws
