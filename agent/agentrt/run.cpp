/*
 * Runs the agent: runWith validates the configuration, loads the key and credentials, probes the
 * machine and opens one outbox shared by all servers. It then builds one serverRuntime per server
 * and starts one worker thread per server, plus process-wide tasks: game sensing and draining,
 * self metrics and the status file. Run supplies the production seams, and tests call runWith with
 * their own. Worker errors are collected by index; after the last worker returns, the run scope is
 * cancelled and the schedulers, triggers and tasks are waited for before the outbox is closed, so
 * nothing appends to a closed store. selfMetrics appends uptime and outbox backlog for each server
 * every round.
 */
#include <unistd.h>

#include <climits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/agentrt/agentrt.h"
#include "agent/agentrt/run_internal.h"
#include "agent/agentrt/trace_internal.h"
#include "agent/internal/traceroute/traceroute.h"
#include "agent/agentrt/status.h"
#include "agent/agentrt/worker.h"
#include "base/context/ticker.h"
#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quorvin::agent::agentrt {

namespace {

// The zeroed buffer with one byte held back keeps a terminator even if the name is truncated; a
// failed call gives an empty name.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The per-server worker over this server's runtime.
Error runServerWorker(const Context& ctx, serverRuntime& rt, const identity::Credential& cred, const runEnv& env) {
  // Copies this runtime's pieces into the session's dependencies. The scheduler hook holds a raw
  // pointer into rt, so rt must outlive the session; the game and diag hooks are set only when the
  // runtime has them.
  serverLink link;
  link.cfg = rt.cfg;
  link.report = rt.report;
  session::Deps& d = link.deps;
  d.Outbox = rt.outbox;
  d.Configurables = rt.configurables;
  d.Scheduler = [s = rt.sched.get()](Duration base, Duration regular) { s->SetIntervals(base, regular); };
  d.DrainInterval = rt.drain;
  d.Tracker = rt.tracker.get();
  d.Proxies = rt.proxies.get();
  if (rt.game) d.Game = [g = rt.game](const config::GameConfig& c) { g->ApplyGameConfig(c); };
  if (rt.trigger) d.Diag = [t = rt.trigger](const config::DiagPolicy& p) { t->ApplyDiagPolicy(p); };
  d.Effective = rt.views.effective;
  d.Granted = rt.views.granted;
  d.Supported = rt.views.supported;
  d.SnapshotMinInterval = rt.limits.SnapshotMinInterval;
  d.SnapshotTimeout = rt.limits.SnapshotTimeout;
  // Each call copies the stored scene deps and stamps the agent ID the session passes, leaving the
  // runtime's copy untouched.
  if (rt.collectScene)
    link.scene = [fn = rt.collectScene, deps = rt.scene](const Context& c, const config::IncidentSnapshotRequest& req,
                                                         const std::string& agent_id) {
      sceneDeps d = deps;
      d.Identity.AgentID = agent_id;
      return fn(c, req, d);
    };
  return runServer(ctx, link, cred.AgentID, cred.SiteID, cred.AgentToken, env);
}

std::string newUUID() {
  auto id = base::crypto::NewUUID();
  // A failed UUID generation gives an empty ID rather than an error.
  return id ? *id : std::string();
}

// "[a b c]", as the start-up line lists permissions.
std::string bracketed(const std::vector<std::string>& ids) {
  // An empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); i++) out += (i ? " " : "") + ids[i];
  return out + "]";
}

}  // namespace

// True only the first time a path and reason pair is seen in this process. The NUL separator keeps
// "ab" with "c" apart from "a" with "bc".
bool blockedSensorUnreported(const std::string& path, const std::string& reason) {
  // Process-wide on purpose: a restarted agent must not repeat the notice.
  static std::mutex mu;
  static std::set<std::string> reported;
  std::lock_guard l(mu);
  return reported.insert(path + std::string(1, '\0') + reason).second;
}

telemetry::Event probeOverloadEvent(Time t, int64_t abandoned, Duration window, int64_t limit) {
  telemetry::Event e;
  e.ID = newUUID();
  e.TS = t;
  e.Type = "probe.overload";
  e.Layer = "local";
  e.Severity = "warn";
  e.Message = fmt::format("probe concurrency limit reached: {} probes were skipped", abandoned);
  // The window is rounded to whole seconds, so 59.6 s is reported as window_s 60.
  e.Attrs = {{"abandoned", std::to_string(abandoned)},
             {"window_s", std::to_string(window.Round(base::time::Second).WholeSeconds())},
             {"limit", std::to_string(limit)}};
  return e;
}

