// The HTTP JSON API under /api/v1: the dependency record Deps that the server assembly fills
// once, and Router, which turns it into the one HTTP handler the listener serves. Every handler
// is a const operation of Deps taking the writer and a Req; Router binds them to its own copy of
// the record, so the record is only read afterwards. Handlers run concurrently on the listener's
// worker threads; the services behind Deps do their own locking.
//
// Adding an endpoint: declare its handler below (one line), define it in its own file, and put
// it into its line of the route table in routes.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/api/local_agent.h"
#include "server-core/httpserver/httpserver.h"
#include "server-core/identity/service.h"

namespace quorvin::servercore {
namespace registry { class Service; }
namespace metrics { class Store; }
namespace baseline { class Service; }
namespace cleanup { class Service; }
namespace config { struct Service; }
namespace site { class Service; }
namespace inventory { class Service; }
namespace fault { class Service; }
namespace notifypolicy { class Service; }
namespace incident { class Service; }
namespace incidentops { class Service; }
namespace notification { struct Service; }
namespace settings { class Service; }
namespace audit { class Service; }
namespace gamedata { class Service; }
namespace hostlive { class Store; }
namespace opissue {
struct Service;
struct SaveWarning;
}  // namespace opissue
namespace targetstatus { class Service; }
namespace agentstatus { class Service; }
namespace agentconnectivity { class Engine; }
namespace sse { class Broker; }
namespace eventbus { class Bus; }
namespace updatecheck { class Service; }
}  // namespace quorvin::servercore

namespace quorvin::servercore::api {

using httpserver::ResponseWriter;

class LoginThrottle;

// The agent hub as the API uses it: the WebSocket upgrade of GET /api/v1/agent/ws, the live
// sessions and the host-snapshot requests sent to them.
class AgentHub {
 public:
  virtual ~AgentHub() = default;
  virtual void HandleUpgrade(ResponseWriter& w, httpserver::Request& r) = 0;
  // Closes the agent's connections with a WebSocket close code and reason; returns once its
  // session has ended.
  virtual void Disconnect(std::string_view agent_id, int64_t code, std::string_view reason) = 0;
  virtual bool IsConnected(std::string_view agent_id) = 0;
  // True when the request was queued on the agent's live session.
  virtual bool PushSnapshotRequest(std::string_view agent_id, std::string_view request_id,
                                   const std::vector<std::string>& scopes) = 0;
};

// Where the server listens, as the server-information endpoint shows it.
struct ListenStatus {
  std::string EffectiveAddr;
  std::string Source;
  bool Desktop = false;
  std::string PendingAddr;  // filled by the API
  std::string FallbackFrom;
  bool OverridesFlag = false;
  bool Container = false;
  std::string NetworkMode;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = ListenStatus;
    return base::json::Fields(Field("effective_addr", &T::EffectiveAddr), Field("source", &T::Source),
                              Field("desktop", &T::Desktop), Field("pending_addr", &T::PendingAddr, kOmitEmpty),
                              Field("fallback_from", &T::FallbackFrom, kOmitEmpty),
                              Field("overrides_flag", &T::OverridesFlag), Field("container", &T::Container),
                              Field("network_mode", &T::NetworkMode, kOmitEmpty));
  }
};

// One request as a handler sees it.
struct Req {
  httpserver::Request& http;
  std::vector<std::pair<std::string, std::string>> params;  // {id}, {name}, {token_hash}
  identity::User user;  // the session's user on guarded routes; empty on public ones
  std::string id;       // request ID
  // From the route table: the body's byte cap (0: the route reads no body), whether it is read
  // strictly, and the audit action of the route (empty: none).
  size_t body_cap = 0;
  bool strict = false;
  std::string_view action;

  const base::Context& ctx() const { return http.Ctx; }
  // The path parameter of that name; "" when the route has none.
  std::string Param(std::string_view name) const;
};

