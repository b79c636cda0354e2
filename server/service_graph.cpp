// Start's construction and wiring of the server services, the jobs that drive them and the API's
// dependency record.
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "base/log/log.h"
#include "server-core/settings/keys.h"
#include "server/bridges.h"
#include "server/server_internal.h"

namespace quorvin::server {

namespace errors = base::errors;
namespace bus = sc::eventbus;

namespace {

// The sleep returns true when the Tasks scope is cancelled, so a stop during this wait means the
// listen-address hook never runs.
constexpr base::time::Duration kApplyListenDelay = base::time::Millisecond * 500;

// Desktop notices go over the session bus: there is one when its address is known or the
// per-user socket exists.
bool sessionBusPresent() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty address counts as unset and falls through to the socket check.
  if (addr && *addr) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  // True only when XDG_RUNTIME_DIR is non-empty and "<dir>/bus" exists and is a socket; a regular
  // file at that path gives false.
  return run && *run && ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Copies ChannelID and Err of each dispatcher outcome, in order, into the policy's outcome type; a
// dispatch error is returned as is, with no outcomes.
Result<std::vector<sc::notifypolicy::ChannelOutcome>> Server::Impl::DispatchNotifier::Notify(
    const Context& ctx, const std::vector<std::string>& ids, const sc::notifytext::Payload& p) {
  Result<std::vector<sc::notification::ChannelOutcome>> sent = dispatcher.Notify(ctx, ids, p);
  if (!sent) return sent.error();
  std::vector<sc::notifypolicy::ChannelOutcome> out;
  for (const sc::notification::ChannelOutcome& o : *sent) out.push_back({o.ChannelID, o.Err});
  return out;
}

// Services are built in dependency order: each constructor gets pointers or references to services
// made above it, and an empty unique_ptr's get() is null, so moving a line above its inputs breaks
// the wiring. Errors from the secret key, default site and admin end the start; the later ensure
// and recover steps only log.
Error Server::Impl::buildServices(const Context& ctx) {
  sc::store::DB* d = db.get();
  // The key file sits beside the database file. notification and config keep &*box, so box must
  // not be reassigned while they live.
  Result<sc::store::SecretBox> b = sc::store::SecretBox::LoadOrCreate(sc::store::SecretBox::KeyPathBeside(cfg.DBPath));
  if (!b) return errors::Wrap(b.error(), "load secret key");
  box = std::move(*b);

  site = std::make_unique<sc::site::Service>(d);
  if (Error e = site->EnsureDefault(ctx)) return errors::Wrap(e, "ensure default site");
  identity = std::make_unique<sc::identity::Service>(*d);
  Result<sc::identity::AdminResult> admin = identity->EnsureAdmin(ctx, cfg.AdminUser, cfg.AdminPass);
  if (!admin) return errors::Wrap(admin.error(), "bootstrap admin");
  adminID = admin->UserID;
  // Sessions from before this start count as logged in with the listener from the first byte.
  // Without them they are checked on their first request instead, so a failure only slows that.
  if (Error e = identity->LoadSessions(ctx)) base::log::Printf("identity: load sessions: {}", e.text());

  // The registry gets the agent cap and the bus; its two callbacks are filled in further down,
  // once ingest and the hub exist.
  registry = std::make_unique<sc::registry::Service>(d, cfg.MaxAgents, &bus);
  metrics = std::make_unique<sc::metrics::Store>(d);
  metrics->SetRetention(cfg.Retention);
  settings = std::make_unique<sc::settings::Service>(d);
  // The event always names the default site, whatever the change.
  settings->OnDiagPolicyChange([this] { bus.Publish(bus::kTopicConfigChanged, bus::ConfigChanged{sc::site::kDefaultID}); });
  notification = std::make_unique<sc::notification::Service>();
  notification->db = d;
  notification->secrets = &*box;
  notification->nativeDeepLinks = cfg.Desktop && cfg.Desktop->NativeDeepLinks;
  // A desktop toaster is used when given; otherwise the server makes its own and holds it in
  // ownToaster.
  if (cfg.Desktop && cfg.Desktop->Toaster) {
    notifier.dispatcher = sc::notification::NewDispatcher(notification.get(), *cfg.Desktop->Toaster);
  } else {
    ownToaster = std::make_unique<sc::notification::toast::Toaster>();
    notifier.dispatcher = sc::notification::NewDispatcher(notification.get(), *ownToaster);
  }
  baseline = std::make_unique<sc::baseline::Service>(d);
  incidentOps = std::make_unique<sc::incidentops::Service>(
      sc::incidentops::Deps{.db = *d, .metrics = metrics.get(), .settings = settings.get(), .bus = &bus});
  // The policy service sends through &notifier, so its sends go through DispatchNotifier::Notify
  // and the dispatcher chosen above.
  notifyPolicy = std::make_unique<sc::notifypolicy::Service>(
      sc::notifypolicy::Deps{.db = d, .settings = settings.get(), .notifier = &notifier});
  // The same deps feed fault and agentSignals; the planner and snapshots fields need notifyPolicy
  // and incidentOps built first.
  sc::fault::Deps faultDeps{.db = *d, .bus = bus, .planner = *notifyPolicy, .snapshots = *incidentOps};
  fault = std::make_unique<sc::fault::Service>(faultDeps);
  agentSignals = std::make_unique<sc::fault::AgentSignals>(faultDeps);
  if (Error e = notifyPolicy->EnsureBuiltins(ctx, sc::site::kDefaultID))
    base::log::Printf("ensure built-in notification policies: {}", e.text());

  config = std::make_unique<sc::config::Service>();
  config->db = d;
  config->reg = registry.get();
  config->bus = &bus;
  config->term = fault.get();
  config->set = settings.get();
  config->box = &*box;
  // The group id returned here is not used; only a failure is logged.
  if (Result<std::string> g = config->EnsureDefaultGroup(ctx, sc::site::kDefaultID); !g)
    base::log::Printf("ensure default monitor group: {}", g.error().text());

  audit = std::make_unique<sc::audit::Service>(d);
  inventory = std::make_unique<sc::inventory::Service>(d, settings.get());
  gameData = std::make_unique<sc::gamedata::Service>(d, settings.get());
  // These three wrap fault, baseline and incidentOps for ingest, which keeps raw pointers to them,
  // so they must live as long as ingest.
  evaluator = std::make_unique<sc::ingest::FaultEvaluator>(*fault);
  bands = std::make_unique<sc::ingest::BaselineBands>(*baseline);
  tracer = std::make_unique<sc::ingest::IncidentTracer>(*incidentOps);
  ingest = std::make_unique<sc::ingest::Service>(sc::ingest::Deps{.db = *d,
                                                                  .bus = &bus,
                                                                  .metrics = *metrics,
                                                                  .fault = evaluator.get(),
                                                                  .baseline = bands.get(),
                                                                  .tracer = tracer.get()});
  // Set here rather than at construction because the registry is built before ingest.
  registry->ResetSeqWatermark = [this](const Context& c, const std::string& id) { ingest->ResetSeqWatermark(c, id); };
  hostLive = std::make_unique<sc::hostlive::Store>();
  opIssue = std::make_unique<sc::opissue::Service>();
  opIssue->db = d;
  opIssue->bus = &bus;
  incident = std::make_unique<sc::incident::Service>(d);
  targetStatus = std::make_unique<sc::targetstatus::Service>(d, metrics.get());
  // latestMetrics is a member adapter over the metrics store; agentStatus keeps its address.
  latestMetrics.metrics = metrics.get();
  agentStatus = std::make_unique<sc::agentstatus::Service>(d, &latestMetrics, settings.get());
  connectivity = std::make_unique<sc::agentconnectivity::Engine>(d, settings.get(), agentSignals.get(), &bus);
  cleanup = std::make_unique<sc::cleanup::Service>(d, metrics.get());

  subscribeBridges(bus, broker);
  hubRegistry = std::make_unique<sc::agentws::RegistryAdapter>(*registry);
  hubIngest = std::make_unique<sc::agentws::IngestAdapter>(*ingest);
  hubConfig = std::make_unique<sc::agentws::ConfigAdapter>(*config);
  hubHostLive = std::make_unique<sc::agentws::HostLiveAdapter>(*hostLive);
  hubOpIssue = std::make_unique<sc::agentws::OpIssueAdapter>(*opIssue);
  // hubIncidentOps is a member adapter; only its ops pointer is set, and the hub gets its address.
  hubIncidentOps.ops = incidentOps.get();
  hub = std::make_unique<sc::agentws::Hub>(sc::agentws::Deps{.Registry = hubRegistry.get(),
                                                             .Ingest = hubIngest.get(),
                                                             .Config = hubConfig.get(),
                                                             .HostLive = hubHostLive.get(),
                                                             .OpIssue = hubOpIssue.get(),
                                                             .Bus = &bus,
                                                             .IncidentOps = &hubIncidentOps});
  hubEndpoint.hub = hub.get();
  hubPusher.hub = hub.get();
  // The pusher reaches incidentOps only now, since incidentOps was built before the hub it pushes
  // through.
  incidentOps->SetPusher(&hubPusher);
  // When the registry reinstalls an agent, its live hub connection is closed with the revoked
  // close code and the reason "agent reinstalled".
  registry->DisconnectSession = [this](const Context&, const std::string& id) {
    hub->Disconnect(id, protocol::wire::kCloseAgentRevoked, "agent reinstalled");
  };
  sc::incidentops::Service* ops = incidentOps.get();
  // The handlers capture the ops pointer, not this, and run under the workers' context.
  wireIncidentOps(bus, *d, workers.ctx(),
                  {[ops](const Context& c, const bus::IncidentEvent& ev) { return ops->OnIncidentOpened(c, ev); },
                   [ops](const Context& c, const bus::SignalEvent& ev) { return ops->OnSignalConfirmed(c, ev); }});

  if (Error e = incidentOps->Recover(ctx)) base::log::Printf("incidentops recover: {}", e.text());
  // This runs before startWorkers, so no cleanup tick of this process has run yet and any
  // 'running' row predates this start; putting it back to 'queued' lets the next tick take it up
  // again.
  if (Result<sc::store::ExecResult> r = d->Exec(ctx, "UPDATE cleanup_jobs SET state='queued' WHERE state='running'"); !r)
    base::log::Printf("cleanup recover (tick will self-heal): {}", r.error().text());
  if (Error e = notifyPolicy->RecoverStorms(ctx)) base::log::Printf("notifypolicy recover storms: {}", e.text());

  // Each field is a callable the workers run on their own schedule; the lambdas capture this, so
  // the workers must be stopped before Impl's services are destroyed.
  WorkerDeps w;
  w.Rollup = [this](const Context& c) { return metrics->Rollup(c); };
  w.BaselineFold = [this](const Context& c) { return baseline->Fold(c); };
  w.BaselinePrune = [this](const Context& c, int days) { return baseline->Prune(c, days); };
  w.MetricRetention = [this](const Context& c, const sc::metrics::RetentionConfig& rc) {
    return metrics->Retention(c, rc);
  };
  w.Retention = cfg.Retention;
  w.PrunePackets = [this](const Context& c, base::time::Duration age) { return ingest->PrunePackets(c, age); };
  // Only the error part of the result is returned; the rest of what PruneSessions gives back is
  // dropped.
  w.PruneSessions = [this](const Context& c) { return identity->PruneSessions(c).error(); };
  w.IncidentOpsRetention = [this](const Context& c) { return incidentOps->Retention(c); };
  w.IncidentOpsTick = [this](const Context& c) { return incidentOps->Tick(c); };
  w.NotificationTick = [this](const Context& c) { return notifyPolicy->Tick(c); };
  w.PruneFluctuations = [this](const Context& c, base::time::Time cutoff) {
    // A Fluctuations view is made on *db at each call.
    return sc::fault::Fluctuations(*db).PruneFluctuations(c, cutoff);
  };
  w.FluctuationRetentionDays = [this](const Context& c) {
    // Only the first element of the pair from Int is used.
    return settings->Int(c, sc::settings::kFluctuationRetentionDays).first;
  };
  w.DeviceRetention = [this](const Context& c) { return inventory->Retention(c); };
  w.GameRetention = [this](const Context& c) {
    sc::gamedata::RetentionCounts rc = gameData->Retention(c);
    return WorkerDeps::GameCounts{rc.Seconds, rc.Runs, rc.Err};
  };
  w.CloseAbandonedRuns = [this](const Context& c) { return gameData->CloseAbandonedRuns(c); };
  w.CleanupTick = [this](const Context& c) { return cleanup->Tick(c); };
  // Reads the hub's current set of connected ids at each call.
  w.ConnectedIDs = [this] { return hub->ConnectedIDs(); };
  w.SweepStale = [this](const Context& c, base::time::Duration stale, const std::vector<std::string>& ids) {
    sc::registry::Service::SweepResult r = registry->SweepStale(c, stale, ids);
    return WorkerDeps::SweepCounts{r.Marked, r.Err};
  };
  w.ConnectivityTick = [this](const Context& c, const std::vector<std::string>& ids) {
    return connectivity->Tick(c, ids);
  };
  w.RecomputeAttributions = [this](const Context& c) { fault->RecomputeOpenAttributions(c); };
  // Workers start only after every service, hub adapter and recovery step above is in place.
  startWorkers(workers, w);

  // Each incident opened or resolved nudges the desktop hook; a burst of events while the hook
  // runs coalesces into one more run. The subscriptions capture the raw pointer held by
  // incidentHook.
  if (cfg.Desktop && cfg.Desktop->OnIncidentsChanged) {
    incidentHook = std::make_unique<Nudger>(cfg.Desktop->OnIncidentsChanged);
    Nudger* n = incidentHook.get();
    for (const char* topic : {bus::kTopicIncidentOpened, bus::kTopicIncidentResolved})
      bus.Subscribe(topic, [n](const bus::Message&) { n->nudge(); });
  }

  // An explicit FS wins; else a directory FS when WebUIDir is set; else null.
  webui = webui::Manager::NewPackaged(cfg.WebUIFS ? cfg.WebUIFS
                                                  : (cfg.WebUIDir.empty() ? nullptr : webui::DirFS(cfg.WebUIDir)));

  sc::updatecheck::Config uc;
  // No desktop config means a server install; a desktop StoreInstall means a store install; any
  // other desktop is a desktop install.
  uc.InstallType = !cfg.Desktop                 ? sc::updatecheck::kInstallServer
                   : cfg.Desktop->StoreInstall ? sc::updatecheck::kInstallStore
                                               : sc::updatecheck::kInstallDesktop;
  uc.CurrentVersion = cfg.Desktop ? cfg.Desktop->AppVersion : kBuildVersion;
  // Only store installs get the desktop's own checker; any desktop gets its OnUpdate hook.
  if (cfg.Desktop && cfg.Desktop->StoreInstall) uc.Checker = cfg.Desktop->CheckStoreUpdate;
  if (cfg.Desktop) uc.OnUpdate = cfg.Desktop->OnUpdate;
  uc.Settings = settings.get();
  update = sc::updatecheck::Service::New(std::move(uc));
  return Error();
}

// Hands out raw pointers to the services built by buildServices, so it must run after that
// succeeded; webui is dereferenced without a check.
sc::api::Deps Server::Impl::apiDeps() {
  sc::api::Deps d;
  d.Identity = identity.get();
  d.Registry = registry.get();
  d.Metrics = metrics.get();
  d.Baseline = baseline.get();
  d.Cleanup = cleanup.get();
  d.Config = config.get();
  d.Site = site.get();
  d.Inventory = inventory.get();
  d.Fault = fault.get();
  d.NotifyPolicy = notifyPolicy.get();
  d.Incident = incident.get();
  d.IncidentOps = incidentOps.get();
  d.Notification = notification.get();
  d.Settings = settings.get();
  d.Audit = audit.get();
  d.GameData = gameData.get();
  d.HostLive = hostLive.get();
  d.OpIssue = opIssue.get();
  d.TargetStatus = targetStatus.get();
  d.AgentStatus = agentStatus.get();
  d.AgentConnectivity = connectivity.get();
  d.SSE = &broker;
  d.AgentWS = &hubEndpoint;
  d.Bus = &bus;
  webui::Manager* m = webui.get();
  sc::httpserver::Handler spa = m->Handler();
  // The desktop login path is taken over only when login is set; every other path, and that path
  // without login, goes to the packaged SPA handler.
  d.SPA = [this, spa](sc::httpserver::ResponseWriter& w, sc::httpserver::Request& r) {
    if (login && r.Path == kDesktopLoginPath) return handleDesktopLogin(w, r);
    spa(w, r);
  };
  d.Dev = cfg.Dev;
  d.Desktop = cfg.Desktop.has_value();
  d.SecureCookie = cfg.SecureCookie;
  // TLS is on whenever a certificate path is configured.
  d.TLS = !cfg.TLSCert.empty();
  d.Update = update.get();
  d.Version = cfg.Desktop ? cfg.Desktop->AppVersion : kBuildVersion;
  d.ListenStatus = [this](const Context&) { return listenStatus(); };
  if (cfg.Desktop && cfg.Desktop->OnListenAddrChanged) {
    auto hook = cfg.Desktop->OnListenAddrChanged;
    // Returns no error at once; the hook runs on a Tasks thread after kApplyListenDelay, so the
    // caller gets its reply before the listen address changes, or never if the tasks scope is
    // cancelled first.
    d.ApplyListenAddr = [this, hook](const Context&, const std::string& addr) {
      tasks.run([hook, addr](const Context& c) {
        if (!c.Sleep(kApplyListenDelay)) hook(addr);
      });
      return Error();
    };
  }
  d.LocalAgent = cfg.Desktop ? cfg.Desktop->LocalAgent : nullptr;
  // Read from the environment each time apiDeps is built.
  d.NativeNotify = sessionBusPresent();
  return d;
}

Result<std::shared_ptr<protocol::wire::Conn>> Server::Impl::dialAgent(const Context& ctx, const std::string& token) {
  // Needs the hub, so only valid after buildServices got that far.
  return hub->DialLocal(ctx, token);
}

void Server::Impl::closeHub() {
  // Does nothing when the hub was never built, as when buildServices failed before that point.
  if (hub) hub->CloseAll("server shutting down");
}

Result<int64_t> Server::Impl::openIncidentCount(const Context& ctx) {
  // Counts only the default site's open incidents.
  return incident->CountOpen(ctx, sc::site::kDefaultID);
}

}  // namespace quorvin::server
