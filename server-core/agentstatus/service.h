// The agent status view: one row per active agent of a site with its identity, presence, overall
// status, groups, firing faults, active issues, connectivity alert, latest probe overload and a
// host-resource snapshot with a staleness flag on each part. Writes nothing and keeps nothing
// between calls; reads go through the store's reader pool and the metrics source's own lock, so
// one Service may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/metrics/records.h"
#include "server-core/settings/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::agentstatus {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// The newest value of every current series of an agent (the metric store).
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // One point per current series with its newest value at or after since (Unix seconds; 0 for
  // all).
  virtual Result<std::vector<metrics::Point>> LatestSnapshot(const Context& ctx,
                                                             std::string_view agent_id,
                                                             int64_t since) = 0;
};

struct GroupRef {
  std::string ID;
  std::string Name;
  bool operator==(const GroupRef&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &GroupRef::ID), Field("name", &GroupRef::Name));
  }
};

// The agent's firing connectivity alert.
struct ConnAlertRef {
  std::string ID;  // the signal
  std::string Reason;
  Time OpenedAt;
  Time OfflineSince;
  bool operator==(const ConnAlertRef&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = ConnAlertRef;
    return base::json::Fields(Field("id", &T::ID), Field("reason", &T::Reason),
                              Field("opened_at", &T::OpenedAt),
                              Field("offline_since", &T::OfflineSince));
  }
};

// The agent's newest report of probes skipped at its concurrency limit.
struct ProbeOverloadRef {
  int64_t Skipped = 0;
  int64_t WindowS = 0;
  int64_t Limit = 0;
  Time ReportedAt;  // never later than now
  bool operator==(const ProbeOverloadRef&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = ProbeOverloadRef;
    return base::json::Fields(Field("skipped", &T::Skipped), Field("window_s", &T::WindowS),
                              Field("limit", &T::Limit), Field("reported_at", &T::ReportedAt));
  }
};

struct ScalarSample {
  double Value = 0;
  std::string Unit;
  Time TS;
  bool Stale = false;
  bool operator==(const ScalarSample&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = ScalarSample;
    return base::json::Fields(Field("value", &T::Value), Field("unit", &T::Unit),
                              Field("ts", &T::TS), Field("stale", &T::Stale));
  }
};

struct MemSample {
  double Pct = 0;
  double Used = 0;   // bytes
  double Total = 0;  // bytes
  Time TS;
  bool Stale = false;
  bool operator==(const MemSample&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = MemSample;
    return base::json::Fields(Field("pct", &T::Pct), Field("used", &T::Used),
                              Field("total", &T::Total), Field("ts", &T::TS),
                              Field("stale", &T::Stale));
  }
};

// The fullest mount, with used and total summed over the mounts taken into account.
struct DiskSample {
  double Pct = 0;
  double Used = 0;
  double Total = 0;
  std::string Mount;
  int64_t Mounts = 0;
  Time TS;
  bool Stale = false;
  bool operator==(const DiskSample&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = DiskSample;
    return base::json::Fields(Field("pct", &T::Pct), Field("used", &T::Used),
                              Field("total", &T::Total), Field("mount", &T::Mount),
                              Field("mounts", &T::Mounts), Field("ts", &T::TS),
                              Field("stale", &T::Stale));
  }
};

struct NetSample {
  double RxBps = 0;
  double TxBps = 0;
  Time TS;
  bool Stale = false;
  bool operator==(const NetSample&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = NetSample;
    return base::json::Fields(Field("rx_bps", &T::RxBps), Field("tx_bps", &T::TxBps),
                              Field("ts", &T::TS), Field("stale", &T::Stale));
  }
};

struct LoadSample {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  Time TS;  // the zero time without a 1-minute value
  bool Stale = false;
  bool operator==(const LoadSample&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = LoadSample;
    return base::json::Fields(Field("load1", &T::Load1), Field("load5", &T::Load5),
                              Field("load15", &T::Load15), Field("ts", &T::TS),
                              Field("stale", &T::Stale));
  }
};

