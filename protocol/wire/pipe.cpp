#include "protocol/wire/pipe.h"

#include <atomic>
#include <mutex>

#include "base/context/channel.h"

namespace quorvin::protocol::wire {
namespace {

using base::context::Channel;
using Queue = Channel<Frame>;

struct PipeShared {
  std::once_flag once;
  // Raised (cancelled) by the first Close; waits on either end are tied to it. Being a scope,
  // every waiter wakes through its own AfterFunc without a lock of the pipe's.
  base::context::CancelGuard done = base::context::WithCancel(base::Context::Background());
  // Stored before `done` is raised, so whoever saw the signal sees the code and reason.
  std::atomic<std::shared_ptr<const Error>> close_err;

  bool Closed() const { return done.ctx.Done(); }

  Error CloseError() const {
    if (std::shared_ptr<const Error> e = close_err.load()) return *e;
    return NewCloseError(kCloseInternalError, "pipe closed");
  }
};

// A child of ctx that also ends when the pipe closes. ctx's deadline carries over to it, so a
// wait on it ends at that deadline too.
class WaitScope {
 public:
  WaitScope(const Context& ctx, const PipeShared& shared)
      : scope_(base::context::WithCancel(ctx)), undo_(shared.done.ctx.AfterFunc(scope_.cancel)) {}
  // Deregisters first; scope_ then cancels as it goes.
  ~WaitScope() { undo_(); }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  const Context& scope() const { return scope_.ctx; }

 private:
  base::context::CancelGuard scope_;
  std::function<void()> undo_;
};

class PipeConn final : public Conn {
 public:
  PipeConn(std::shared_ptr<Queue> send, std::shared_ptr<Queue> recv,
           std::shared_ptr<PipeShared> shared)
      : send_(std::move(send)), recv_(std::move(recv)), shared_(std::move(shared)) {}

  Error Close(CloseCode code, std::string_view reason) override {
    std::call_once(shared_->once, [&] {
      shared_->close_err.store(std::make_shared<const Error>(NewCloseError(code, std::string(reason))));
      shared_->done.cancel();
    });
    return Error();
  }

  Error Ping(const Context& ctx) override {
    if (Error err = ctx.Err()) return err;
    if (shared_->Closed()) return shared_->CloseError();
    return Error();
  }

  Result<Frame> ReadFrame(const Context& ctx) override {
    if (std::optional<Frame> f = recv_->TryReceive()) return std::move(*f);
    WaitScope wait(ctx, *shared_);
    Result<Frame> got = recv_->Receive(wait.scope());
    if (got) return got;
    if (Error err = ctx.Err()) return err;
    // The close may have raced a frame into the queue: deliver it before the close error.
    if (std::optional<Frame> f = recv_->TryReceive()) return std::move(*f);
    return shared_->CloseError();
  }

  Error WriteFrame(const Context& ctx, const Frame& frame) override {
    if (Error err = frame.Validate()) return err;
    if (shared_->Closed()) return shared_->CloseError();
    if (send_->TrySend(frame)) return Error();
    WaitScope wait(ctx, *shared_);
    if (send_->Send(wait.scope(), frame).ok()) return Error();
    if (Error err = ctx.Err()) return err;
    return shared_->CloseError();
  }

 private:
  std::shared_ptr<Queue> send_;
  std::shared_ptr<Queue> recv_;
  std::shared_ptr<PipeShared> shared_;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe() {
  auto q1 = std::make_shared<Queue>(kPipeCapacity);
  auto q2 = std::make_shared<Queue>(kPipeCapacity);
  auto shared = std::make_shared<PipeShared>();
  return {std::make_shared<PipeConn>(q1, q2, shared), std::make_shared<PipeConn>(q2, q1, shared)};
}

}  // namespace quorvin::protocol::wire
