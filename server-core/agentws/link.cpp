/*
 * Turns a blocking Conn into the asynchronous Link interface using two loops that run on Tasks,
 * one serving reads and one draining writes. Callers only post a callback or a frame under mu_ and
 * wake cv_; the loops take the work out and do the blocking call outside the lock. Closing sets
 * closed_, and each loop then ends once it has no work left. ThreadedLink builds the link and
 * starts both loops.
 */
#include "server-core/agentws/link_internal.h"

#include <condition_variable>
#include <deque>
#include <optional>

#include "base/thread_annotations.h"
#include "server-core/agentws/tasks.h"

namespace quorvin::servercore::agentws {

namespace {

class Threaded final : public Link, public std::enable_shared_from_this<Threaded> {
 public:
  Threaded(std::shared_ptr<Conn> conn, base::time::Duration write_limit, std::string peer)
      : conn_(std::move(conn)), writeLimit_(write_limit), peer_(std::move(peer)) {}

  void Start(Tasks& tasks) {
    // Each loop holds a shared_ptr to the link, so the link outlives its callers until both loops
    // have returned.
    tasks.Start([self = shared_from_this()] { self->ReadLoop(); });
    tasks.Start([self = shared_from_this()] { self->WriteLoop(); });
  }

  void ReadAsync(std::function<void(Result<Frame>)> done) override {
    base::MutexLock lock(mu_);
    // Only one read is held at a time, so a second ReadAsync made before the loop takes the first
    // replaces it.
    read_ = std::move(done);
    cv_.notify_all();
  }

  void WriteAsync(Frame f, std::function<void(Error)> done) override {
    base::MutexLock lock(mu_);
    writes_.emplace_back(std::move(f), std::move(done));
    cv_.notify_all();
  }

  // Pings run on the caller's thread and block it, and done is called before this returns.
  void PingAsync(std::function<void(Error)> done) override { done(conn_->Ping(Context::Background())); }

  void CloseAsync(CloseCode code, std::string reason, std::function<void()> done) override {
    (void)conn_->Close(code, reason);  // the first close wins; a pipe closes at once
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (done) done();
  }

  const std::string& Peer() const override { return peer_; }

 private:
  // Reads what is asked for; ends once the link is closed and no read is wanted.
  void ReadLoop() {
    for (;;) {
      std::function<void(Result<Frame>)> done;
      {
        base::MutexLock lock(mu_);
        cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return read_.has_value() || closed_; });
        if (!read_) return;
        done = std::move(*read_);
        read_.reset();
      }
      done(conn_->ReadFrame(Context::Background()));  // a closed connection fails at once
    }
  }

  void WriteLoop() {
    for (;;) {
      std::pair<Frame, std::function<void(Error)>> w;
      {
        base::MutexLock lock(mu_);
        cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return !writes_.empty() || closed_; });
        // Writes queued before the close are still taken and their callbacks called. The loop
        // returns only once the queue is empty.
        if (writes_.empty()) return;
        w = std::move(writes_.front());
        writes_.pop_front();
      }
      // Each write's time limit starts when it leaves the queue, not when it was enqueued.
      auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), writeLimit_);
      w.second(conn_->WriteFrame(ctx, w.first));
    }
  }

  std::shared_ptr<Conn> conn_;
  base::time::Duration writeLimit_;
  std::string peer_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::function<void(Result<Frame>)>> read_ GUARDED_BY(mu_);
  std::deque<std::pair<Frame, std::function<void(Error)>>> writes_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::shared_ptr<Link> ThreadedLink(std::shared_ptr<Conn> conn, Tasks& tasks, base::time::Duration write_limit,
                                   std::string peer) {
  // Start calls shared_from_this, so it can only run after the link is owned by a shared_ptr, not
  // inside the constructor.
  auto l = std::make_shared<Threaded>(std::move(conn), write_limit, std::move(peer));
  l->Start(tasks);
  return l;
}

}  // namespace quorvin::servercore::agentws