// Each part absent (null) when the agent reported no such values.
struct Resources {
  std::optional<ScalarSample> CPU;
  std::optional<MemSample> Memory;
  std::optional<DiskSample> Disk;
  std::optional<NetSample> Net;
  std::optional<LoadSample> Load;
  std::optional<ScalarSample> Uptime;
  bool operator==(const Resources&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = Resources;
    return base::json::Fields(Field("cpu", &T::CPU), Field("memory", &T::Memory),
                              Field("disk", &T::Disk), Field("net", &T::Net),
                              Field("load", &T::Load), Field("uptime", &T::Uptime));
  }
};

// Overall statuses.
inline constexpr char kStatusNeverConnected[] = "never_connected";
inline constexpr char kStatusOffline[] = "offline";
inline constexpr char kStatusAbnormal[] = "abnormal";
inline constexpr char kStatusOK[] = "ok";

struct AgentStatusRow {
  std::string ID;
  std::string DisplayName;
  std::string Hostname;
  std::string Platform;
  std::string AgentVersion;
  std::string Status;
  std::string Presence;
  std::string PolicySource;
  Time StatusSince;  // latest presence change, else creation
  std::optional<Time> LastSeenAt;
  std::optional<Time> FirstConnectedAt;
  std::string LastDisconnectKind;
  bool ConnectivityAlertsMuted = false;
  std::vector<GroupRef> Groups;
  int64_t FiringFaults = 0;  // signals that name a target
  int64_t ActiveIssues = 0;
  std::optional<ConnAlertRef> ConnectivityAlert;
  std::optional<ProbeOverloadRef> ProbeOverload;  // within the last 15 minutes
  agentstatus::Resources Resources;
  Time CreatedAt;

  bool operator==(const AgentStatusRow&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = AgentStatusRow;
    return base::json::Fields(
        Field("id", &T::ID), Field("display_name", &T::DisplayName),
        Field("hostname", &T::Hostname), Field("platform", &T::Platform),
        Field("agent_version", &T::AgentVersion), Field("status", &T::Status),
        Field("presence", &T::Presence), Field("policy_source", &T::PolicySource),
        Field("status_since", &T::StatusSince), Field("last_seen_at", &T::LastSeenAt),
        Field("first_connected_at", &T::FirstConnectedAt),
        Field("last_disconnect_kind", &T::LastDisconnectKind),
        Field("connectivity_alerts_muted", &T::ConnectivityAlertsMuted),
        Field("groups", &T::Groups), Field("firing_faults", &T::FiringFaults),
        Field("active_issues", &T::ActiveIssues),
        Field("connectivity_alert", &T::ConnectivityAlert),
        Field("probe_overload", &T::ProbeOverload), Field("resources", &T::Resources),
        Field("created_at", &T::CreatedAt));
  }
};

struct SiteAgentStatuses {
  Time GeneratedAt;
  std::string SiteID;
  std::vector<AgentStatusRow> Agents;  // in creation order
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = SiteAgentStatuses;
    return base::json::Fields(Field("generated_at", &T::GeneratedAt),
                              Field("site_id", &T::SiteID), Field("agents", &T::Agents));
  }
};

class Service {
 public:
  // db and set are not owned and must outlive the service; metrics may be null (no resources
  // then); an empty clock means the wall clock.
  Service(store::DB* db, MetricsSource* metrics, const settings::Service* set,
          base::time::Clock clock = {})
      : db_(db), metrics_(metrics), set_(set), clock_(std::move(clock)) {}

  // The site's active agents; an unknown site gives none. Any failure, the metrics source's
  // included, is returned unwrapped and no rows.
  Result<agentstatus::SiteAgentStatuses> SiteAgentStatuses(const Context& ctx, std::string_view site_id);

 private:
  store::DB* db_;
  MetricsSource* metrics_;
  const settings::Service* set_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::agentstatus
