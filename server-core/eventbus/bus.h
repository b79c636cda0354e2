// The in-process event bus: tells interested parts of the server that something changed after it
// was committed. Handlers run synchronously in the publishing thread, in subscription order, and
// may themselves publish or subscribe. Thread-safe; handlers of concurrent publishers run
// concurrently, so every handler must allow concurrent calls. Subscriptions last as long as the bus.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/eventbus/events.h"

namespace quorvin::servercore::eventbus {

struct Message {
  std::string Topic;
  std::any Payload;  // one of the records of events.h, by value
};

// A handler reports its own failures (it logs them); it must not throw. It should test the
// payload with std::any_cast<T>(&msg.Payload) and ignore a type it does not expect.
using Handler = std::function<void(const Message&)>;

class Bus {
 public:
  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Appends h to the topic's handlers. A publish already under way does not reach it.
  void Subscribe(std::string_view topic, Handler h);

  // Calls every handler of topic with {topic, payload}, in subscription order, and returns after
  // the last one has returned. A topic without handlers does nothing.
  void Publish(std::string_view topic, std::any payload);

 private:
  using List = std::vector<Handler>;
  // Each list is immutable once published here; Subscribe swaps in a longer copy, so Publish
  // only has to take a reference under the lock and can call the handlers without it.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const List>, std::less<>> topics_;
};

}  // namespace quorvin::servercore::eventbus
