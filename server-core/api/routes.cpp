// The route table: one line per route, in registration order, each with its handler.
#include "server-core/api/api_internal.h"

namespace quorvin::servercore::api {

namespace {

// Body caps in bytes for the table's size column; routes that read no body list 0 instead.
constexpr size_t k4K = 4 * KiB;
constexpr size_t k8K = 8 * KiB;
constexpr size_t k32K = 32 * KiB;
constexpr size_t k64K = 64 * KiB;
constexpr size_t k1M = MiB;

// Named booleans for the guarded and strict columns, so each table line reads as words rather than
// bare true and false.
constexpr bool kPublic = false;
constexpr bool kGuarded = true;
constexpr bool kCapped = false;
constexpr bool kStrict = true;

}  // namespace

// Each Route holds the method, the path below /api/v1, a Deps member handler, whether the session
// gate applies, the body cap, capped or strict decoding, and an audit action name (empty where
// none). The table is a function-local static, built on first call and never changed, so the
// pointers compiledRoutes keeps into it stay valid. Order matters: a 405's Allow header lists
// methods in this order. The router test pins the public and guarded counts, so adding a route
// means updating them too.
const std::vector<Route>& routes() {
  // Segments in braces are parameters and all others must match literally. Only the four
  // local-agent, dashboard-layout and onboarding writes decode strictly, so unknown fields or
  // trailing text in those bodies are a 400 instead of being ignored.
  static const std::vector<Route> table = {
      // Public.
      {"GET", "/healthz", &Deps::handleHealthz, kPublic, 0, kCapped, ""},
      {"POST", "/auth/login", &Deps::handleLogin, kPublic, k4K, kCapped, "auth.login"},
      {"POST", "/enroll", &Deps::handleEnroll, kPublic, k1M, kCapped, "agent.enroll"},
      {"GET", "/agent/ws", &Deps::handleAgentWS, kPublic, 0, kCapped, ""},
      // Logout needs no session: without one it still clears the cookie.
      {"POST", "/auth/logout", &Deps::handleLogout, kPublic, 0, kCapped, ""},

      // Behind the session gate.
      {"POST", "/auth/password", &Deps::handleChangePassword, kGuarded, k4K, kCapped, "auth.password_changed"},
      {"GET", "/auth/me", &Deps::handleMe, kGuarded, 0, kCapped, ""},
      {"GET", "/server-info", &Deps::handleServerInfo, kGuarded, 0, kCapped, ""},
      {"GET", "/quota", &Deps::handleQuota, kGuarded, 0, kCapped, ""},
      {"GET", "/stats", &Deps::handleStats, kGuarded, 0, kCapped, ""},
      {"GET", "/sites", &Deps::handleListSites, kGuarded, 0, kCapped, ""},
      {"GET", "/permissions", &Deps::handlePermissionCatalog, kGuarded, 0, kCapped, ""},
      {"GET", "/agents", &Deps::handleListAgents, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}", &Deps::handleGetAgent, kGuarded, 0, kCapped, ""},
      {"PUT", "/agents/{id}", &Deps::handleUpdateAgent, kGuarded, k4K, kCapped, "agent.update"},  // and agent.mute
      {"DELETE", "/agents/{id}", &Deps::handleDeleteAgent, kGuarded, 0, kCapped, "agent.delete"},
      {"POST", "/agents/{id}/reinstall-token", &Deps::handleReinstallToken, kGuarded, 0, kCapped, "agent.reinstall_token"},
      {"GET", "/agents/{id}/metrics", &Deps::handleAgentMetrics, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/metrics/summary", &Deps::handleAgentMetricsSummary, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/latest", &Deps::handleAgentLatest, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/interfaces", &Deps::handleAgentInterfaces, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/series", &Deps::handleAgentSeries, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/status-history", &Deps::handleAgentStatusHistory, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/permissions", &Deps::handleAgentPermissions, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/issues", &Deps::handleAgentIssues, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/monitor-status", &Deps::handleAgentMonitorStatus, kGuarded, 0, kCapped, ""},
      {"POST", "/agents/{id}/snapshot", &Deps::handleRequestSnapshot, kGuarded, k4K, kCapped, "snapshot.denied"},
      {"GET", "/agents/{id}/snapshot", &Deps::handleGetSnapshot, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/game-runs", &Deps::handleListGameRuns, kGuarded, 0, kCapped, ""},
      {"GET", "/game-runs/{id}", &Deps::handleGetGameRun, kGuarded, 0, kCapped, ""},
      {"GET", "/game-runs/{id}/buckets", &Deps::handleGameRunBuckets, kGuarded, 0, kCapped, ""},
      {"GET", "/game-runs/{id}/gaps", &Deps::handleGameRunGaps, kGuarded, 0, kCapped, ""},
      {"GET", "/agents/{id}/host-seconds", &Deps::handleAgentHostSeconds, kGuarded, 0, kCapped, ""},
      {"DELETE", "/game-runs/{id}", &Deps::handleDeleteGameRun, kGuarded, 0, kCapped, "game_run.delete"},
      {"GET", "/sites/{id}/game-profiles", &Deps::handleListGameProfiles, kGuarded, 0, kCapped, ""},
      {"POST", "/sites/{id}/game-profiles", &Deps::handleCreateGameProfile, kGuarded, k64K, kCapped, "game_profile.create"},
      {"PUT", "/game-profiles/{id}", &Deps::handleUpdateGameProfile, kGuarded, k64K, kCapped, "game_profile.update"},
      {"DELETE", "/game-profiles/{id}", &Deps::handleDeleteGameProfile, kGuarded, 0, kCapped, "game_profile.delete"},
      {"GET", "/sites/{id}/game-collection", &Deps::handleGetGameCollection, kGuarded, 0, kCapped, ""},
      {"PUT", "/sites/{id}/game-collection", &Deps::handleUpdateGameCollection, kGuarded, k64K, kCapped, "game_collection.update"},
      {"GET", "/enrollment-tokens", &Deps::handleListTokens, kGuarded, 0, kCapped, ""},
      {"POST", "/enrollment-tokens", &Deps::handleCreateToken, kGuarded, k4K, kCapped, "enroll_token.create"},
      {"POST", "/enrollment-tokens/{token_hash}/revoke", &Deps::handleRevokeToken, kGuarded, 0, kCapped, "enroll_token.revoke"},
      {"GET", "/sites/{id}/targets", &Deps::handleListTargets, kGuarded, 0, kCapped, ""},
      {"PUT", "/sites/{id}/targets", &Deps::handleSetTargets, kGuarded, k1M, kCapped, "monitoring.set_targets"},
      {"GET", "/sites/{id}/cleanup/series", &Deps::handleCleanupSeries, kGuarded, 0, kCapped, ""},
      {"POST", "/sites/{id}/cleanup/preview", &Deps::handleCleanupPreview, kGuarded, k1M, kCapped, ""},
      {"POST", "/sites/{id}/cleanup/jobs", &Deps::handleCreateCleanupJob, kGuarded, k1M, kCapped, "metrics.cleanup"},
      {"GET", "/sites/{id}/cleanup/jobs", &Deps::handleListCleanupJobs, kGuarded, 0, kCapped, ""},
      {"GET", "/cleanup/jobs/{id}", &Deps::handleGetCleanupJob, kGuarded, 0, kCapped, ""},
      {"GET", "/sites/{id}/monitor-groups", &Deps::handleListMonitorGroups, kGuarded, 0, kCapped, ""},
      {"POST", "/sites/{id}/monitor-groups", &Deps::handleCreateMonitorGroup, kGuarded, k1M, kCapped, "monitor_group.create"},
      {"PUT", "/monitor-groups/{id}", &Deps::handleUpdateMonitorGroup, kGuarded, k1M, kCapped, "monitor_group.update"},
      {"DELETE", "/monitor-groups/{id}", &Deps::handleDeleteMonitorGroup, kGuarded, 0, kCapped, "monitor_group.delete"},
      {"GET", "/sites/{id}/proxies", &Deps::handleListProxies, kGuarded, 0, kCapped, ""},
      {"POST", "/sites/{id}/proxies", &Deps::handleCreateProxy, kGuarded, k64K, kCapped, "proxy.create"},
      {"PUT", "/proxies/{id}", &Deps::handleUpdateProxy, kGuarded, k64K, kCapped, "proxy.update"},
      {"DELETE", "/proxies/{id}", &Deps::handleDeleteProxy, kGuarded, 0, kCapped, "proxy.delete"},
      {"GET", "/sites/{id}/devices", &Deps::handleListDevices, kGuarded, 0, kCapped, ""},
      {"GET", "/issues", &Deps::handleListIssues, kGuarded, 0, kCapped, ""},
      {"POST", "/issues/mark-read", &Deps::handleMarkIssuesRead, kGuarded, k1M, kCapped, ""},
      {"GET", "/issues/unread-count", &Deps::handleIssuesUnreadCount, kGuarded, 0, kCapped, ""},
      {"GET", "/sites/{id}/target-statuses", &Deps::handleTargetStatuses, kGuarded, 0, kCapped, ""},
      {"GET", "/sites/{id}/availability", &Deps::handleSiteAvailability, kGuarded, 0, kCapped, ""},
      {"GET", "/targets/{id}/availability", &Deps::handleTargetAvailability, kGuarded, 0, kCapped, ""},
      {"GET", "/sites/{id}/agent-statuses", &Deps::handleAgentStatuses, kGuarded, 0, kCapped, ""},
      {"GET", "/events", &Deps::handleEvents, kGuarded, 0, kCapped, ""},
      {"GET", "/sites/{id}/agent-groups", &Deps::handleListAgentGroups, kGuarded, 0, kCapped, ""},
      {"POST", "/sites/{id}/agent-groups", &Deps::handleCreateAgentGroup, kGuarded, k4K, kCapped, "agent_group.create"},
      {"PUT", "/agent-groups/{id}", &Deps::handleUpdateAgentGroup, kGuarded, k1M, kCapped, "agent_group.update"},
      {"DELETE", "/agent-groups/{id}", &Deps::handleDeleteAgentGroup, kGuarded, 0, kCapped, "agent_group.delete"},
      {"GET", "/incidents", &Deps::handleListIncidents, kGuarded, 0, kCapped, ""},
      {"GET", "/incidents/{id}", &Deps::handleGetIncident, kGuarded, 0, kCapped, ""},
      {"GET", "/incidents/{id}/timeline", &Deps::handleTimeline, kGuarded, 0, kCapped, ""},
      {"GET", "/incidents/{id}/snapshot", &Deps::handleIncidentSnapshot, kGuarded, 0, kCapped, ""},
      {"GET", "/incidents/{id}/traces", &Deps::handleIncidentTraces, kGuarded, 0, kCapped, ""},
      {"GET", "/incidents/{id}/notifications", &Deps::handleIncidentNotifications, kGuarded, 0, kCapped, ""},
      {"GET", "/trace-reports/{id}", &Deps::handleTraceReport, kGuarded, 0, kCapped, ""},
      {"GET", "/fault-signals", &Deps::handleListFaultSignals, kGuarded, 0, kCapped, ""},
      {"GET", "/fluctuations", &Deps::handleListFluctuations, kGuarded, 0, kCapped, ""},
      {"GET", "/targets/{id}/detection-settings", &Deps::handleGetDetectionSettings, kGuarded, 0, kCapped, ""},
      {"PATCH", "/targets/{id}/detection-settings", &Deps::handleUpdateDetectionSettings, kGuarded, k1M, kCapped, "detection_settings.update"},
      {"GET", "/targets/{id}/host-detection", &Deps::handleGetHostDetection, kGuarded, 0, kCapped, ""},
      {"PATCH", "/targets/{id}/host-detection", &Deps::handleUpdateHostDetection, kGuarded, k1M, kCapped, "host_detection.update"},
      {"GET", "/targets/{id}/baseline", &Deps::handleGetTargetBaseline, kGuarded, 0, kCapped, ""},
      {"GET", "/sites/{id}/notification-policies", &Deps::handleListNotificationPolicies, kGuarded, 0, kCapped, ""},
      {"POST", "/sites/{id}/notification-policies", &Deps::handleCreateNotificationPolicy, kGuarded, k1M, kCapped, "notification_policy.create"},
      {"PATCH", "/notification-policies/{id}", &Deps::handleUpdateNotificationPolicy, kGuarded, k1M, kCapped, "notification_policy.update"},
      {"DELETE", "/notification-policies/{id}", &Deps::handleDeleteNotificationPolicy, kGuarded, 0, kCapped, "notification_policy.delete"},
      {"GET", "/targets/{id}/effective-notification-policy", &Deps::handleEffectiveNotificationPolicy, kGuarded, 0, kCapped, ""},
      {"GET", "/sites/{id}/agent-connectivity-notification-policy", &Deps::handleAgentConnectivityNotificationPolicy, kGuarded, 0, kCapped, ""},
      {"GET", "/channels", &Deps::handleListChannels, kGuarded, 0, kCapped, ""},
      {"POST", "/channels", &Deps::handleCreateChannel, kGuarded, k32K, kCapped, "channel.create"},
      {"POST", "/channels/test", &Deps::handleTestChannel, kGuarded, k32K, kCapped, "channel.test"},
      {"PUT", "/channels/{id}", &Deps::handleUpdateChannel, kGuarded, k32K, kCapped, "channel.update"},
      {"DELETE", "/channels/{id}", &Deps::handleDeleteChannel, kGuarded, 0, kCapped, ""},
      {"GET", "/settings", &Deps::handleGetSettings, kGuarded, 0, kCapped, ""},
      {"PUT", "/settings", &Deps::handleUpdateSettings, kGuarded, k8K, kCapped, "settings.update"},
      {"GET", "/local-agent/servers", &Deps::handleListLocalAgentServers, kGuarded, 0, kCapped, ""},
      {"POST", "/local-agent/servers", &Deps::handleAddLocalAgentServer, kGuarded, k8K, kStrict, "local_agent.server.add"},
      {"DELETE", "/local-agent/servers/{name}", &Deps::handleRemoveLocalAgentServer, kGuarded, 0, kCapped, "local_agent.server.remove"},
      {"PUT", "/local-agent/servers/{name}/permissions", &Deps::handleSetLocalAgentServerPermissions, kGuarded, k8K, kStrict,
       "local_agent.server.permissions"},
      {"GET", "/dashboard-layout", &Deps::handleGetDashboardLayout, kGuarded, 0, kCapped, ""},
      {"PUT", "/dashboard-layout", &Deps::handleUpdateDashboardLayout, kGuarded, k32K, kStrict, ""},
      {"GET", "/onboarding", &Deps::handleGetOnboardingState, kGuarded, 0, kCapped, ""},
      {"PUT", "/onboarding", &Deps::handleUpdateOnboardingState, kGuarded, 4 * KiB, kStrict, ""},
  };
  return table;
}

// Splits a path on every '/', after dropping at most one leading slash, and keeps empty segments.
// "/agents/" gives ["agents", ""], "/a//b" gives ["a", "", "b"], and both "" and "/" give [""].
// Keeping the empty trailing segment makes "/agents/" one segment longer than "/agents", and since
// no parameter takes an empty segment, the trailing-slash form matches no route. The views point
// into path's storage and last only as long as it does.
void splitSegments(std::string_view path, std::vector<std::string_view>& out) {
  // compiledRoutes reuses one vector across all routes, so the previous segments must go first.
  out.clear();
  if (path.starts_with('/')) path.remove_prefix(1);
  // Each round takes the text up to the next '/', then drops it along with the slash; whatever
  // follows the last slash is pushed below, even when it is empty.
  for (size_t at; (at = path.find('/')) != std::string_view::npos; path.remove_prefix(at + 1))
    out.push_back(path.substr(0, at));
  out.push_back(path);
}

// Splits every route path once, so matching a request only compares segments. Parameter segments
// are stored as their name without braces and are flagged in the parallel param vector, which
// always has the same length as segs. Built on first call, the table holds pointers into the
// static table of routes() and lives as long as the program.
const std::vector<CompiledRoute>& compiledRoutes() {
  static const std::vector<CompiledRoute> table = [] {
    std::vector<CompiledRoute> out;
    std::vector<std::string_view> segs;
    for (const Route& r : routes()) {
      CompiledRoute c{&r, {}, {}};
      splitSegments(r.path, segs);
      for (std::string_view seg : segs) {
        // A segment counts as a parameter only with at least one character between the braces, so
        // "{}" stays a literal.
        const bool param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
        c.segs.emplace_back(param ? seg.substr(1, seg.size() - 2) : seg);
        c.param.push_back(param);
      }
      out.push_back(std::move(c));
    }
    return out;
  }();
  return table;
}

// Tells whether an already-split request path fits the compiled route and scores how specific the
// fit is. Segment counts must be equal, so there is no prefix or wildcard matching. A parameter
// takes any non-empty segment, and a literal must match exactly. rank gets one bit per segment,
// most significant first, set for each literal: ["agents", "a1", "metrics"] against
// /agents/{id}/metrics gives binary 101, or 5, while a route /agents/{id}/{x} would give 100, or
// 4. A literal earlier in the path therefore outweighs all literals after it.
bool matchRoute(const CompiledRoute& c, const std::vector<std::string_view>& segs, uint64_t& rank) {
  // More than 64 segments cannot fit one bit each in the 64-bit rank. rank holds a meaningful
  // value only when true is returned.
  if (c.segs.size() != segs.size() || segs.size() > 64) return false;
  rank = 0;
  for (size_t i = 0; i < segs.size(); i++) {
    // Shifting before setting leaves the first segment in the highest bit used.
    rank <<= 1;
    if (c.param[i]) {
      // An empty segment, as from a trailing or doubled slash, never fills a parameter.
      if (segs[i].empty()) return false;
    } else {
      if (c.segs[i] != segs[i]) return false;
      rank |= 1;
    }
  }
  return true;
}

}  // namespace quorvin::servercore::api
