/*
 * Implements the bus with copy-on-write lists: Subscribe swaps in an extended copy of a topic's
 * list under the exclusive lock, and Publish takes the current list under a shared lock and calls
 * it unlocked.
 */
#include "server-core/eventbus/bus.h"

#include <mutex>

namespace quorvin::servercore::eventbus {

void Bus::Subscribe(std::string_view topic, Handler h) {
  std::unique_lock lock(mu_);
  auto it = topics_.find(topic);
  auto next = std::make_shared<List>();
  if (it != topics_.end()) {
    next->reserve(it->second->size() + 1);
    *next = *it->second;
  }
  next->push_back(std::move(h));
  if (it != topics_.end()) {
    it->second = std::move(next);
  } else {
    topics_.emplace(std::string(topic), std::move(next));
  }
}

void Bus::Publish(std::string_view topic, std::any payload) {
  std::shared_ptr<const List> handlers;
  {
    std::shared_lock lock(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    handlers = it->second;
  }
  const Message msg{std::string(topic), std::move(payload)};
  // Handlers run with no lock held, so one that subscribes or publishes does not deadlock on mu_.
  for (const Handler& h : *handlers) h(msg);
}

}  // namespace quorvin::servercore::eventbus