selfMetrics::selfMetrics(std::vector<std::string> servers, wal::Store* outbox,
                         std::shared_ptr<collector::ProbeGate> gate, int64_t limit, Time start,
                         base::time::Clock now)
    : servers_(std::move(servers)),
      outbox_(outbox),
      gate_(std::move(gate)),
      limit_(limit),
      start_(start),
      now_(std::move(now)),
      lastCheck_(base::time::NowFrom(now_)) {}

void selfMetrics::round() {
  const Time now = base::time::NowFrom(now_);
  const Time t = now.UTC();
  std::optional<telemetry::Event> overload;
  // Once a full kOverloadWindow has passed, the gate's count is taken and the check time is reset
  // even when the count is zero. A nonzero count builds one event that goes to every server's
  // stream.
  if (now.Sub(lastCheck_) >= kOverloadWindow) {
    const int64_t n = gate_ ? gate_->TakeOverload() : 0;
    if (n > 0) overload = probeOverloadEvent(t, n, now.Sub(lastCheck_), limit_);
    lastCheck_ = now;
  }
  for (const std::string& name : servers_) {
    wal::Records rec;
    telemetry::Metric up;
    up.TS = t;
    up.Kind = "agent.uptime_s";
    up.Target = "agent";
    up.Layer = "local";
    // Uptime is measured from the start time given at construction, not from the first round.
    up.Value = now.Sub(start_).Seconds();
    up.Unit = "s";
    telemetry::Metric pending = up;
    pending.Kind = "agent.wal_pending";
    // The backlog is read per server name, so each stream reports its own pending count.
    pending.Value = static_cast<double>(outbox_->Pending(name));
    pending.Unit = "count";
    rec.Metrics = {up, pending};
    if (overload) rec.Events.push_back(*overload);
    (void)outbox_->Append(name, std::move(rec));  // a lost round is replaced by the next
  }
}

void drainGame(gamesense::Supervisor& sup, const std::function<Result<int64_t>(wal::Records)>& append) {
  gamesense::Records got = sup.Drain();
  // Nothing is appended for an empty drain.
  if (got.Empty()) return;
  wal::Records rec;
  rec.GameRuns = got.Runs;
  rec.GameBuckets = got.Buckets;
  rec.GameGaps = got.Gaps;
  rec.GameHostSeconds = got.HostSeconds;
  Result<int64_t> dropped = append(std::move(rec));
  // On a failed append the drained records go back to the supervisor for the next drain. A
  // successful append that reports drops means older samples were evicted.
  if (!dropped) {
    sup.Requeue(std::move(got));
    base::log::Printf("wal append game data: {}", dropped.error().text());
  } else if (*dropped > 0) {
    base::log::Printf("WAL over capacity: dropped {} oldest samples (data gap)", *dropped);
  }
}

protocol::gamesense::Config gameConfigApplier::sensorConfig(const config::GameConfig& cfg, bool gpu) {
  protocol::gamesense::Config out;
  out.GPU = gpu;
  // RecordUnmatched selects mode "all"; otherwise the mode is "profiles".
  out.Mode = cfg.RecordUnmatched ? "all" : "profiles";
  for (const auto& p : cfg.Profiles) out.Profiles.push_back({p.ID, p.Exe, p.TargetFPS, p.Tier});
  return out;
}

void gameConfigApplier::ApplyGameConfig(const config::GameConfig& cfg) { sensor_->SetConfig(sensorConfig(cfg, gpu_)); }

// cfg is not normalized here, so every name in Servers is kept as given.
Result<int64_t> PruneCredentials(const Config& cfg) {
  std::vector<std::string> keep;
  for (const auto& s : cfg.Servers) keep.push_back(s.Name);
  return identity::PruneCredentials(cfg.DataDir, keep);
}

// Production seams: the ICMP capture check, trace triggers sized from the caller's
// MaxTraceConcurrency, and incident scenes. The other runSeams fields keep their defaults.
Error Run(const Context& ctx, const Config& cfg) {
  runSeams seams;
  seams.probes.icmpErrorCaptureCapable = traceroute::icmpErrorCaptureCapable;
  seams.makeTrigger = traceTriggers(cfg.Limits.MaxTraceConcurrency);
  seams.collectScene = incidentScenes();
  return runWith(ctx, cfg, std::move(seams));
}

