#include "server-core/notification/toast/toast.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "server-core/notification/toast/xml.h"

namespace quorvin::servercore::notification::toast {

namespace errors = base::errors;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kNotifyOp = "org.freedesktop.Notifications.Notify";
// A notification server that does not answer must not hold the queue for longer than a
// caller's whole budget; within one notice, its budget bounds both calls together.
constexpr uint64_t kCallTimeoutUsec = 8'000'000;
// Links of shown notices remembered for clicks; servers drop old notices long before this.
constexpr size_t kLinksKept = 64;

// Values in a D-Bus address are percent-escaped except for a few safe characters.
std::string escapeAddressValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

std::string sessionBusAddress() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0') return a;
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d != nullptr && *d != '\0')
    return "unix:path=" + escapeAddressValue(std::string(d) + "/bus");
  return "";
}

Error errnoError(std::string_view op, int r) {
  return errors::New(fmt::format("{}: {}", op, errors::ErrnoText(r < 0 ? -r : r)));
}

Error replyError(std::string_view op, const sd_bus_error* e) {
  if (e == nullptr || !sd_bus_error_is_set(e)) return errors::New(fmt::format("{}: failed", op));
  return errors::New(fmt::format("{}: {}", op, e->message != nullptr ? e->message : e->name));
}

}  // namespace

const Error& Unavailable() {
  static const Error e = errors::New("notifications unavailable");
  return e;
}

// The bus side of the worker: the connection, the notice in progress and the links of shown
// notices. Lives on the worker thread only.
class Toaster::Worker {
 public:
  Worker(Toaster& t, std::string address, base::time::Duration budget)
      : t_(t), address_(std::move(address)), budget_usec_(std::max<int64_t>(1, budget.count() / 1000)) {}
  ~Worker() { drop("worker stopped"); }

  Error connect() {
    if (address_.empty()) return errors::New("connect session bus: no session bus address");
    sd_bus* b = nullptr;
    int r = sd_bus_new(&b);
    if (r < 0) return errnoError("connect session bus", r);
    if ((r = sd_bus_set_address(b, address_.c_str())) >= 0 && (r = sd_bus_set_bus_client(b, 1)) >= 0 &&
        (r = sd_bus_set_method_call_timeout(b, kCallTimeoutUsec)) >= 0 && (r = sd_bus_start(b)) >= 0 &&
        (r = sd_bus_match_signal(b, nullptr, nullptr, kPath, kInterface, "ActionInvoked",
                                 &Worker::onAction, this)) >= 0) {
      r = sd_bus_match_signal(b, nullptr, nullptr, kPath, kInterface, "NotificationClosed",
                              &Worker::onClosed, this);
    }
    if (r < 0) {
      sd_bus_flush_close_unref(b);
      return errnoError("connect session bus", r);
    }
    bus_ = b;
    return Error();
  }

  bool busy() const { return job_ != nullptr; }

  // Starts showing one notice: the server's capabilities first (they say whether the body is
  // read as markup), then the notice itself. Ends at once when there is no connection.
  void begin(std::shared_ptr<Job> job) {
    job_ = std::move(job);
    deadline_usec_ = nowUsec() + uint64_t(budget_usec_);
    if (bus_ == nullptr) {
      if (Error e = connect()) return finish(e);
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, kInterface, "GetCapabilities");
    if (r >= 0) r = sd_bus_call_async(bus_, nullptr, m, &Worker::onCapabilities, this, leftUsec());
    sd_bus_message_unref(m);
    if (r < 0) finish(errnoError(kNotifyOp, r));
  }