struct Deps {
  identity::Service* Identity = nullptr;
  registry::Service* Registry = nullptr;
  metrics::Store* Metrics = nullptr;
  baseline::Service* Baseline = nullptr;  // may be absent
  cleanup::Service* Cleanup = nullptr;
  config::Service* Config = nullptr;
  site::Service* Site = nullptr;
  inventory::Service* Inventory = nullptr;
  fault::Service* Fault = nullptr;  // required
  notifypolicy::Service* NotifyPolicy = nullptr;
  incident::Service* Incident = nullptr;
  incidentops::Service* IncidentOps = nullptr;
  notification::Service* Notification = nullptr;
  settings::Service* Settings = nullptr;
  audit::Service* Audit = nullptr;
  gamedata::Service* GameData = nullptr;  // may be absent
  hostlive::Store* HostLive = nullptr;    // may be absent
  opissue::Service* OpIssue = nullptr;    // may be absent
  targetstatus::Service* TargetStatus = nullptr;  // may be absent
  agentstatus::Service* AgentStatus = nullptr;    // may be absent
  agentconnectivity::Engine* AgentConnectivity = nullptr;  // may be absent
  sse::Broker* SSE = nullptr;                              // may be absent
  AgentHub* AgentWS = nullptr;                             // required
  eventbus::Bus* Bus = nullptr;
  // The console file handler for every path outside /api/v1; absent: those paths answer 404.
  httpserver::Handler SPA;
  // Development mode: the origins of a console served from elsewhere are allowed (devCORS and
  // the cross-site check). Never on the desktop.
  bool Dev = false;
  std::vector<std::string> DevOrigins;
  bool Desktop = false;
  bool SecureCookie = false;
  // A TLS certificate is configured: without one the listen address stays on loopback.
  bool TLS = false;
  updatecheck::Service* Update = nullptr;  // absent when the check is switched off
  std::string Version;
  std::function<api::ListenStatus(const base::Context&)> ListenStatus;  // may be absent
  std::function<base::Error(const base::Context&, const std::string&)> ApplyListenAddr;  // may be absent
  LocalAgentAPI* LocalAgent = nullptr;  // may be absent
  // The event stream's keep-alive period; zero means 25 s.
  base::time::Duration EventsPing;
  // Native desktop notifications can be shown on this machine.
  bool NativeNotify = false;

  // Set by Router on its own copy.
  std::shared_ptr<LoginThrottle> throttle;

