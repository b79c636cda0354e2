// The keys of table app_settings: the bounded integer settings with their defaults, the seven
// diagnostics keys whose change raises diag_policy_serial, and the free-text keys. Constant
// tables and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorvin::servercore::settings {

inline constexpr char kIncidentSnapshotDeadlineMs[] = "incident_snapshot_deadline_ms";
inline constexpr char kIncidentSnapshotMaxBytes[] = "incident_snapshot_max_bytes";
inline constexpr char kDiagEnabled[] = "diag_enabled";
inline constexpr char kDiagTotalTimeoutMs[] = "diag_total_timeout_ms";
inline constexpr char kDiagMaxHops[] = "diag_max_hops";
inline constexpr char kDiagAttemptsPerHop[] = "diag_attempts_per_hop";
inline constexpr char kDiagConsecutiveFailures[] = "diag_consecutive_failures";
inline constexpr char kDiagCooldownSec[] = "diag_cooldown_sec";
inline constexpr char kDiagPerHopTimeoutMs[] = "diag_per_hop_timeout_ms";
inline constexpr char kEvidenceRetentionDays[] = "evidence_retention_days";
inline constexpr char kFluctuationRetentionDays[] = "fluctuation_retention_days";
inline constexpr char kAgentConnectivityEnabled[] = "agent_connectivity_enabled";
inline constexpr char kAgentConnectivityGraceSeconds[] = "agent_connectivity_grace_seconds";
inline constexpr char kAgentConnectivityRecoverSeconds[] = "agent_connectivity_recover_seconds";
inline constexpr char kAgentStatusStaleSeconds[] = "agent_status_stale_seconds";
inline constexpr char kIncidentStormThreshold[] = "incident_storm_threshold";
inline constexpr char kIncidentStormWindowSeconds[] = "incident_storm_window_seconds";
inline constexpr char kDeviceRetentionDays[] = "device_retention_days";
inline constexpr char kDeviceRandomMacRetentionDays[] = "device_random_mac_retention_days";
inline constexpr char kGameBucketRetentionDays[] = "game_bucket_retention_days";
inline constexpr char kGameRunRetentionDays[] = "game_run_retention_days";
inline constexpr char kUpdateNoticeDisabled[] = "update_notice_disabled";

// Free-text keys.
inline constexpr char kDiagPolicySerial[] = "diag_policy_serial";
inline constexpr char kConsoleBaseURL[] = "console_base_url";
inline constexpr char kListenAddr[] = "listen_addr";
inline constexpr char kOnboardingState[] = "onboarding_state";
inline constexpr char kDashboardLayout[] = "dashboard_layout";
inline constexpr char kUpdateDismissedVersion[] = "update_dismissed_version";

// Both bounds are inclusive.
struct IntBounds {
  int64_t Default = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  bool operator==(const IntBounds&) const = default;
};

struct IntSetting {
  std::string_view Key;
  IntBounds Bounds;
  bool Diag = false;  // part of the diagnostics policy pushed to agents
};

// Every integer setting, in a fixed order.
std::span<const IntSetting> IntSettings();

// The bounds of an integer setting; absent for any other key.
std::optional<IntBounds> BoundsOf(std::string_view key);

// True for the seven keys of the diagnostics policy.
bool IsDiagKey(std::string_view key);

}  // namespace quorvin::servercore::settings
