// The agent registry: enrolment tokens and enrolment, agent-token authentication, liveness (last
// seen, status history, the stale sweep), what agents report about themselves, the operator's
// agent records and agent groups. It keeps nothing in memory: every operation, reads included,
// is one statement or one transaction on the store's writer, so it is safe to call from every
// thread. The two hooks are set once by the server assembly before the service is used.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/enroll/enroll.h"
#include "protocol/permission/policy.h"
#include "server-core/eventbus/bus.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::registry {

using base::Context;
using base::Error;
using base::Result;
using base::time::Duration;
using base::time::Time;

// Sentinels, tested by identity. Lookups of one row by id that find none end with
// store::ErrNoRows() instead.
const Error& ErrInvalidEnrollmentSignature();  // "invalid enrollment signature"
const Error& ErrInvalidEnrollmentToken();      // "invalid or expired enrollment token"
const Error& ErrAgentQuotaReached();           // "agent quota reached"
const Error& ErrReinstallTargetMissing();      // "reinstall token targets a missing agent"
const Error& ErrUnauthorized();                // "unauthorized"

// A row of enrollment_tokens as listed; the token itself exists nowhere after minting.
struct EnrollmentToken {
  std::string TokenHash;
  std::string SiteID;
  std::optional<std::string> AgentID;  // absent for a site token
  std::string Note;
  Time ExpiresAt;
  std::optional<Time> UsedAt;
  bool Revoked = false;

  bool operator==(const EnrollmentToken&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = EnrollmentToken;
    return base::json::Fields(Field("token_hash", &T::TokenHash), Field("site_id", &T::SiteID),
                              Field("agent_id", &T::AgentID), Field("note", &T::Note),
                              Field("expires_at", &T::ExpiresAt), Field("used_at", &T::UsedAt),
                              Field("revoked", &T::Revoked));
  }
};

// Where an agent stands against its site's configuration.
struct ConfigStatus {
  std::string SiteID;
  int64_t ConfigVersion = 0;    // the site's config_serial
  int64_t ReportedVersion = 0;  // the version the agent last reported
  bool operator==(const ConfigStatus&) const = default;
};

struct Agent {
  std::string ID;
  std::string SiteID;
  std::string DisplayName;
  std::string Hostname;
  std::string Platform;
  std::string AgentVersion;
  std::string Status;
  std::vector<std::string> Supported;
  std::vector<std::string> Granted;
  std::vector<std::string> Effective;
  std::map<std::string, std::string> UnsupportedReasons;
  std::string PolicySource;
  std::string PolicyHash;
  std::optional<Time> LastSeenAt;
  Time CreatedAt;
  std::optional<Time> FirstConnectedAt;
  std::string LastDisconnectKind;
  bool ConnectivityAlertsMuted = false;

  bool operator==(const Agent&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Agent;
    return base::json::Fields(
        Field("id", &T::ID), Field("site_id", &T::SiteID), Field("display_name", &T::DisplayName),
        Field("hostname", &T::Hostname), Field("platform", &T::Platform),
        Field("agent_version", &T::AgentVersion), Field("status", &T::Status),
        Field("supported", &T::Supported), Field("granted", &T::Granted),
        Field("effective", &T::Effective),
        Field("unsupported_reasons", &T::UnsupportedReasons, base::json::kOmitEmpty),
        Field("policy_source", &T::PolicySource), Field("policy_hash", &T::PolicyHash),
        Field("last_seen_at", &T::LastSeenAt), Field("created_at", &T::CreatedAt),
        Field("first_connected_at", &T::FirstConnectedAt),
        Field("last_disconnect_kind", &T::LastDisconnectKind),
        Field("connectivity_alerts_muted", &T::ConnectivityAlertsMuted));
  }
};

// One recorded online/offline transition.
struct StatusEvent {
  std::string Status;
  Time ChangedAt;
  std::string Reason;  // the disconnect kind for an offline row

  bool operator==(const StatusEvent&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = StatusEvent;
    return base::json::Fields(Field("status", &T::Status), Field("changed_at", &T::ChangedAt),
                              Field("reason", &T::Reason, base::json::kOmitEmpty));
  }
};

struct AgentGroup {
  std::string ID;
  std::string SiteID;
  std::string Name;
  std::vector<std::string> AgentIDs;
  Time CreatedAt;

  bool operator==(const AgentGroup&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = AgentGroup;
    return base::json::Fields(Field("id", &T::ID), Field("site_id", &T::SiteID),
                              Field("name", &T::Name), Field("agent_ids", &T::AgentIDs),
                              Field("created_at", &T::CreatedAt));
  }
};

// Statuses kept in agents.status and agent_status_history.
inline constexpr char kStatusOnline[] = "online";
inline constexpr char kStatusOffline[] = "offline";

// Called with (caller's scope, agent id).
using AgentHook = std::function<void(const Context&, const std::string&)>;