  // Handlers ------------------------------------------------------------------------------------
  void handleHealthz(ResponseWriter& w, Req& r) const;
  void handleLogin(ResponseWriter& w, Req& r) const;
  void handleEnroll(ResponseWriter& w, Req& r) const;
  void handleAgentWS(ResponseWriter& w, Req& r) const;
  void handleLogout(ResponseWriter& w, Req& r) const;
  void handleChangePassword(ResponseWriter& w, Req& r) const;
  void handleMe(ResponseWriter& w, Req& r) const;
  void handleServerInfo(ResponseWriter& w, Req& r) const;
  void handlePermissionCatalog(ResponseWriter& w, Req& r) const;
  void handleAgentPermissions(ResponseWriter& w, Req& r) const;
  // Detection, host thresholds, baseline (detection.cpp).
  void handleGetDetectionSettings(ResponseWriter& w, Req& r) const;
  void handleUpdateDetectionSettings(ResponseWriter& w, Req& r) const;
  void handleGetHostDetection(ResponseWriter& w, Req& r) const;
  void handleUpdateHostDetection(ResponseWriter& w, Req& r) const;
  void handleGetTargetBaseline(ResponseWriter& w, Req& r) const;
  // Settings and dashboard layout (settings_endpoints.cpp).
  void handleGetSettings(ResponseWriter& w, Req& r) const;
  void handleUpdateSettings(ResponseWriter& w, Req& r) const;
  void handleGetDashboardLayout(ResponseWriter& w, Req& r) const;
  void handleUpdateDashboardLayout(ResponseWriter& w, Req& r) const;
  // Incidents and status reads (incidents.cpp, status_reads.cpp).
  void handleListIncidents(ResponseWriter& w, Req& r) const;
  void handleGetIncident(ResponseWriter& w, Req& r) const;
  void handleTimeline(ResponseWriter& w, Req& r) const;
  void handleIncidentSnapshot(ResponseWriter& w, Req& r) const;
  void handleIncidentTraces(ResponseWriter& w, Req& r) const;
  void handleIncidentNotifications(ResponseWriter& w, Req& r) const;
  void handleTraceReport(ResponseWriter& w, Req& r) const;
  void handleListFaultSignals(ResponseWriter& w, Req& r) const;
  void handleListFluctuations(ResponseWriter& w, Req& r) const;
  void handleSiteAvailability(ResponseWriter& w, Req& r) const;
  void handleTargetAvailability(ResponseWriter& w, Req& r) const;
  void handleListDevices(ResponseWriter& w, Req& r) const;
  void handleAgentStatuses(ResponseWriter& w, Req& r) const;
  // Notification policies and channels (policies.cpp, channels.cpp).
  void handleListNotificationPolicies(ResponseWriter& w, Req& r) const;
  void handleCreateNotificationPolicy(ResponseWriter& w, Req& r) const;
  void handleUpdateNotificationPolicy(ResponseWriter& w, Req& r) const;
  void handleDeleteNotificationPolicy(ResponseWriter& w, Req& r) const;
  void handleEffectiveNotificationPolicy(ResponseWriter& w, Req& r) const;
  void handleAgentConnectivityNotificationPolicy(ResponseWriter& w, Req& r) const;
  void handleListChannels(ResponseWriter& w, Req& r) const;
  void handleCreateChannel(ResponseWriter& w, Req& r) const;
  void handleTestChannel(ResponseWriter& w, Req& r) const;
  void handleUpdateChannel(ResponseWriter& w, Req& r) const;
  void handleDeleteChannel(ResponseWriter& w, Req& r) const;
  // True when the incident exists and belongs to the request's site; otherwise it has answered.
  bool incidentOwned(ResponseWriter& w, const Req& r, const std::string& id) const;
  // Agents, host snapshots, sites and enrolment tokens (agents.cpp).
  void handleQuota(ResponseWriter& w, Req& r) const;
  void handleStats(ResponseWriter& w, Req& r) const;
  void handleListSites(ResponseWriter& w, Req& r) const;
  void handleListAgents(ResponseWriter& w, Req& r) const;
  void handleGetAgent(ResponseWriter& w, Req& r) const;
  void handleUpdateAgent(ResponseWriter& w, Req& r) const;
  void handleDeleteAgent(ResponseWriter& w, Req& r) const;
  void handleReinstallToken(ResponseWriter& w, Req& r) const;
  void handleRequestSnapshot(ResponseWriter& w, Req& r) const;
  void handleGetSnapshot(ResponseWriter& w, Req& r) const;
  void handleListTokens(ResponseWriter& w, Req& r) const;
  void handleCreateToken(ResponseWriter& w, Req& r) const;
  void handleRevokeToken(ResponseWriter& w, Req& r) const;
  // An agent's metrics and status history (agent_metrics.cpp).
  void handleAgentMetrics(ResponseWriter& w, Req& r) const;
  void handleAgentMetricsSummary(ResponseWriter& w, Req& r) const;
  void handleAgentLatest(ResponseWriter& w, Req& r) const;
  void handleAgentSeries(ResponseWriter& w, Req& r) const;
  void handleAgentInterfaces(ResponseWriter& w, Req& r) const;
  void handleAgentStatusHistory(ResponseWriter& w, Req& r) const;
  // Metric clean-up (cleanup.cpp).
  void handleCleanupSeries(ResponseWriter& w, Req& r) const;
  void handleCleanupPreview(ResponseWriter& w, Req& r) const;
  void handleCreateCleanupJob(ResponseWriter& w, Req& r) const;
  void handleListCleanupJobs(ResponseWriter& w, Req& r) const;
  void handleGetCleanupJob(ResponseWriter& w, Req& r) const;
  // Targets, agent groups and monitor groups (targets.cpp).
  void handleListTargets(ResponseWriter& w, Req& r) const;
  void handleSetTargets(ResponseWriter& w, Req& r) const;
  void handleListAgentGroups(ResponseWriter& w, Req& r) const;
  void handleCreateAgentGroup(ResponseWriter& w, Req& r) const;
  void handleUpdateAgentGroup(ResponseWriter& w, Req& r) const;
  void handleDeleteAgentGroup(ResponseWriter& w, Req& r) const;
  void handleListMonitorGroups(ResponseWriter& w, Req& r) const;
  void handleCreateMonitorGroup(ResponseWriter& w, Req& r) const;
  void handleUpdateMonitorGroup(ResponseWriter& w, Req& r) const;
  void handleDeleteMonitorGroup(ResponseWriter& w, Req& r) const;
  // Operational issues, monitor status and target statuses (issues.cpp).
  void handleListIssues(ResponseWriter& w, Req& r) const;
  void handleMarkIssuesRead(ResponseWriter& w, Req& r) const;
  void handleIssuesUnreadCount(ResponseWriter& w, Req& r) const;
  void handleAgentIssues(ResponseWriter& w, Req& r) const;
  void handleAgentMonitorStatus(ResponseWriter& w, Req& r) const;
  void handleTargetStatuses(ResponseWriter& w, Req& r) const;
  // Game runs, profiles and collection (games.cpp).
  void handleListGameRuns(ResponseWriter& w, Req& r) const;
  void handleGetGameRun(ResponseWriter& w, Req& r) const;
  void handleGameRunBuckets(ResponseWriter& w, Req& r) const;
  void handleGameRunGaps(ResponseWriter& w, Req& r) const;
  void handleAgentHostSeconds(ResponseWriter& w, Req& r) const;
  void handleDeleteGameRun(ResponseWriter& w, Req& r) const;
  void handleListGameProfiles(ResponseWriter& w, Req& r) const;
  void handleCreateGameProfile(ResponseWriter& w, Req& r) const;
  void handleUpdateGameProfile(ResponseWriter& w, Req& r) const;
  void handleDeleteGameProfile(ResponseWriter& w, Req& r) const;
  void handleGetGameCollection(ResponseWriter& w, Req& r) const;
  void handleUpdateGameCollection(ResponseWriter& w, Req& r) const;
  // The desktop agent's further servers (local_servers.cpp).
  void handleListLocalAgentServers(ResponseWriter& w, Req& r) const;
  void handleAddLocalAgentServer(ResponseWriter& w, Req& r) const;
  void handleRemoveLocalAgentServer(ResponseWriter& w, Req& r) const;
  void handleSetLocalAgentServerPermissions(ResponseWriter& w, Req& r) const;
  // Egress proxies (proxies.cpp).
  void handleListProxies(ResponseWriter& w, Req& r) const;
  void handleCreateProxy(ResponseWriter& w, Req& r) const;
  void handleUpdateProxy(ResponseWriter& w, Req& r) const;
  void handleDeleteProxy(ResponseWriter& w, Req& r) const;
  // The first-run guide's state (onboarding.cpp).
  void handleGetOnboardingState(ResponseWriter& w, Req& r) const;
  void handleUpdateOnboardingState(ResponseWriter& w, Req& r) const;
  // The console's event stream (events.cpp).
  void handleEvents(ResponseWriter& w, Req& r) const;
  // Writes the site's issues event (its list and unread count); nothing when the list cannot be
  // read.
  void writeIssueSnapshot(ResponseWriter& w, const base::Context& ctx, const std::string& site) const;

