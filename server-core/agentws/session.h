// One live connection of one agent, driven by completions and timers rather than threads of
// its own: frames are read ahead into a small inbox (so pongs and the peer's close are seen
// while a packet is being ingested) and handled one at a time, in order, on the hub's work pool;
// outgoing frames wait in a bounded queue and go out one at a time; the ping is a timer. The
// once-only shutdown's close code decides how the end is recorded. Thread-safe: any thread may
// enqueue or shut down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/context/context.h"
#include "base/thread_annotations.h"
#include "server-core/agentws/hub.h"
#include "server-core/agentws/link_internal.h"
#include "server-core/agentws/workpool_internal.h"

namespace quorvin::servercore::agentws {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // What the hub does for a session, each on the work pool.
  struct Hooks {
    // One inbound frame, or the read's failure. Calls handled once, on any thread (before it
    // returns or later), with the error to end the session with (a read failure); every other
    // end shuts the session down itself. The next frame waits until then.
    std::function<void(Session&, Result<Frame>, std::function<void(Error)> handled)> handle;
    // Reading and handling are over (read_err as handle returned it, or none after a shutdown).
    std::function<void(const std::shared_ptr<Session>&, const Error& read_err)> end;
    // A ping was answered.
    std::function<void(Session&)> touch;
  };

  Session(std::shared_ptr<Link> link, std::string agent_id, std::string site_id, const Timing& timing,
          WorkPool& pool, boost::asio::any_io_executor timers, Hooks hooks);

  const std::string& AgentID() const { return agentID_; }
  const std::string& SiteID() const { return siteID_; }
  Link& link() { return *link_; }

  // Arms the ping timer.
  void StartPings();
  // Starts reading and handling frames (or, when the session is already shut down, its end).
  void Start();

  // Offers f to the queue for up to Timing::Enqueue; then shuts down with 1008. False when not
  // queued (also when the session is or gets shut down). May block its caller.
  bool Enqueue(Frame f);
  // Effective once: records the code, stops the timers and queues, closes the connection.
  void Shutdown(CloseCode code, std::string_view reason);
  struct CloseInfo {
    CloseCode Code = 0;
    bool Set = false;
  };
  CloseInfo closeInfo();
  // Runs f (on the pool) once the connection's close is over, at once when it is.
  void WhenClosed(std::function<void()> f);
  // After the end: late completions and timers are ignored.
  void Finish();
  // serve has finished everything for this session.
  void MarkClosed();
  void WaitClosed();

  // Whether the agent was last touched longer than every ago; if so, the touch is now.
  bool TouchDue(base::time::Duration every);

  // The reported configuration version last written for this session, to skip rewriting it.
  // Used by the handshake and then by the handler of frames, one at a time.
  std::optional<int64_t> lastReportedVersion;

 private:
  using Timer = boost::asio::steady_timer;

  void Post(void (Session::*step)());
  void Process();
  // The frame taken by Process is handled (failed: it was the read's failure).
  void Handled(bool failed, const Error& read_err);
  void OnRead(Result<Frame> got);
  void StartWrite(Frame f) EXCLUDES(mu_);
  void OnWritten(uint64_t gen, const Error& err);
  void ArmPing() REQUIRES(mu_);
  void Ping();
  void OnPong(uint64_t gen, const Error& err);
  void OnPongTimeout(uint64_t gen);
  // After a failed ping: whether the agent is silent; when not, the next ping is armed.
  bool SilentLocked() REQUIRES(mu_);
  void OnCloseOver();
  void Arm(Timer& t, base::time::Duration d, void (Session::*fire)(uint64_t), uint64_t gen) REQUIRES(mu_);
  void OnWriteTimeout(uint64_t gen);
  void OnPingTimer(uint64_t gen);

  std::shared_ptr<Link> link_;
  std::string agentID_, siteID_;
  Timing timing_;
  WorkPool& pool_;
  Hooks hooks_;

  base::Mutex mu_;
  std::condition_variable_any cv_;  // room in the outgoing queue, or done
  // Outgoing.
  std::deque<Frame> out_ GUARDED_BY(mu_);
  bool writing_ GUARDED_BY(mu_) = false;
  uint64_t writeGen_ GUARDED_BY(mu_) = 0;
  // Inbound.
  std::deque<Result<Frame>> inbox_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool reading_ GUARDED_BY(mu_) = false;     // a read is outstanding
  bool readEnded_ GUARDED_BY(mu_) = false;   // the read failed; no more come
  bool processing_ GUARDED_BY(mu_) = false;  // a Process task is queued or running
  bool handling_ GUARDED_BY(mu_) = false;    // a frame is being handled
  // Ping.
  uint64_t pingGen_ GUARDED_BY(mu_) = 0;
  bool pongWait_ GUARDED_BY(mu_) = false;
  // Timers live until Finish, so none outlives the hub's timer context.
  struct Timers {
    explicit Timers(const boost::asio::any_io_executor& ex) : ping(ex), pong(ex), write(ex) {}
    Timer ping, pong, write;
  };
  std::unique_ptr<Timers> timers_ GUARDED_BY(mu_);
  // Shutdown and close.
  bool done_ GUARDED_BY(mu_) = false;
  CloseCode closeCode_ GUARDED_BY(mu_) = 0;
  bool closeSet_ GUARDED_BY(mu_) = false;
  bool closeOver_ GUARDED_BY(mu_) = false;
  std::function<void()> whenClosed_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;

  std::atomic<int64_t> lastTouch_{0};  // steady clock, nanoseconds; 0: never

  base::Mutex closedMu_;
  std::condition_variable_any closedCv_;
  bool closed_ GUARDED_BY(closedMu_) = false;
};

}  // namespace quorvin::servercore::agentws