class Service {
 public:
  // max_agents: the largest number of agents not revoked, 0 or less for no limit. bus may be
  // null, and then nothing is published. An empty clock means the system clock.
  Service(store::DB* db, int64_t max_agents, eventbus::Bus* bus, base::time::Clock clock = {})
      : db_(db), max_agents_(max_agents), bus_(bus), clock_(std::move(clock)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Forgets ingest's highest acknowledged packet sequence of a re-enrolled agent; called after
  // the re-enrolment has committed.
  AgentHook ResetSeqWatermark;
  // Closes the live session of an agent about to be re-enrolled and returns once it has ended
  // (its last writes to the agent row included); called before the enrolment's transaction.
  AgentHook DisconnectSession;

  // Enrolment tokens ---------------------------------------------------------------------------

  // Mints a one-time token that enrols a new agent into site_id until now + lifetime;
  // site::ErrNotFound when no site has that ID.
  Result<std::string> CreateEnrollmentToken(const Context& ctx, std::string_view site_id,
                                            std::string_view note, Duration lifetime);
  // Every token row of every site and state, latest expiry first.
  Result<std::vector<EnrollmentToken>> ListEnrollmentTokens(const Context& ctx);
  // Mints a token that re-enrols agent_id, revoking the agent's earlier unused ones. ErrNoRows
  // for an unknown or revoked agent.
  Result<std::string> CreateReinstallToken(const Context& ctx, std::string_view agent_id, Duration lifetime);
  // Revokes the unused, unrevoked token with this digest; ErrNoRows when there is none.
  Error RevokeEnrollmentToken(const Context& ctx, std::string_view token_hash);

  // Redeems the request's token: creates an agent, or re-enrols the agent a reinstall token is
  // bound to, and answers with the agent's identity and its new agent token.
  Result<protocol::enroll::EnrollResponse> Enroll(const Context& ctx,
                                                  const protocol::enroll::EnrollRequest& req);

  struct Identity {
    std::string AgentID;
    std::string SiteID;
  };
  // The agent whose token this is; ErrUnauthorized for an empty, unknown or replaced token.
  Result<Identity> AuthenticateAgent(const Context& ctx, std::string_view token);

  // ErrNoRows for an unknown agent.
  Result<registry::ConfigStatus> ConfigStatus(const Context& ctx, std::string_view agent_id);
  // Agents not revoked.
  Result<int64_t> AgentCount(const Context& ctx);
  int64_t MaxAgents() const { return max_agents_; }

  // Liveness and reported facts (the agent hub) -------------------------------------------------

  // Sets last_seen_at to now and the agent online; a transition from any other status is
  // recorded in the history and published. An unknown agent changes nothing.
  Error TouchLastSeen(const Context& ctx, std::string_view agent_id);
  // TouchLastSeen for each agent, in one transaction.
  Error TouchLastSeenAll(const Context& ctx, std::span<const std::string> agent_ids);
  // Sets first_connected_at once.
  Error MarkFirstConnected(const Context& ctx, std::string_view agent_id);
  Error RecordDisconnect(const Context& ctx, std::string_view agent_id, std::string_view kind);
  Error UpdateReportedInfo(const Context& ctx, std::string_view agent_id, std::string_view hostname,
                           std::string_view platform, std::string_view agent_version);
  Error SetReportedConfigVersion(const Context& ctx, std::string_view agent_id, int64_t version);
  // Writes the report's permission columns when any of them differs from what is stored.
  Error UpdatePermissions(const Context& ctx, std::string_view agent_id,
                          const protocol::permission::PermissionReport& report);

  // Marks offline every online agent not in connected whose last touch is older than window.
  // Marked counts the agents marked, also those marked before a failing write (Err).
  struct SweepResult {
    int64_t Marked = 0;
    Error Err;
  };
  SweepResult SweepStale(const Context& ctx, Duration window, std::span<const std::string> connected);

  // Agent records (the API) ---------------------------------------------------------------------

  // The 20 newest transitions, newest first; empty for an unknown agent.
  Result<std::vector<StatusEvent>> StatusHistory(const Context& ctx, std::string_view agent_id);
  // Agents not revoked, oldest first.
  Result<std::vector<Agent>> List(const Context& ctx);
  // ErrNoRows for an unknown or revoked agent.
  Result<Agent> Get(const Context& ctx, std::string_view agent_id);
  // ErrNoRows for an unknown or revoked agent; storing the same value again succeeds.
  Error UpdateAgent(const Context& ctx, std::string_view agent_id, std::string_view display_name);
  Error SetConnectivityMuted(const Context& ctx, std::string_view agent_id, bool muted);
  // Marks the agent revoked in one statement, so its token no longer authenticates and no new
  // session can start for it; the first step of deleting it. An unknown agent is no error.
  Error RevokeAgent(const Context& ctx, std::string_view agent_id);
  // Removes the agent with the rows that depend on it, revoked or not; ErrNoRows for an unknown
  // agent.
  Error DeleteAgent(const Context& ctx, std::string_view agent_id);

  // Agent groups --------------------------------------------------------------------------------

  // The site's groups by name, each with its members. Both fail with site::ErrNotFound for a
  // site that has no row.
  Result<std::vector<AgentGroup>> ListGroups(const Context& ctx, std::string_view site_id);
  Result<std::string> CreateGroup(const Context& ctx, std::string_view site_id, std::string_view name);
  // Renames the group and replaces its members (each an agent of the group's site); returns the
  // group's site. ErrNoRows for an unknown group.
  Result<std::string> UpdateGroup(const Context& ctx, std::string_view group_id, std::string_view name,
                                  std::span<const std::string> agent_ids);
  // Returns the deleted group's site. ErrNoRows for an unknown group.
  Result<std::string> DeleteGroup(const Context& ctx, std::string_view group_id);

 private:
  struct Redeemed;
  Time Now() const { return base::time::NowFrom(clock_).UTC(); }
  std::optional<std::string> ReinstallTarget(const Context& ctx, std::string_view token_hash);
  Result<Redeemed> Redeem(const Context& ctx, const protocol::enroll::EnrollRequest& req);
  void PublishLiveness(const std::string& site_id, const std::string& agent_id, const char* status);
  void PublishSiteStatus(const std::string& site_id);

  store::DB* db_;
  int64_t max_agents_;
  eventbus::Bus* bus_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::registry