  // For the reads whose services answer a site that does not exist with nothing: false, after
  // answering 404 "site not found" (503 without the site service), when no site has this ID.
  // Sites are never deleted, so the answer holds for the read that follows.
  bool siteFound(ResponseWriter& w, const Req& r, std::string_view site_id) const;

  // The session gate: the request goes on only with a valid console session, whose user it
  // then carries; any failure (a database failure too) answers 401 "login required".
  bool requireSession(ResponseWriter& w, Req& r) const;

  // After a committed change of a site's targets or groups, with the operational-issue service:
  // drops the monitor-status rows that left the scope, predicts which probe monitors each agent
  // can run (the warnings) and re-evaluates the site's host monitors. No service: no warnings.
  base::Result<std::vector<opissue::SaveWarning>> reconcileScope(const base::Context& ctx,
                                                                 std::string_view site_id) const;

  // Appends an audit entry naming the request's console user; a failure is only logged.
  void audit(const Req& r, std::string_view action, std::string_view target, std::string_view detail) const;
  // The same with another actor (login, password change and enrolment name their own).
  void auditAs(const Req& r, std::string_view actor, std::string_view action, std::string_view target,
               std::string_view detail) const;
};

// The handler a listener serves. Fails when a required member (Fault, AgentWS) is missing.
Result<httpserver::Handler> Router(const Deps& deps);

// The most body a request may bring, from its route's cap (a small limit where no route reads
// a body); the listener's BodyLimit.
size_t RequestBodyLimit(const httpserver::Request& r);
// Whether the request carries a console session the identity service already holds; the
// listener's LoggedIn (it must not wait for the store).
bool RequestLoggedIn(identity::Service& ids, const httpserver::Request& r);

}  // namespace quorvin::servercore::api
