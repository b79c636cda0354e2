// Desktop notices as freedesktop notifications on the session bus. One worker thread per
// Toaster owns the bus connection and makes every bus call; callers queue their notice (8 may
// wait) and wait for its outcome under their own Context. A notice whose caller gave up stays
// queued and is still shown. Clicking a notice that carries a link hands the link to the
// open-link callback. The assembly makes one Toaster per process and hands it to whoever shows
// notices (the dispatcher, the desktop shell). All members are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context/channel.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::servercore::notification::toast {

using base::Context;
using base::Error;

constexpr size_t kQueueCapacity = 8;
// What callers (the dispatcher, the desktop shell) give one notice, queueing included.
constexpr base::time::Duration kBudget = base::time::Second * 8;
constexpr const char* kAppName = "Quorvin";
// The worker thread's name, as ps and debuggers show it.
constexpr const char* kWorkerName = "quorvin-toast";

// "notifications unavailable": there is no session bus to reach. The error a toaster keeps
// after its first failed connection wraps it; test with base::errors::Is.
const Error& Unavailable();

// Opens a notice's link (quorvin://incident/..., an http URL); runs on the worker thread, so it
// must return quickly.
using OpenLinkFunc = std::function<void(const std::string& url)>;

struct Options {
  // The bus to use; empty means the session bus: DBUS_SESSION_BUS_ADDRESS, else the per-user
  // bus socket under XDG_RUNTIME_DIR.
  std::string BusAddress;
  // The longest the worker spends on one notice, every bus call of it included; the notice
  // fails when its time is up. Callers' own budgets are kBudget as well.
  base::time::Duration Budget = kBudget;
};

class Toaster {
 public:
  explicit Toaster(Options opts = {});
  // Stops and joins the worker. No call may be in progress.
  ~Toaster();
  Toaster(const Toaster&) = delete;
  Toaster& operator=(const Toaster&) = delete;

  // Shows one notice. The first call connects to the bus; when that fails, this and every later
  // call return the same error (Is Unavailable()) without trying again. Otherwise waits for room
  // in the queue and then for the notice's outcome, either until ctx ends (ctx's error).
  Error Native(const Context& ctx, std::string_view title, std::string_view body,
               std::string_view click_url);

  // Replaces the open-link callback; an empty one ignores clicks.
  void SetOpenLink(OpenLinkFunc f);

  // How many notices wait in the queue, not counting the one being shown.
  size_t QueuedForTest() const;

 private:
  struct Notice {
    std::string Title, Body, ClickURL;
  };
  struct Outcome {
    Error Err;
  };
  struct Job {
    Notice N;
    // Room for exactly one outcome: the worker's send never waits, even after the caller left.
    base::context::Channel<Outcome> Result{1};
  };
  class Worker;

  Error start(const Context& ctx);
  void run(std::stop_token stop);
  void wake();

  const std::string address_;
  const base::time::Duration budget_;
  base::context::Channel<std::shared_ptr<Job>> queue_{kQueueCapacity};
  int wake_fd_ = -1;  // eventfd: a job was queued or the worker should stop
  int wake_errno_ = 0;

  std::once_flag once_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool connected_ = false;  // the first connection's outcome is known
  Error unavailable_;       // kept from the first failed connection
  OpenLinkFunc open_link_;

  std::jthread worker_;  // last: stopped and joined before the members it uses go
};

}  // namespace quorvin::servercore::notification::toast
