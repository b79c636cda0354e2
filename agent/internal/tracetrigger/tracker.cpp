/*
 * Turns collector metrics into per-monitor probe rounds and keeps each monitor's failure streak.
 * When a streak reaches the policy threshold, a trace plan is derived and either a finished report
 * is returned or a runner thread is launched. Observe reads the clock once, buildRounds groups
 * metrics against a snapshot of the targets, and observeRound runs decide under mu_, then hands
 * any returned report to the sink outside the lock. Streaks, cooldowns, in-flight cohorts and the
 * task list all live under mu_, which each runner thread takes again only to clear its cohort and
 * stamp the cooldown. Start must supply a context before any trace launches, and Wait stops
 * launches and joins what runs.
 */
#include <cmath>
#include <unordered_map>

#include "agent/internal/tracetrigger/plan_internal.h"
#include "agent/internal/tracetrigger/tracetrigger.h"
#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "protocol/config/timing.h"

namespace quorvin::agent::tracetrigger {

namespace {

using base::time::Second;

// The metrics that matter for each kind that can lead to a trace.
struct kindMetrics {
  const char* primary;
  const char* errorClass;  // may be empty
  bool icmp;               // failed at 100 % loss and needs a complete round
};
// Kinds without an entry, such as gateway, get nullptr, so their monitors never produce rounds;
// the pointer refers into a function-local static map and stays valid.
const kindMetrics* metricsFor(const std::string& kind) {
  static const std::map<std::string, kindMetrics> table = {
      {"dns", {"probe.dns.ok", "probe.dns.error_class", false}},
      {"tcp", {"probe.tcp.ok", "probe.tcp.error_class", false}},
      {"http", {"probe.http.ok", "probe.http.error_class", false}},
      {"nat", {"probe.nat.ok", "", false}},
      {"icmp", {"probe.icmp.loss_pct", "probe.icmp.error_class", true}},
  };
  auto it = table.find(kind);
  return it == table.end() ? nullptr : &it->second;
}

std::string label(const telemetry::Metric& m, const char* key) {
  auto it = m.Labels.find(key);
  return it == m.Labels.end() ? "" : it->second;
}

// Rounds may arrive out of order, so the gap is measured either way; a round 30 s before the
// previous one counts as 30 s apart.
Duration absDiff(Time a, Time b) {
  Duration d = a.Sub(b);
  return d < Duration() ? -d : d;
}

}  // namespace

// A non-positive number keeps the default: ConsecutiveFailures 0 stays 3, while CooldownSeconds 60
// becomes 60 s. Enabled is copied as pushed, false included.
Policy ResolvePolicy(const config::DiagPolicy* p) {
  Policy out;
  if (!p) return out;
  out.Enabled = p->Enabled;
  if (p->ConsecutiveFailures > 0) out.ConsecutiveFailures = p->ConsecutiveFailures;
  if (p->CooldownSeconds > 0) out.Cooldown = Second * p->CooldownSeconds;
  if (p->MaxHops > 0) out.MaxHops = p->MaxHops;
  if (p->Attempts > 0) out.Attempts = p->Attempts;
  if (p->PerHopTimeoutMs > 0) out.PerHopTimeoutMs = p->PerHopTimeoutMs;
  if (p->BudgetMs > 0) out.BudgetMs = p->BudgetMs;
  return out;
}

Duration staleAfter(const config::ProbeTarget& t) {
  return config::StaleAfter(config::EffectiveInterval(t.Kind, t.Params), config::CycleDeadline(t.Kind, t.Params),
                            Duration());
}

Tracker::Tracker(std::string name, permission::Set effective, permission::Set granted, permission::Set supported,
                 ProxyLookup proxies, Runner runner, Sink sink, base::time::Clock clock)
    : name_(std::move(name)),
      effective_(std::move(effective)),
      granted_(std::move(granted)),
      supported_(std::move(supported)),
      proxies_(std::move(proxies)),
      runner_(std::move(runner)),
      sink_(std::move(sink)),
      clock_(std::move(clock)) {}

// Joining here keeps any runner thread from using this object after it is destroyed.
Tracker::~Tracker() { Wait(); }

void Tracker::Start(const Context& ctx) {
  base::MutexLock lk(mu_);
  ctx_ = ctx;
}

// stop_ is set in the same locked step that takes the task list, so decide launches nothing new
// afterwards. The joins run after the lock is released because each thread needs mu_ to clear its
// cohort, and joining while holding it would deadlock.
void Tracker::Wait() {
  std::list<task> running;
  {
    base::MutexLock lk(mu_);
    stop_ = true;
    running.swap(tasks_);
  }
  running.clear();  // joins each task, which hands its result to the sink first
}

// Targets without a monitor id are dropped. A streak survives only if its monitor remains with the
// same config serial, so a changed config counts from zero; cooldowns and in-flight cohorts are
// left as they are.
void Tracker::SetTargets(const std::vector<config::ProbeTarget>& targets) {
  base::MutexLock lk(mu_);
  std::map<std::string, config::ProbeTarget> next;
  for (const auto& t : targets)
    if (!t.MonitorID.empty()) next[t.MonitorID] = t;
  targets_ = std::move(next);
  for (auto it = streaks_.begin(); it != streaks_.end();) {
    auto t = targets_.find(it->first);
    if (t == targets_.end() || t->second.ConfigSerial != it->second.configSerial)
      it = streaks_.erase(it);
    else
      ++it;
  }
}

// Disabling drops every streak, so after re-enabling, counting starts over.
void Tracker::ApplyDiagPolicy(const config::DiagPolicy& policy) {
  base::MutexLock lk(mu_);
  policy_ = ResolvePolicy(&policy);
  if (!policy_.Enabled) streaks_.clear();
}

void Tracker::Observe(const std::vector<telemetry::Metric>& metrics) {
  if (metrics.empty()) return;
  const Time now = base::time::NowFrom(clock_);
  for (const round& r : buildRounds(metrics)) observeRound(now, r);
}

// The targets are copied under the lock so grouping runs unlocked; group.target points into that
// local copy and is used only within this call.
std::vector<Tracker::round> Tracker::buildRounds(const std::vector<telemetry::Metric>& metrics) {
  std::map<std::string, config::ProbeTarget> targets;
  {
    base::MutexLock lk(mu_);
    targets = targets_;
  }
  struct group {
    round r;
    const config::ProbeTarget* target = nullptr;
    std::optional<double> primary;
    std::optional<double> sent;
  };
  std::vector<group> groups;
  std::unordered_map<std::string, size_t> index;
  for (const auto& m : metrics) {
    if (m.MonitorID.empty()) continue;
    auto t = targets.find(m.MonitorID);
    if (t == targets.end() || t->second.ConfigSerial != m.ConfigSerial) continue;
    const kindMetrics* km = metricsFor(t->second.Kind);
    if (!km) continue;
    const bool isPrimary = m.Kind == km->primary;
    const bool isError = km->errorClass[0] != '\0' && m.Kind == km->errorClass;
    const bool isSent = km->icmp && m.Kind == "probe.icmp.sent";
    if (!isPrimary && !isError && !isSent) continue;
    // A round is the monitor id plus its timestamp in whole seconds, so two rounds of one monitor
    // within the same second merge into one group.
    const std::string key = m.MonitorID + "\x1f" + std::to_string(m.TS.UnixSec());
    auto [it, fresh] = index.try_emplace(key, groups.size());
    if (fresh) {
      group g;
      g.r.monitorID = m.MonitorID;
      g.r.ts = m.TS;
      g.target = &t->second;
      groups.push_back(std::move(g));
    }
    group& g = groups[it->second];
    // The primary metric carries the STUN server and transport labels, the error-class metric
    // carries the reason code and resolver labels; a non-finite error value gives code 0.
    if (isSent) {
      g.sent = m.Value;
    } else if (isPrimary) {
      g.primary = m.Value;
      g.r.stunAddr = label(m, "server");
      g.r.stunTransport = label(m, "transport");
    } else {
      g.r.reasonCode = std::isfinite(m.Value) ? int64_t(m.Value) : 0;
      g.r.resolverAddr = label(m, "resolver");
      g.r.resolverProtocol = label(m, "resolver_protocol");
    }
  }
  std::vector<round> out;
  for (auto& g : groups) {
    // A group without its primary metric, e.g. one holding only an error class, yields no round.
    if (!g.primary) continue;
    const kindMetrics* km = metricsFor(g.target->Kind);
    // A round cut short never counts, neither as a failure nor as a success.
    if (km->icmp && (!g.sent || *g.sent < double(config::PingCount(g.target->Params)))) continue;
    if (!std::isfinite(*g.primary)) continue;
    // ICMP fails only at 100 % loss; for other kinds the ok value is tested against 0.5, so 0 is a
    // failure and 1 a success.
    g.r.failed = km->icmp ? *g.primary >= 100 : *g.primary < 0.5;
    out.push_back(std::move(g.r));
  }
  return out;
}

void Tracker::observeRound(Time now, const round& r) {
  std::optional<telemetry::TraceResult> own;
  {
    base::MutexLock lk(mu_);
    own = decide(now, r);
  }
  if (own) sink_(*own);
}

std::optional<telemetry::TraceResult> Tracker::decide(Time now, const round& r) {
  if (!policy_.Enabled) return std::nullopt;
  auto t = targets_.find(r.monitorID);
  if (t == targets_.end()) return std::nullopt;
  const config::ProbeTarget& target = t->second;
  // A new streak takes the target's current serial, which SetTargets later compares to decide
  // whether to keep it.
  auto [sit, made] = streaks_.try_emplace(r.monitorID);
  streak& s = sit->second;
  if (made) s.configSerial = target.ConfigSerial;
  const Duration stale = staleAfter(target);
  // A gap longer than the staleness window restarts the streak before this round is counted: with
  // a 90 s window and the last round at 0 s, a failure at 200 s becomes failure 1.
  if (s.fails > 0 && s.lastRoundAt && absDiff(r.ts, *s.lastRoundAt) > stale) s = streak{.configSerial = target.ConfigSerial};
  s.lastRoundAt = r.ts;
  // A success resets the count and rearms firing.
  if (!r.failed) {
    s.fails = 0;
    s.fired = false;
    s.firstFailedAt = Time();
    return std::nullopt;
  }
  if (++s.fails == 1) s.firstFailedAt = r.ts;
  // A streak fires at most once: with a threshold of 3 the third failure fires and the fourth does
  // nothing until a success or a restart clears fired.
  if (s.fired || s.fails < policy_.ConsecutiveFailures) return std::nullopt;
  if (now.Sub(r.ts) > stale) return std::nullopt;  // a late round; a fresh failure may still fire
  s.fired = true;

  evidence ev;
  ev.kind = target.Kind;
  ev.target = target.Target;
  ev.port = target.Params.Port;
  ev.reasonCode = r.reasonCode;
  ev.resolverAddr = r.resolverAddr;
  ev.resolverProtocol = r.resolverProtocol;
  ev.stunAddr = r.stunAddr;
  ev.stunTransport = r.stunTransport;
  ev.proxyID = target.ProxyID;
  // The proxy lookup runs with mu_ held; when the id is not found the proxy fields stay empty,
  // which derivePlan turns into a proxy_unknown report.
  if (!ev.proxyID.empty() && proxies_) {
    auto specs = proxies_();
    if (auto p = specs.find(ev.proxyID); p != specs.end()) {
      ev.proxyType = p->second.Type;
      ev.proxyConfigSerial = p->second.ConfigSerial;
      ev.proxyAddr = proxyAddr(p->second);
    }
  }
  std::optional<plan> p = derivePlan(effective_, granted_, supported_, ev);
  if (!p) return std::nullopt;
  const std::string cohort = cohortKey(*p);
  // From here on fired is already set, so a plan skipped as in flight, in cooldown, for a UUID
  // failure or for a missing context is not retried until the streak resets. The cooldown is
  // measured from the previous trace's completion.
  if (inflight_.count(cohort)) return std::nullopt;
  if (auto c = cooldown_.find(cohort); c != cooldown_.end() && now.Sub(c->second) < policy_.Cooldown)
    return std::nullopt;
  auto uuid = base::crypto::NewUUID();
  if (!uuid) return std::nullopt;
  const std::string reportID = "trace_" + *uuid;
  // Copied now because the runner thread must not read the streak or the policy without the lock.
  const int64_t fails = s.fails;
  const Time firstFailedAt = s.firstFailedAt;
  const Policy pol = policy_;

  // A report the trigger writes itself never enters inflight_ or cooldown_, so each fired streak
  // with such a plan writes another.
  if (!p->status.empty()) {
    telemetry::TraceResult tr;
    tr.ReportID = reportID;
    tr.DestKey = p->destKey;
    tr.DestHost = p->destHost;
    tr.Mode = p->mode;
    tr.Port = p->port;
    tr.SubjectKind = p->subjectKind;
    tr.SubjectReason = p->subjectReason;
    tr.PathScope = p->pathScope;
    tr.FallbackFrom = p->fallbackFrom;
    tr.FallbackReason = p->fallbackReason;
    tr.TriggerReason = kTriggerReason;
    tr.TriggerStreak = fails;
    tr.FirstFailedAt = firstFailedAt;
    tr.MaxHops = pol.MaxHops;
    tr.AttemptsPerHop = pol.Attempts;
    tr.Status = p->status;
    tr.Reason = p->reason;
    tr.StartedAt = tr.CompletedAt = now.UTC();
    return tr;  // written by the caller once the lock is released
  }
  // Before Start, or after Wait, nothing launches.
  if (stop_ || !ctx_) return std::nullopt;
  // Marked in flight before the thread exists, so a decide call that comes in meanwhile already
  // sees the cohort.
  inflight_.insert(cohort);
  const Context runCtx = *ctx_;
  traceroute::Request req;
  req.ReportID = reportID;
  req.Mode = p->mode;
  req.DestKey = p->destKey;
  req.DestHost = p->destHost;
  req.Port = p->port;
  req.SubjectKind = p->subjectKind;
  req.SubjectReason = p->subjectReason;
  req.FallbackFrom = p->fallbackFrom;
  req.FallbackReason = p->fallbackReason;
  req.TriggerReason = kTriggerReason;
  req.TriggerStreak = fails;
  req.FirstFailedAt = firstFailedAt;
  req.MaxHops = pol.MaxHops;
  req.AttemptsPerHop = pol.Attempts;
  req.TotalTimeoutMs = pol.BudgetMs;
  req.PerHopTimeoutMs = pol.PerHopTimeoutMs;
  req.EgressProxyID = p->egressProxyID;
  req.EgressConfigSerial = p->egressConfigSerial;
  base::log::Printf("[{}] traceroute {} {} after {} consecutive failures ({})", name_, p->mode, p->destHost, fails,
                    p->subjectKind);

  // Finished tasks are joined as new ones start, so they do not pile up.
  tasks_.remove_if([](const task& t) { return t.done->load(); });
  // The flag lets remove_if pick out finished threads; destroying their jthread joins them, which
  // is quick since they have already passed the sink.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The runner is called without the lock. The cooldown is stamped with the clock at completion,
  // not with the now of the launch, so a long trace pushes its cohort's next chance later.
  tasks_.push_back(task{std::jthread([this, runCtx, req, now, cohort, done] {
                          telemetry::TraceResult tr = runner_(runCtx, req, now);
                          {
                            base::MutexLock lk(mu_);
                            inflight_.erase(cohort);
                            cooldown_[cohort] = base::time::NowFrom(clock_);
                          }
                          sink_(tr);
                          done->store(true);
                        }),
                        done});
  return std::nullopt;
}

}  // namespace quorvin::agent::tracetrigger
