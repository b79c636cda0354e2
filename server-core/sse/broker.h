// The event broker: fans named console events out to the open event streams of a site. Each
// subscriber has its own queue of 64 events; Notify only offers an event and never waits, so a
// reader that falls 64 events behind is dropped (its queue closed) instead of slowing anyone.
// Thread-safe: one mutex guards every operation for its whole duration.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/channel.h"
#include "base/context/context.h"
#include "base/errors/error.h"

namespace quorvin::servercore::sse {

using base::Context;
using base::Error;
using base::Result;

constexpr size_t kQueueCapacity = 64;

// One named event. The data is immutable and shared by every receiver of the same Notify.
struct Event {
  std::string Name;
  std::shared_ptr<const std::string> Data;

  Event() = default;
  Event(std::string name, std::string data)
      : Name(std::move(name)), Data(std::make_shared<const std::string>(std::move(data))) {}

  std::string_view data() const { return Data ? std::string_view(*Data) : std::string_view(); }
};

// The receiving end of one subscriber's queue. A closed queue still yields what it holds and
// then reports its end with base::context::Closed().
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<base::context::Channel<Event>> ch) : ch_(std::move(ch)) {}

  // Waits for the next event until ctx ends.
  Result<Event> Receive(const Context& ctx) { return ch_->Receive(ctx); }
  std::optional<Event> TryReceive() { return ch_->TryReceive(); }
  // True once the queue is closed and drained.
  bool Ended() const { return ch_->IsClosed() && ch_->Size() == 0; }

 private:
  std::shared_ptr<base::context::Channel<Event>> ch_;
};

struct Subscription {
  int64_t ID = 0;
  Receiver Events;
};

class Broker {
 public:
  Broker() = default;  // NewBroker
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Registers a subscriber for site_id. Numbers count up from 0 and are never reused.
  Subscription Subscribe(std::string_view site_id);
  // Removes the subscriber and closes its queue; a number no longer registered is ignored.
  void Unsubscribe(int64_t id);
  // Offers ev to every subscriber of site_id without waiting; a full queue drops its subscriber.
  void Notify(std::string_view site_id, const Event& ev);
  // Removes every subscriber, closing its queue. The broker stays usable.
  void Close();

  size_t SubscriberCount() const;

 private:
  struct Sub {
    std::string siteID;
    std::shared_ptr<base::context::Channel<Event>> ch;
  };
  void RemoveLocked(std::map<int64_t, Sub>::iterator it);

  mutable std::mutex mu_;
  std::map<int64_t, Sub> subs_;
  int64_t next_ = 0;
};

}  // namespace quorvin::servercore::sse
