/*
 * Implements Notifier on top of the toaster, plus a direct capabilities query to the freedesktop
 * notification service. Clickable opens its own bus connection on each call and asks which
 * capabilities the server has. SendURL starts one thread per notice; the thread calls the toaster
 * under an 8-second context and then marks itself done. Finished threads are joined on the next
 * SendURL or when the object is destroyed, and the task list under mu_ is the only state the
 * calling threads share.
 */
#include "desktop/internal/notify/notify.h"

#include <systemd/sd-bus.h>

#include <cstdlib>

#include "base/context/context.h"
#include "base/log/log.h"

namespace quorvin::desktop::notify {

namespace ctx = base::context;

namespace {

// The wait for GetCapabilities, in microseconds: 2'000'000 is 2 s, after which Clickable reports
// false.
constexpr uint64_t kAskUsec = 2'000'000;

// Returns a connection the caller owns, or nullptr. A bus that was only partly set up is released
// before returning; the caller closes a good one with sd_bus_flush_close_unref.
sd_bus* Connect(const std::string& address) {
  sd_bus* b = nullptr;
  if (address.empty()) return sd_bus_open_user(&b) >= 0 ? b : nullptr;
  int r = sd_bus_new(&b);
  if (r < 0) return nullptr;
  if ((r = sd_bus_set_address(b, address.c_str())) >= 0 && (r = sd_bus_set_bus_client(b, 1)) >= 0)
    r = sd_bus_start(b);
  if (r < 0) {
    sd_bus_flush_close_unref(b);
    return nullptr;
  }
  return b;
}

}  // namespace

OS::OS(servercore::notification::toast::Toaster& toaster, std::string bus_address)
    : toaster_(toaster), bus_address_(std::move(bus_address)) {}

OS::~OS() {
  std::list<std::unique_ptr<Task>> tasks;
  {
    base::MutexLock l(mu_);
    tasks.swap(tasks_);
  }
  // Destroying each Task destroys its jthread, which waits for the thread to finish. This happens
  // after the lock is released, so mu_ is not held during waits of up to kBudget.
  tasks.clear();  // joins each
}

bool OS::Clickable() {
  sd_bus* bus = Connect(bus_address_);
  if (bus == nullptr) return false;
  sd_bus_message* m = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool actions = false;
  int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "GetCapabilities");
  if (r >= 0) r = sd_bus_call(bus, m, kAskUsec, &error, &reply);
  char** caps = nullptr;
  // The array and each string in it are allocated for the caller. The loop frees every entry and
  // does not stop at "actions".
  if (r >= 0 && sd_bus_message_read_strv(reply, &caps) >= 0 && caps != nullptr) {
    for (char** c = caps; *c != nullptr; c++) {
      if (std::string_view(*c) == "actions") actions = true;
      free(*c);
    }
    free(caps);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return actions;
}

void OS::SendURL(std::string_view title, std::string_view body, std::string_view target) {
  auto task = std::make_unique<Task>();
  // The thread gets a raw pointer. That is sound because the list owns the Task and drops it only
  // after the thread has set done, or while joining it.
  Task* t = task.get();
  base::MutexLock l(mu_);
  // Finished tasks are removed only here and in the destructor, so they stay in the list until the
  // next SendURL.
  reap();
  t->thread = std::jthread([this, t, title = std::string(title), body = std::string(body),
                            target = std::string(target)] {
    auto [scope, cancel] = ctx::WithTimeout(ctx::Context::Background(), kBudget);
    if (base::Error err = toaster_.Native(scope, title, body, target)) base::log::Printf("notify: {}", err.text());
    // This is the thread's last step. Once it is set, reap may erase the task, and erasing joins
    // the thread as it returns.
    t->done = true;
  });
  tasks_.push_back(std::move(task));
}

// Joins the tasks that have finished, so the list holds only notices still on their way.
void OS::reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quorvin::desktop::notify
