// What the session does with a server push: a desired state in three versioned steps, a host
// snapshot gated and rate-limited and answered at once, an incident scene collected in a task of
// its own under the server's time budget and answered through the answer queue.
#include <fmt/format.h>

#include "agent/internal/hostsnap/hostsnap.h"
#include "agent/internal/session/session_internal.h"
#include "base/log/log.h"

namespace quorvin::agent::session {

namespace ctxns = base::context;
namespace errors = base::errors;
using base::MutexLock;
using frame::Frame;

namespace {

// Matches a scope ID exactly against the fixed host list. collectSnapshot uses this to answer a
// scope that is not in effect with "denied" rather than "unknown_scope".
bool isHostScope(std::string_view id) {
  static constexpr std::string_view kHost[] = {
      "host.process.basic.read",      "host.process.owner.read",      "host.process.resource.read",
      "host.process.io.read",         "host.connection.summary.read", "host.connection.local.read",
      "host.connection.remote.read",  "host.connection.owner.read"};
  for (std::string_view h : kHost)
    if (h == id) return true;
  return false;
}

}  // namespace

// Handles at most one push kind per frame, in this order: desired state, then host snapshot
// request, then incident snapshot request. An error comes back only when a frame write fails, and
// that ends the session.
Error runner::applyPush(const Context& caller, sessionState& s, const Frame& f) {
  if (f.DesiredState) {
    const config::DesiredState& ds = *f.DesiredState;
    applyGameConfig(ds.Game);
    applyDiagPolicy(ds.Diag);
    return applyProbeConfig(s, ds);
  }
  if (f.SnapshotRequest) {
    const std::string& id = f.SnapshotRequest->RequestID;
    auto snap = std::make_shared<telemetry::HostSnapshot>(collectSnapshot(caller, *f.SnapshotRequest));
    // The counts are read before the snapshot is moved into the frame.
    const size_t scopes = snap->Scopes ? snap->Scopes->size() : 0;
    const size_t procs = snap->Processes.size(), conns = snap->Connections.size();
    Frame out;
    out.HostSnapshot = std::move(snap);
    if (Error e = writeFrame(s, out))
      return errors::Make(fmt::format("write snapshot req={}: {}", id, e.text()), {e});
    logf("sent host snapshot req={} scopes={} procs={} conns={}", id, scopes, procs, conns);
    return Error();
  }
  // The incident answer is not awaited here; it arrives later through the result queue.
  if (f.IncidentSnapshotRequest) dispatchIncidentSnapshot(s, *f.IncidentSnapshotRequest);
  return Error();
}

void runner::applyGameConfig(const std::optional<config::GameConfig>& g) {
  if (!g || !deps.Game) return;
  // Only a lower version is stale, so an equal version is applied again.
  if (g->Version < appliedGameVersion) {
    logf("ignoring stale game config v{} (v{} already applied)", g->Version, appliedGameVersion);
    return;
  }
  deps.Game(*g);
  appliedGameVersion = g->Version;
  logf("applied game config v{}: {} profiles (record unmatched={})", g->Version, g->Profiles.size(),
       g->RecordUnmatched);
}

void runner::applyDiagPolicy(const std::optional<config::DiagPolicy>& d) {
  if (!deps.Diag || !d) return;
  // The first policy applies whatever its serial. After that only a strictly higher serial
  // applies, and an equal serial is dropped without a log line.
  if (!haveDiagSerial || d->Serial > appliedDiagSerial) {
    deps.Diag(*d);
    appliedDiagSerial = d->Serial;
    haveDiagSerial = true;
  } else if (d->Serial < appliedDiagSerial) {
    logf("ignoring stale diag policy serial {} (serial {} already applied)", d->Serial, appliedDiagSerial);
  }
}

Error runner::applyProbeConfig(sessionState& s, const config::DesiredState& ds) {
  // A stale configuration skips proxies, targets and intervals. Its game config and diag policy
  // have already been judged by their own versions in applyPush.
  if (ds.ConfigVersion < appliedConfigVersion) {
    logf("ignoring stale config v{} (v{} already applied)", ds.ConfigVersion, appliedConfigVersion);
    return Error();
  }
  if (deps.Proxies) deps.Proxies->Apply(ds.Proxies);
  static const std::vector<config::ProbeTarget> kNone;
  // Absent probe targets count as an empty list, so the configurables are told to run nothing.
  const std::vector<config::ProbeTarget>& pushed = ds.ProbeTargets ? *ds.ProbeTargets : kNone;
  std::vector<config::ProbeTarget> runnable;
  std::optional<frame::MonitorStatus> report;
  if (deps.Tracker) {
    // With a tracker, the tracker picks which pushed targets may run and may return a status
    // report to send. Without one, every pushed target runs.
    auto [run, rep] = deps.Tracker->ApplyDesired(ds.ConfigVersion, pushed);
    runnable = std::move(run);
    report = std::move(rep);
  } else {
    runnable = pushed;
  }
  for (const Configurable& c : deps.Configurables)
    if (c) c(runnable);
  if (deps.Scheduler)
    deps.Scheduler(base::time::Second * ds.Intervals.BaseSeconds, base::time::Second * ds.Intervals.RegularSeconds);
  // The version is recorded before the report write, so a failed write still leaves it applied for
  // later hellos and packets.
  appliedConfigVersion = ds.ConfigVersion;
  if (report) {
    Frame f;
    f.MonitorStatus = std::make_shared<frame::MonitorStatus>(std::move(*report));
    if (Error e = writeFrame(s, f)) return errors::Make("write monitor status: " + e.text(), {e});
  }
  logf("applied config v{}: {} probe targets ({} runnable)", ds.ConfigVersion, pushed.size(), runnable.size());
  return Error();
}

telemetry::HostSnapshot runner::collectSnapshot(const Context& caller, const config::SnapshotRequest& req) {
  const permission::Set requested = permission::FromStrings(req.Scopes);
  const Time t = now();
  // A request closer than SnapshotMinInterval to the last collection is answered at once, with
  // every scope marked "rate_limited". lastSnapshotAt moves only on a real collection, so limited
  // requests do not push the window out.
  if (!lastSnapshotAt.IsZero() && t.Sub(lastSnapshotAt) < deps.SnapshotMinInterval) {
    telemetry::HostSnapshot out;
    out.TS = t.UTC();
    out.RequestID = req.RequestID;
    out.Scopes.emplace();
    for (const auto& id : requested.Sorted()) out.Scopes->push_back({id, "failed", "rate_limited"});
    return out;
  }
  lastSnapshotAt = t;

  permission::Set allowed;
  std::vector<telemetry::SnapshotScopeResult> judged;
  // Each scope is judged in turn. A scope in effect goes to the collector when its first
  // dependency is absent or also requested. A scope that is granted but unsupported is
  // "unsupported". A known host scope is otherwise "denied". Anything else is "unknown_scope".
  // Only the first dependency is ever looked at.
  for (const auto& id : requested.Sorted()) {
    const std::vector<permission::ID> pre = permission::Dependencies(id);
    if (deps.Effective.Has(id)) {
      if (pre.empty() || requested.Has(pre.front())) {
        allowed.Add(id);
      } else {
        judged.push_back({id, "denied", "unsatisfied_dependency"});
      }
    } else if (deps.Granted.Has(id) && !deps.Supported.Has(id)) {
      judged.push_back({id, "unsupported", ""});
    } else if (isHostScope(id)) {
      const bool missing = !pre.empty() && !deps.Effective.Has(pre.front());
      judged.push_back({id, "denied", missing ? "unsatisfied_dependency" : ""});
    } else {
      judged.push_back({id, "failed", "unknown_scope"});
    }
  }

  // Collection runs under SnapshotTimeout from the caller's context. A collector supplied in deps
  // replaces the system one.
  auto [sctx, cancel] = ctxns::WithTimeout(caller, deps.SnapshotTimeout);
  telemetry::HostSnapshot out;
  if (deps.CollectSnapshot) {
    out = deps.CollectSnapshot(sctx, req.RequestID, allowed);
  } else {
    out = hostsnap::Collect(sctx, req.RequestID, allowed, hostsnap::SystemFacts(), opts.now);
  }
  // Judged scopes follow the collector's own results.
  if (!out.Scopes) out.Scopes.emplace();
  for (auto& r : judged) out.Scopes->push_back(std::move(r));
  return out;
}

void runner::dispatchIncidentSnapshot(sessionState& s, const config::IncidentSnapshotRequest& req) {
  if (!deps.CollectIncidentSnapshot) {
    logf("ignoring incident snapshot req={}: collector not wired", req.RequestID);
    return;
  }
  // A RequestID stays in inflightSnap until writeResult sends its answer. A repeat of that request
  // in the meantime is dropped rather than collected twice.
  if (s.inflightSnap.count(req.RequestID)) {
    logf("ignoring duplicate in-flight incident snapshot req={}", req.RequestID);
    return;
  }
  s.inflightSnap.insert(req.RequestID);
  // Collections that have finished are joined now, so a long session does not keep their tasks.
  std::erase_if(s.collections, [](collection& c) {
    if (!c.done->load()) return false;
    c.join();
    return true;
  });
  auto budget = std::make_shared<ctxns::CancelGuard>(budgetCtx(s.ctx, req.BudgetMs));
  auto done = std::make_shared<std::atomic<bool>>(false);
  struct markDone {
    std::shared_ptr<std::atomic<bool>> d;
    // Marks the task done on every exit from the lambda, so a later dispatch can join it.
    ~markDone() { d->store(true); }
  };
  // The task holds s by reference. session joins every collection before s goes away.
  s.collections.push_back({std::jthread([&s, budget, req, done, collect = deps.CollectIncidentSnapshot] {
    markDone mark{done};
    auto snap = std::make_shared<telemetry::IncidentSnapshot>(collect(budget->ctx, req));
    // The budget is released as soon as collection ends, not at its deadline.
    budget->cancel();
    // A collector that leaves RequestID empty still gets the request's ID, which writeResult needs
    // to clear the in-flight entry.
    if (snap->RequestID.empty()) snap->RequestID = req.RequestID;
    Frame f;
    f.IncidentSnapshot = std::move(snap);
    MutexLock l(s.q.mu);
    // Waits for room in the bounded result queue. If the session context ends first, the answer is
    // dropped.
    if (s.ctx.Wait(l, s.q.cv, [&]() REQUIRES(s.q.mu) { return s.q.results.size() < kResultQueue; })) return;
    s.q.results.push_back(std::move(f));
    s.q.cv.notify_all();
  }), done});
}

}  // namespace quorvin::agent::session
