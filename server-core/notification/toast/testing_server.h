// A notification server for the tests of code that shows desktop notifications: it owns
// org.freedesktop.Notifications on a test bus and is driven by the test. Header-only; for tests.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvin::servercore::notification::toast {

// Generous bound on the server's waits for the other side; reaching it means the behaviour is
// missing.
inline constexpr std::chrono::seconds kServerPatience{20};

// A notification server on the test bus, run by its own thread: records every Notify, can hold
// its answers back, and emits the signals a desktop would on a click or a close.
class NotifyServer {
 public:
  // One recorded Notify: the caller's unique bus name, app, summary, body, actions and expire
  // timeout as sent, and the ID answered.
  struct Call {
    std::string Sender, App, Summary, Body;
    std::vector<std::string> Actions;
    int32_t Expire = 0;
    uint32_t ID = 0;
  };

  // Each setup step runs only if the previous one succeeded, and ok_ records the outcome. The
  // thread starts regardless; after a failed setup it only serves run() tasks and wake-ups.
  // Bus-client mode makes sd-bus do the Hello exchange with the daemon.
  explicit NotifyServer(const std::string& address) : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                             "org.freedesktop.Notifications", kVtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
    ok_ = r >= 0;
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~NotifyServer() {
    // Release comes first so a Notify held on the server thread returns, or join would never
    // finish. poke() breaks the thread's unbounded poll, and the bus is freed only after its
    // thread has exited.
    Release();
    thread_.request_stop();
    poke();
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    close(wake_);
  }

  bool Ok() const { return ok_; }
  void SetCapabilities(std::vector<std::string> caps) {
    std::lock_guard l(mu_);
    caps_ = std::move(caps);
  }
  // Answers GetCapabilities only after d (its thread sleeps meanwhile).
  void DelayCapabilities(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    caps_delay_ = d;
  }
  // Holds the next Notify unanswered until Release.
  void HoldNext() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  // True once a held Notify is blocked; false after kServerPatience without one.
  bool WaitHolding() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kServerPatience, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = holding_ = false;
    cv_.notify_all();
  }
  // Waits for at least n calls recorded in total, not n more.
  bool WaitCalls(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kServerPatience, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Signals go out from the server's own thread, in the order asked.
  void Click(uint32_t id, std::string key) {
    run([this, id, key] {
      sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "ActionInvoked", "us", id, key.c_str());
    });
  }
  void Closed(uint32_t id) {
    run([this, id] {
      sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                         "NotificationClosed", "uu", id, uint32_t{2});
    });
  }

 private:
  // Copies the list and delay under the lock and sleeps outside it, so setters stay usable. The
  // sleep still stops the server thread, so no other bus message is handled meanwhile. The c_str
  // pointers stay valid because copy outlives the send.
  static int getCapabilities(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<NotifyServer*>(self);
    std::vector<const char*> caps;
    std::vector<std::string> copy;
    std::chrono::milliseconds delay;
    {
      std::lock_guard l(s->mu_);
      copy = s->caps_;
      delay = s->caps_delay_;
    }
    std::this_thread::sleep_for(delay);
    for (const auto& c : copy) caps.push_back(c.c_str());
    // append_strv expects a null-terminated array.
    caps.push_back(nullptr);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_append_strv(reply, const_cast<char**>(caps.data()));
    int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int notify(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<NotifyServer*>(self);
    Call c;
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    char** actions = nullptr;
    // Read in signature order: app, replaced ID, icon, summary, body, then the actions; hints are
    // skipped to reach the expire timeout.
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r >= 0) r = sd_bus_message_read_strv(m, &actions);
    if (r >= 0) r = sd_bus_message_skip(m, "a{sv}");
    if (r >= 0) r = sd_bus_message_read(m, "i", &c.Expire);
    if (r < 0) return r;
    c.Sender = sd_bus_message_get_sender(m);
    c.App = app;
    c.Summary = summary;
    c.Body = body;
    // read_strv hands over allocated copies, so each string and the array are freed after copying.
    for (char** a = actions; a != nullptr && *a != nullptr; a++) {
      c.Actions.push_back(*a);
      free(*a);
    }
    free(actions);
    std::unique_lock l(s->mu_);
    // IDs start at 1 and rise by one per Notify, held or not.
    c.ID = ++s->next_id_;
    s->calls_.push_back(c);
    // The call is recorded before holding, so WaitCalls sees it. Holding then blocks the server
    // thread, with all bus traffic and run() tasks, until Release clears holding_.
    if (s->hold_) {
      s->holding_ = true;
      s->cv_.notify_all();
      s->cv_.wait(l, [&] { return !s->holding_; });
    }
    s->cv_.notify_all();
    l.unlock();
    return sd_bus_reply_method_return(m, "u", c.ID);
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", &NotifyServer::getCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotifyServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0),
      SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
      SD_BUS_VTABLE_END};

  void poke() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }
  // Returns once f has run, so what f sends is ahead of anything the caller does next.
  void run(std::function<void()> f) {
    std::unique_lock l(mu_);
    // done_ rises by the number of tasks run, in queue order, so done_ >= ticket means this task
    // ran. With tickets 1 and 2 queued together, one pass sets done_ to 2 and frees both callers.
    const uint64_t ticket = ++queued_;
    tasks_.push_back(std::move(f));
    poke();
    cv_.wait(l, [&] { return done_ >= ticket; });
  }
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      uint64_t n;
      // Drains the non-blocking eventfd; the read fails once it is empty.
      while (read(wake_, &n, sizeof n) > 0) {
      }
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard l(mu_);
        tasks.swap(tasks_);
      }
      // Tasks run outside the lock on this thread, so signals leave from the thread that processes
      // the bus.
      for (auto& t : tasks) t();
      {
        std::lock_guard l(mu_);
        done_ += tasks.size();
        cv_.notify_all();
      }
      // Handles queued bus messages until sd_bus_process reports none left.
      while (ok_ && sd_bus_process(bus_, nullptr) > 0) {
      }
      // poll skips the -1 descriptor after a failed setup; the wait is unbounded, so only bus
      // traffic or poke() ends it.
      pollfd fds[2] = {{wake_, POLLIN, 0}, {ok_ ? sd_bus_get_fd(bus_) : -1, POLLIN, 0}};
      if (ok_) fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
      poll(fds, 2, -1);
    }
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> caps_ = {"actions", "body"};
  std::chrono::milliseconds caps_delay_{0};
  // hold_ asks for the next Notify to be held; holding_ is true while one is actually blocked.
  bool hold_ = false, holding_ = false;
  uint32_t next_id_ = 0;
  std::vector<Call> calls_;
  std::vector<std::function<void()>> tasks_;
  // Counts of tasks ever queued and ever run, compared by run().
  uint64_t queued_ = 0, done_ = 0;
  std::jthread thread_;
};

}  // namespace quorvin::servercore::notification::toast
