#include "server-core/agentws/session.h"

#include "base/log/log.h"

namespace quorvin::servercore::agentws {

using protocol::wire::kCloseInternalError;
using protocol::wire::kClosePolicyViolation;

Session::Session(std::shared_ptr<Conn> conn, std::string agent_id, std::string site_id, const Timing& timing)
    : conn_(std::move(conn)), agentID_(std::move(agent_id)), siteID_(std::move(site_id)), timing_(timing) {}

Session::~Session() {
  done_.cancel();
  if (writer_.joinable()) writer_.join();
  if (pinger_.joinable()) pinger_.join();
}

bool Session::Enqueue(Frame f) {
  auto [ctx, cancel] = base::context::WithTimeout(done_.ctx, timing_.Enqueue);
  Error err = sendCh_.Send(ctx, std::move(f));
  if (!err) return true;
  if (done_.ctx.Done()) return false;
  Shutdown(kClosePolicyViolation, "write queue overflow");
  return false;
}

void Session::Shutdown(CloseCode code, std::string_view reason) {
  std::call_once(once_, [&] {
    {
      base::MutexLock lock(closeMu_);
      closeCode_ = code;
      closeSet_ = true;
    }
    done_.cancel();
    (void)conn_->Close(code, reason);  // the peer may be gone already; nothing more to do
  });
}

Session::CloseInfo Session::closeInfo() {
  base::MutexLock lock(closeMu_);
  return CloseInfo{closeCode_, closeSet_};
}

void Session::StartLoops(std::function<void()> touch) {
  writer_ = std::thread([this] { WriteLoop(); });
  pinger_ = std::thread([this, touch = std::move(touch)] { PingLoop(touch); });
}

void Session::WriteLoop() {
  for (;;) {
    Result<Frame> f = sendCh_.Receive(done_.ctx);
    // Frames still queued at the shutdown are dropped.
    if (!f || done_.ctx.Done()) return;
    auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), timing_.Write);
    if (Error err = conn_->WriteFrame(ctx, *f)) {
      Shutdown(kCloseInternalError, "write failed");
      return;
    }
  }
}

void Session::PingLoop(std::function<void()> touch) {
  for (;;) {
    if (done_.ctx.Sleep(timing_.PingEvery)) return;
    auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), timing_.Pong);
    if (Error err = conn_->Ping(ctx)) {
      if (done_.ctx.Done()) return;
      if (inboundQueued.load() > 0) continue;
      Shutdown(kCloseInternalError, "ping failed");
      return;
    }
    if (touch) touch();
  }
}

void Session::JoinLoops() {
  if (writer_.joinable()) writer_.join();
  if (pinger_.joinable()) pinger_.join();
}

void Session::MarkClosed() {
  base::MutexLock lock(closedMu_);
  closed_ = true;
  closedCv_.notify_all();
}

void Session::WaitClosed() {
  base::MutexLock lock(closedMu_);
  closedCv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return closed_; });
}

}  // namespace quorvin::servercore::agentws