Error runWith(const Context& ctx, const Config& cfgIn, runSeams seams) {
  // Works on a copy so the defaults normalize fills never reach the caller's Config.
  Config cfg = cfgIn;
  if (Error e = normalize(cfg)) return e;
  auto sub = subprotocolFor(cfg.WireFormat);
  if (!sub) return sub.error();
  // Configuration and subprotocol checks run first, so a bad Config fails before a key is loaded
  // or created in DataDir.
  auto key = identity::LoadOrCreateKey(cfg.DataDir);
  if (!key) return base::errors::Wrap(key.error(), "identity");

  runEnv env;
  env.cfg = cfg;
  env.key = *key;
  env.hostname = hostName();
  env.subprotocol = *sub;

  std::shared_ptr<const platform::Platform> plat = seams.platform;
  if (!plat) plat = platform::NewLinux();
  const machineFacts facts = probeMachine(ctx, *plat, cfg, seams.probes);

  std::vector<std::pair<permViews, permission::PermissionReport>> views;
  // Only server 0 is passed true; it is the one that owns game sensing.
  for (size_t i = 0; i < cfg.Servers.size(); i++) views.push_back(viewsFor(i == 0, cfg, cfg.Servers[i], facts));

  auto creds = identity::LoadCredentials(cfg.DataDir);
  if (!creds) return base::errors::Wrap(creds.error(), "load credentials");

  // runCtx ends with ctx or with cancelRun at shutdown. Each return after this point has to cancel
  // it first.
  base::context::CancelGuard runScope = base::context::WithCancel(ctx);
  const Context runCtx = runScope.ctx;
  const base::context::CancelFunc cancelRun = runScope.cancel;
  std::vector<std::string> names;
  for (const auto& s : cfg.Servers) names.push_back(s.Name);
  // One store with a stream per configured server name, under DataDir/wal.
  auto opened = wal::Store::Open(cfg.DataDir + "/wal", names, cfg.Persist, cfg.PersistWindow);
  if (!opened) {
    cancelRun();
    return base::errors::Wrap(opened.error(), "open wal");
  }
  std::unique_ptr<wal::Store> outbox = std::move(*opened);
  env.status = newStatusWriter(cfg.StatusFile, outbox.get(), cfg);
  const std::string& first = cfg.Servers[0].Name;

  // A sensor that is installed but does not work is worth one notice per process.
  if (!facts.sensorPath.empty() && facts.sensor && !facts.sensor->OK && !ctx.Done() &&
      blockedSensorUnreported(facts.sensorPath, facts.sensor->Reason)) {
    base::log::Printf("game sensor at {} unavailable: {}", facts.sensorPath, facts.sensor->Reason);
    telemetry::Event e;
    e.ID = newUUID();
    e.TS = base::time::NowFrom(seams.now).UTC();
    e.Type = "game.sensor.blocked";
    e.Layer = "local";
    e.Severity = "warn";
    e.Message = "game sensor installed but unavailable";
    e.Attrs = {{"reason", facts.sensor->Reason}, {"path", facts.sensorPath}};
    wal::Records rec;
    rec.Events.push_back(std::move(e));
    (void)outbox->Append(first, std::move(rec));  // the notice is best effort
  }

  std::shared_ptr<collector::ProbeGate> gate;
  // After normalize, MaxProbeConcurrency is always positive, so a gate is always created here.
  if (cfg.Limits.MaxProbeConcurrency > 0)
    gate = collector::NewProbeGate(static_cast<int>(cfg.Limits.MaxProbeConcurrency));

  std::vector<std::unique_ptr<serverRuntime>> rts;
  for (size_t i = 0; i < cfg.Servers.size(); i++) {
    buildArgs a;
    a.cfg = cfg.Servers[i];
    a.report = views[i].second;
    a.platform = plat;
    a.limits = cfg.Limits;
    a.uploadInterval = cfg.UploadInterval;
    a.makeTrigger = seams.makeTrigger;
    a.collectScene = seams.collectScene;
    a.gate = gate;
    a.hostname = env.hostname;
    rts.push_back(buildServer(views[i].first, outbox.get(), std::move(a)));
  }

  std::unique_ptr<gamesense::Supervisor> sup;
  // Game sensing runs only for the first server, and only when its effective permissions include
  // game.performance.read and the sensor probe reported OK. GPU reading further needs
  // game.gpu.read.
  if (rts[0]->views.effective.Has("game.performance.read") && facts.sensor && facts.sensor->OK) {
    wal::Store* ob = outbox.get();
    sup = std::make_unique<gamesense::Supervisor>(facts.sensorPath, [ob, first](const telemetry::Event& e) {
      wal::Records rec;
      rec.Events.push_back(e);
      (void)ob->Append(first, std::move(rec));  // sensor notices are best effort
    });
    rts[0]->game = std::make_shared<gameConfigApplier>(sup.get(), rts[0]->views.effective.Has("game.gpu.read"));
  }

  std::vector<std::jthread> tasks;  // process-wide tasks
  if (sup) {
    wal::Store* ob = outbox.get();
    auto append = [ob, first](wal::Records r) { return ob->Append(first, std::move(r)); };
    // One task runs the supervisor until runCtx ends, then drains once more so records gathered
    // since the last tick are kept. Both tasks capture sup by reference; they are joined before
    // runWith returns, which keeps sup alive.
    tasks.emplace_back([&sup, runCtx = runCtx, append] {
      sup->Run(runCtx);
      drainGame(*sup, append);
    });
    // Drains on every tick of the game drain period until runCtx ends.
    tasks.emplace_back([&sup, runCtx = runCtx, append, period = gameDrainInterval(cfg)] {
      base::context::Ticker ticks(period);
      while (!ticks.Wait(runCtx)) drainGame(*sup, append);
    });
  }
  for (auto& rt : rts) {
    rt->sched->Run(runCtx);
    rt->trigger->Start(runCtx);
  }
  const Time started = base::time::NowFrom(seams.now);
  selfMetrics self(names, outbox.get(), gate, cfg.Limits.MaxProbeConcurrency, started, seams.now);
  // The do-while runs one round immediately at start, then one per period until runCtx is
  // cancelled. The status refresh shares this loop.
  tasks.emplace_back([&self, &env, runCtx = runCtx, period = seams.selfMetricsPeriod] {
    do {
      self.round();
      if (env.status) env.status->refresh();
    } while (!runCtx.Sleep(period));
  });
  if (env.status) tasks.emplace_back([&env, runCtx = runCtx] { env.status->run(runCtx); });

  base::log::Printf("telemetry wire format: {}", env.subprotocol);
  for (size_t i = 0; i < rts.size(); i++)
    base::log::Printf("[{}] server {}/{}: host={} platform={} source={} effective={}", rts[i]->cfg.Name, i + 1,
                      rts.size(), env.hostname, kPlatform, rts[i]->views.source,
                      bracketed(rts[i]->views.effective.Strings()));

  // A test seam worker replaces the real session runner when set.
  workerFunc worker = seams.worker ? seams.worker : workerFunc(runServerWorker);
  // Each slot is written only by its own worker thread, and all slots are read only after every
  // thread has joined, so no lock is needed.
  std::vector<Error> errs(rts.size());
  {
    // jthread joins on destruction, so leaving this block waits for every worker.
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < rts.size(); i++) {
      identity::Credential cred;
      // A server without stored credentials gets a default Credential.
      if (auto it = creds->find(rts[i]->cfg.Name); it != creds->end()) cred = it->second;
      workers.emplace_back([&, i, cred] {
        Error e = worker(runCtx, *rts[i], cred, env);
        // A worker that returns no error is neither recorded nor reported as stopped.
        if (!e) return;
        errs[i] = e;
        if (env.status) env.status->set(rts[i]->cfg.Name, statusTerminal(e));
        cfg.emit(Event{EventKind::Stopped, rts[i]->cfg.Name, "", e});
      });
    }
  }  // every worker has returned

  // Collected in configuration order, which JoinServerErrors keeps.
  std::vector<std::pair<std::string, Error>> stopped;
  for (size_t i = 0; i < rts.size(); i++)
    if (errs[i]) stopped.emplace_back(rts[i]->cfg.Name, errs[i]);

  // Shutdown: nothing may append once the outbox is closed.
  cancelRun();
  for (auto& rt : rts) {
    rt->sched->Wait();
    rt->trigger->Wait();
  }
  for (auto& t : tasks) t.join();
  if (Error e = outbox->Close()) base::log::Printf("close wal: {}", e.text());
  for (auto& rt : rts) rt->proxies->Close();
  return JoinServerErrors(stopped);
}

}  // namespace quorvin::agent::agentrt
