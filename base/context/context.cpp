#include "base/context/context.h"

#include <atomic>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "base/context/channel.h"

namespace quorvin::base::context {

// The sentinels are never destroyed: threads still winding down while the process exits may
// still end scopes with them after static destructors have run.
const Error& Canceled() {
  static const Error* e = new Error(errors::New("context canceled"));
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e = new Error(errors::New("context deadline exceeded"));
  return *e;
}

const Error& Closed() {
  static const Error* e = new Error(errors::New("channel closed"));
  return *e;
}

// Shared state of one scope. Lock order: a child's mutex is never held while its parent's is
// taken, nor the reverse; callbacks and children are handled after the mutex is released.
struct Context::State {
  // Held strongly: a live child keeps its ancestors alive. Null below Background.
  std::shared_ptr<State> parent;
  uint64_t id_in_parent = 0;
  // Effective deadline (own or inherited, the earlier); fixed at construction.
  std::optional<int64_t> deadline;

  // Set (under mu, after err) once the scope ended. Read without the lock by Resolve, so that
  // looking at a live scope takes no lock of its own or of any ancestor (the server's root scope
  // is looked at by every request); on a line of its own, away from mu, which children's
  // registrations write.
  alignas(64) std::atomic<bool> ended{false};
  alignas(64) std::mutex mu;
  Error err;           // set once
  int64_t end_ns = 0;  // when the scope ended, to order own deadline against the parent's end
  uint64_t next_id = 1;
  // Children are held weakly so short-lived ones are freed as soon as their users drop them.
  std::map<uint64_t, std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running = 0;  // id of the callback being run, 0 when none
  std::thread::id runner;
  std::condition_variable ran;

  ~State() {
    if (parent) {
      std::lock_guard l(parent->mu);
      parent->children.erase(id_in_parent);
    }
  }

  // Returns the error and end time, noticing passed deadlines up the chain.
  static std::pair<Error, int64_t> Resolve(const std::shared_ptr<State>& s, int64_t now) {
    // A scope ends by an explicit end (which marks its own flag and, before End returns, its
    // children's) or by a deadline. The effective deadline is the earliest of the chain, so
    // while it has not passed no ancestor's has either: a chain with no flag set is live.
    if (!s->deadline || *s->deadline > now) {
      bool any = false;
      for (const State* a = s.get(); a != nullptr && !any; a = a->parent.get())
        any = a->ended.load(std::memory_order_acquire);
      if (!any) return {};
    }
    {
      std::lock_guard l(s->mu);
      if (s->err) return {s->err, s->end_ns};
    }
    std::pair<Error, int64_t> cause;
    if (s->parent) cause = Resolve(s->parent, now);
    if (!cause.first) {
      if (!s->deadline || *s->deadline > now) return {};
      cause = {DeadlineExceeded(), *s->deadline};
    }
    return End(s, cause.first, cause.second);
  }

