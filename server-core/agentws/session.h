// One live connection of one agent: its bounded outbound queue, the write and ping loops, and
// the once-only shutdown whose close code decides how the end is recorded. Thread-safe: any
// thread may enqueue or shut down; the loops are the session's own threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context/channel.h"
#include "base/context/context.h"
#include "base/thread_annotations.h"
#include "server-core/agentws/hub.h"

namespace quorvin::servercore::agentws {

class Session {
 public:
  Session(std::shared_ptr<Conn> conn, std::string agent_id, std::string site_id, const Timing& timing);
  ~Session();  // joins the loops

  const std::string& AgentID() const { return agentID_; }
  const std::string& SiteID() const { return siteID_; }
  Conn& conn() { return *conn_; }

  // Offers f to the queue for up to Timing::Enqueue; then shuts down with 1008. False when not
  // queued (also when the session is or gets shut down).
  bool Enqueue(Frame f);
  // Effective once: records the code, signals done, closes the connection.
  void Shutdown(CloseCode code, std::string_view reason);
  struct CloseInfo {
    CloseCode Code = 0;
    bool Set = false;
  };
  CloseInfo closeInfo();

  // Starts the write loop and the ping loop; touch is called after each answered ping.
  void StartLoops(std::function<void()> touch);
  // After Shutdown: waits for both loops to end.
  void JoinLoops();
  // serve has finished everything for this session.
  void MarkClosed();
  void WaitClosed();

  const Context& Done() const { return done_.ctx; }

  // Frames read and not yet fully handled. An agent with frames waiting is not silent, even
  // when its pong is stuck behind them.
  std::atomic<int> inboundQueued{0};

  // The reported configuration version last written for this session, to skip rewriting it.
  std::optional<int64_t> lastReportedVersion;

 private:
  void WriteLoop();
  void PingLoop(std::function<void()> touch);

  std::shared_ptr<Conn> conn_;
  std::string agentID_, siteID_;
  Timing timing_;
  base::context::Channel<Frame> sendCh_{kSendQueue};
  base::context::CancelGuard done_ = base::context::WithCancel(Context::Background());
  std::once_flag once_;
  base::Mutex closeMu_;
  CloseCode closeCode_ GUARDED_BY(closeMu_) = 0;
  bool closeSet_ GUARDED_BY(closeMu_) = false;

  base::Mutex closedMu_;
  std::condition_variable_any closedCv_;
  bool closed_ GUARDED_BY(closedMu_) = false;

  std::thread writer_, pinger_;
};

}  // namespace quorvin::servercore::agentws