  // Dispatches everything the bus has for us; a broken connection is dropped (the next notice
  // reconnects) and fails the notice in progress.
  void process() {
    while (bus_ != nullptr) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return drop("connection to the session bus lost");
      if (r == 0) return;
    }
  }

  int fd() const { return bus_ != nullptr ? sd_bus_get_fd(bus_) : -1; }
  short events() const {
    int e = bus_ != nullptr ? sd_bus_get_events(bus_) : 0;
    return static_cast<short>(e > 0 ? e : 0);
  }
  // Milliseconds until the bus needs attention (a call's time-out), -1 for none.
  int timeoutMs() const {
    uint64_t at = 0;
    if (bus_ == nullptr || sd_bus_get_timeout(bus_, &at) < 0 || at == UINT64_MAX) return -1;
    const uint64_t now = nowUsec();
    if (at <= now) return 0;
    return static_cast<int>(std::min<uint64_t>((at - now + 999) / 1000, 60'000));
  }

 private:
  struct Link {
    uint32_t ID;
    std::string Sender, URL;
  };

  // The monotonic clock in microseconds, the scale of sd-bus time-outs.
  static uint64_t nowUsec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000 + uint64_t(ts.tv_nsec) / 1000;
  }

  // What is left of the notice's budget, at least 1 (0 would mean the bus's default).
  uint64_t leftUsec() const {
    const uint64_t now = nowUsec();
    return deadline_usec_ > now ? deadline_usec_ - now : 1;
  }

  void finish(Error err) {
    if (job_ == nullptr) return;
    job_->Result.TrySend(Outcome{std::move(err)});
    job_.reset();
  }

  void drop(std::string_view why) {
    finish(errors::New(fmt::format("{}: {}", kNotifyOp, why)));
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  }

  void notify(bool markup) {
    if (nowUsec() >= deadline_usec_) return finish(errors::New(fmt::format("{}: timed out", kNotifyOp)));
    const Notice& n = job_->N;
    const std::string summary = plainText(n.Title);
    const std::string body = markup ? markupText(n.Body) : plainText(n.Body);
    std::vector<const char*> actions;
    if (!n.ClickURL.empty()) actions = {"default", "Open"};
    actions.push_back(nullptr);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kService, kPath, kInterface, "Notify");
    if (r >= 0) r = sd_bus_message_append(m, "susss", kAppName, uint32_t{0}, "", summary.c_str(), body.c_str());
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(actions.data()));
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "i", int32_t{-1});
    if (r >= 0) r = sd_bus_call_async(bus_, nullptr, m, &Worker::onNotified, this, leftUsec());
    sd_bus_message_unref(m);
    if (r < 0) finish(errnoError(kNotifyOp, r));
  }

  static int onCapabilities(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* w = static_cast<Worker*>(self);
    bool markup = false;
    // A server that cannot list its capabilities may still show notices; the Notify call then
    // says whether there is one at all.
    if (!sd_bus_message_is_method_error(m, nullptr)) {
      char** caps = nullptr;
      if (sd_bus_message_read_strv(m, &caps) >= 0 && caps != nullptr) {
        for (char** c = caps; *c != nullptr; c++) {
          if (std::string_view(*c) == "body-markup") markup = true;
          free(*c);
        }
        free(caps);
      }
    }
    if (w->job_ != nullptr) w->notify(markup);
    return 1;
  }

  static int onNotified(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* w = static_cast<Worker*>(self);
    if (w->job_ == nullptr) return 1;
    if (sd_bus_message_is_method_error(m, nullptr)) {
      w->finish(replyError(kNotifyOp, sd_bus_message_get_error(m)));
      return 1;
    }
    uint32_t id = 0;
    if (int r = sd_bus_message_read(m, "u", &id); r < 0) {
      w->finish(errnoError(kNotifyOp, r));
      return 1;
    }
    if (!w->job_->N.ClickURL.empty()) {
      const char* sender = sd_bus_message_get_sender(m);
      w->links_.push_back(Link{id, sender != nullptr ? sender : "", w->job_->N.ClickURL});
      if (w->links_.size() > kLinksKept) w->links_.pop_front();
    }
    w->finish(Error());
    return 1;
  }

  // Only the server that showed a notice speaks for its id: ids are that server's own.
  std::deque<Link>::iterator find(sd_bus_message* m, uint32_t id) {
    const char* sender = sd_bus_message_get_sender(m);
    return std::find_if(links_.begin(), links_.end(), [&](const Link& l) {
      return l.ID == id && sender != nullptr && l.Sender == sender;
    });
  }

  static int onAction(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* w = static_cast<Worker*>(self);
    uint32_t id = 0;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "us", &id, &key) < 0 || std::string_view(key) != "default") return 0;
    auto it = w->find(m, id);
    if (it == w->links_.end()) return 0;
    OpenLinkFunc open;
    {
      std::lock_guard l(w->t_.mu_);
      open = w->t_.open_link_;
    }
    if (open) open(it->URL);
    return 0;
  }

  static int onClosed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* w = static_cast<Worker*>(self);
    uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    if (auto it = w->find(m, id); it != w->links_.end()) w->links_.erase(it);
    return 0;
  }

  Toaster& t_;
  const std::string address_;
  const int64_t budget_usec_;
  uint64_t deadline_usec_ = 0;  // of the notice in progress
  sd_bus* bus_ = nullptr;
  std::shared_ptr<Job> job_;  // the notice in progress
  std::deque<Link> links_;
};

Toaster::Toaster(Options opts)
    : address_(opts.BusAddress.empty() ? sessionBusAddress() : std::move(opts.BusAddress)),
      budget_(opts.Budget),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      wake_errno_(wake_fd_ < 0 ? errno : 0) {}

Toaster::~Toaster() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Toaster::SetOpenLink(OpenLinkFunc f) {
  std::lock_guard l(mu_);
  open_link_ = std::move(f);
}

size_t Toaster::QueuedForTest() const { return queue_.Size(); }

void Toaster::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

Error Toaster::start(const Context& ctx) {
  std::call_once(once_, [this] {
    worker_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  });
  std::unique_lock l(mu_);
  if (Error e = ctx.Wait(l, cv_, [this] { return connected_; })) return e;
  return unavailable_;
}

Error Toaster::Native(const Context& ctx, std::string_view title, std::string_view body,
                      std::string_view click_url) {
  if (Error e = start(ctx)) return e;
  auto job = std::make_shared<Job>();
  job->N = Notice{std::string(title), std::string(body), std::string(click_url)};
  if (Error e = queue_.Send(ctx, job)) return e;
  wake();
  auto out = job->Result.Receive(ctx);
  if (!out) return out.error();
  return out->Err;
}

void Toaster::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), kWorkerName);
  Worker w(*this, address_, budget_);
  Error err = wake_fd_ < 0 ? errnoError("eventfd", wake_errno_) : w.connect();
  {
    std::lock_guard l(mu_);
    if (err) unavailable_ = errors::Make(fmt::format("{}: {}", Unavailable().text(), err.text()), {Unavailable(), err});
    connected_ = true;
  }
  cv_.notify_all();
  if (err) return;

  std::stop_callback on_stop(stop, [this] { wake(); });
  while (!stop.stop_requested()) {
    uint64_t n;
    while (read(wake_fd_, &n, sizeof n) > 0) {
    }
    // Dispatching first lets a hang-up that already happened drop the connection, so the next
    // notice reconnects instead of failing on a dead socket.
    w.process();
    while (!w.busy()) {
      auto job = queue_.TryReceive();
      if (!job) break;
      w.begin(std::move(*job));
    }
    w.process();
    if (!w.busy() && queue_.Size() > 0) continue;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {w.fd(), w.events(), 0}};
    // A failed poll (EINTR) only means another turn.
    poll(fds, fds[1].fd >= 0 ? 2 : 1, w.timeoutMs());
  }
}

}  // namespace quorvin::servercore::notification::toast
