// The runner's inner parts, shared by its files and its tests: the backoff, the per-session
// queues and the runner record that lives across reconnects. Only the task that runs Run touches
// a runner; the queues of a session are guarded by its mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/session/session.h"
#include "base/context/context.h"
#include "base/log/log.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"

namespace quorvin::agent::session {

using base::time::Time;

inline constexpr int64_t kBatchRows = 500;
inline constexpr int kDrainPackets = 100;
inline constexpr Duration kWriteTimeout = base::time::Second * 10;
inline constexpr Duration kPingInterval = base::time::Second * 15;
inline constexpr Duration kPingTimeout = base::time::Second * 5;
inline constexpr Duration kResetAfter = base::time::Second * 30;
inline constexpr size_t kAckQueue = 1, kPushQueue = 4, kResultQueue = 16;

// Exponential backoff with jitter: the current delay starts at base, doubles up to cap; the
// delay handed out is the current one times a factor in [0.8, 1.2) taken from r in [0, 1).
struct backoff {
  Duration base, cap, cur;
  Duration next(double r);
  void reset() { cur = Duration(); }
};

// The queues of one session: filled by the reader, the pinger, the tracker forwarder and the
// incident-scene tasks; emptied by the session loop, which waits on cv.
struct sessionQueues {
  base::Mutex mu;
  std::condition_variable_any cv;
  std::deque<Error> errs GUARDED_BY(mu);                 // at most one each: reader, pinger
  std::deque<frame::Ack> acks GUARDED_BY(mu);            // capacity kAckQueue
  std::deque<frame::Frame> pushes GUARDED_BY(mu);        // capacity kPushQueue
  std::deque<frame::Frame> results GUARDED_BY(mu);       // capacity kResultQueue (resultCh)
  std::optional<frame::MonitorStatus> status GUARDED_BY(mu);  // the tracker's newest report
};

// An incident-scene collection's task; done is set as its last step.
struct collection {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
  void join() {
    if (thread.joinable()) thread.join();
  }
};

// One session's state as the session loop sees it.
struct sessionState {
  std::shared_ptr<wire::Conn> conn;
  Context ctx;  // the session's own scope
  sessionQueues q;
  std::set<std::string> inflightSnap;  // incident-scene requests being collected
  std::vector<collection> collections;  // finished ones joined as new ones start, the rest at the end
};

class runner {
 public:
  runner(Options opts, Deps deps);

  Error run(const Context& ctx);

  // One session from dial to close; the error that ended it.
  Error session(const Context& caller);
  Error sessionLoop(const Context& caller, sessionState& s);
  Error drain(const Context& caller, sessionState& s);
  Result<frame::Ack> awaitAck(const Context& caller, sessionState& s, uint64_t seq);
  Error writeFrame(sessionState& s, const frame::Frame& f);
  Error writeResult(sessionState& s, const frame::Frame& f);

  // Push handling.
  Error applyPush(const Context& caller, sessionState& s, const frame::Frame& f);
  void applyGameConfig(const std::optional<config::GameConfig>& g);
  void applyDiagPolicy(const std::optional<config::DiagPolicy>& d);
  Error applyProbeConfig(sessionState& s, const config::DesiredState& ds);
  telemetry::HostSnapshot collectSnapshot(const Context& caller, const config::SnapshotRequest& req);
  void dispatchIncidentSnapshot(sessionState& s, const config::IncidentSnapshotRequest& req);

  Time now() const { return base::time::NowFrom(opts.now); }
  // One log line with the server's name in front.
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    base::log::Print("[" + opts.ServerName + "] " + fmt::format(f, std::forward<A>(a)...));
  }

  Options opts;
  Deps deps;
  wire::Dialer dialer;
  int64_t appliedConfigVersion = -1;
  int64_t appliedGameVersion = -1;
  uint64_t appliedDiagSerial = 0;
  bool haveDiagSerial = false;
  Time lastSnapshotAt;  // zero: none yet in this run
  backoff bo;
};

// A scope derived from parent that ends budget_ms from now, or has already ended when budget_ms
// is zero or below.
base::context::CancelGuard budgetCtx(const Context& parent, int64_t budget_ms);

// The terminal error for a close code that ends Run; success for any other code.
Error terminalError(wire::CloseCode code);

// The WebSocket URL of a server's base URL.
Result<std::string> deriveWSURL(const std::string& base_url);
// A Dialer that opens WebSocket connections to opts.ServerURL.
Result<wire::Dialer> wsDialer(const Options& opts);

}  // namespace quorvin::agent::session
