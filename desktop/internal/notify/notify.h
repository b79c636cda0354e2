// Desktop notifications of the desktop shell: they go through the process's toaster (the
// freedesktop notification service on the session bus), each in a task of its own, so a caller
// never waits for the bus. OS is thread-safe; its destructor waits for notices still on their
// way (each bounded by 8 s).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "server-core/notification/toast/toast.h"

namespace quorvin::desktop::notify {

// What the application needs of desktop notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Whether a notification can carry a click target.
  virtual bool Clickable() = 0;
  // Shows a notification whose click opens target (none when empty); returns at once.
  virtual void SendURL(std::string_view title, std::string_view body, std::string_view target) = 0;
};

constexpr base::time::Duration kBudget = base::time::Second * 8;

class OS : public Notifier {
 public:
  // bus_address is where Clickable asks the notification server; empty means the session bus,
  // as for the toaster. The toaster outlives this object.
  explicit OS(servercore::notification::toast::Toaster& toaster, std::string bus_address = "");
  ~OS() override;
  OS(const OS&) = delete;
  OS& operator=(const OS&) = delete;

  // True when the notification server lists the "actions" capability (clicks reach us); false
  // when it does not or cannot be asked.
  bool Clickable() override;
  // Failures (no bus, no server, the 8 s passing) are only logged, as "notify: <cause>".
  void SendURL(std::string_view title, std::string_view body, std::string_view target) override;

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  void reap() REQUIRES(mu_);

  servercore::notification::toast::Toaster& toaster_;
  const std::string bus_address_;
  base::Mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_ GUARDED_BY(mu_);
};

}  // namespace quorvin::desktop::notify