  // Ends s with err at end_ns unless it already ended (or its own deadline came first), then
  // ends its children and runs its callbacks outside the lock.
  static std::pair<Error, int64_t> End(const std::shared_ptr<State>& s, Error err, int64_t end_ns) {
    std::map<uint64_t, std::weak_ptr<State>> kids;
    {
      std::lock_guard l(s->mu);
      if (s->err) return {s->err, s->end_ns};
      if (s->deadline && *s->deadline < end_ns) {
        err = DeadlineExceeded();
        end_ns = *s->deadline;
      }
      s->err = err;
      s->end_ns = end_ns;
      s->ended.store(true, std::memory_order_release);
      kids.swap(s->children);
    }
    if (s->parent) {
      std::lock_guard l(s->parent->mu);
      s->parent->children.erase(s->id_in_parent);
    }
    for (auto& [id, w] : kids) {
      if (auto kid = w.lock()) End(kid, err, end_ns);
    }
    // One at a time, so that a deregistration racing with us either removes a callback before
    // it starts or sees it running and waits for it.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard l(s->mu);
        if (s->callbacks.empty()) break;
        auto it = s->callbacks.begin();
        f = std::move(it->second);
        s->running = it->first;
        s->runner = std::this_thread::get_id();
        s->callbacks.erase(it);
      }
      f();
      f = nullptr;  // release what f captured before waiters proceed
      {
        std::lock_guard l(s->mu);
        s->running = 0;
      }
      s->ran.notify_all();
    }
    return {err, end_ns};
  }

  static void Cancel(const std::shared_ptr<State>& s) {
    int64_t now = time::SteadyNanos();
    if (Resolve(s, now).first) return;
    End(s, Canceled(), now);
  }

  // Weak: a cancel function kept around does not keep an unused scope alive.
  static CancelFunc CancelFuncOf(const std::shared_ptr<State>& s) {
    return [w = std::weak_ptr<State>(s)] {
      if (auto live = w.lock()) Cancel(live);
    };
  }

  static void Deregister(const std::shared_ptr<State>& s, uint64_t id) {
    std::unique_lock l(s->mu);
    if (auto it = s->callbacks.find(id); it != s->callbacks.end()) {
      // Destroyed outside the lock: what f holds may be a child scope whose destructor takes it.
      std::function<void()> f = std::move(it->second);
      s->callbacks.erase(it);
      l.unlock();
      return;
    }
    if (s->running == id && s->runner != std::this_thread::get_id())
      s->ran.wait(l, [&] { return s->running != id; });
  }

  // Creates a child of parent (which may be Background) with the given effective deadline.
  static std::shared_ptr<State> MakeChild(const Context& parent, std::optional<int64_t> deadline) {
    auto s = std::make_shared<State>();
    const std::shared_ptr<State>& p = parent.s_;
    if (p && p->deadline && (!deadline || *p->deadline < *deadline)) deadline = p->deadline;
    s->deadline = deadline;
    if (!p) return s;
    s->parent = p;
    std::pair<Error, int64_t> ended = Resolve(p, time::SteadyNanos());
    if (!ended.first) {
      std::lock_guard l(p->mu);
      if (p->err) {
        ended = {p->err, p->end_ns};
      } else {
        s->id_in_parent = p->next_id++;
        p->children.emplace(s->id_in_parent, s);
      }
    }
    if (ended.first) End(s, ended.first, ended.second);
    return s;
  }
};

Context::Context() = default;

CancelGuard::CancelGuard(Context c, CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}

CancelGuard::CancelGuard(CancelGuard&& o) noexcept
    : ctx(std::move(o.ctx)), cancel(std::exchange(o.cancel, nullptr)) {}

CancelGuard& CancelGuard::operator=(CancelGuard&& o) noexcept {
  if (this != &o) {
    if (cancel) cancel();
    ctx = std::move(o.ctx);
    cancel = std::exchange(o.cancel, nullptr);
  }
  return *this;
}

CancelGuard::~CancelGuard() {
  if (cancel) cancel();
}

Error Context::Err() const {
  if (!s_) return Error();
  return State::Resolve(s_, time::SteadyNanos()).first;
}

std::optional<int64_t> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::function<void()> Context::AfterFunc(std::function<void()> f) const {
  if (!s_) return [] {};
  State::Resolve(s_, time::SteadyNanos());
  {
    std::lock_guard l(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(f));
      return [s = s_, id] { State::Deregister(s, id); };
    }
  }
  f();
  return [] {};
}

Error Context::Sleep(time::Duration d) const {
  if (d.count() <= 0) return Err();
  auto [timer, cancel] = WithTimeout(*this, d);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  // Never satisfied, so the wait ends only with the timer's scope; which way it ended is read
  // from this scope below (the timer's own deadline means the sleep simply ran its course).
  (void)timer.Wait(l, cv, [] { return false; });
  return Err();
}

CancelGuard WithCancel(const Context& parent) {
  auto s = Context::State::MakeChild(parent, std::nullopt);
  CancelFunc cancel = Context::State::CancelFuncOf(s);
  return CancelGuard(Context(std::move(s)), std::move(cancel));
}

CancelGuard WithDeadlineSteady(const Context& parent, int64_t steady_ns) {
  auto s = Context::State::MakeChild(parent, steady_ns);
  // A deadline already in the past ends the scope now rather than at the first look.
  Context::State::Resolve(s, time::SteadyNanos());
  CancelFunc cancel = Context::State::CancelFuncOf(s);
  return CancelGuard(Context(std::move(s)), std::move(cancel));
}

CancelGuard WithTimeout(const Context& parent, time::Duration d) {
  int64_t now = time::SteadyNanos();
  int64_t max = std::numeric_limits<int64_t>::max();
  int64_t at = d.count() > max - now ? max : now + d.count();
  return WithDeadlineSteady(parent, at);
}

Context WithoutCancel(const Context&) {
  // Scopes carry no values, so nothing of the parent is left to keep.
  return Context();
}

size_t ChildCountForTest(const Context& c) {
  if (!c.s_) return 0;
  std::lock_guard l(c.s_->mu);
  return c.s_->children.size();
}

}  // namespace quorvin::base::context
