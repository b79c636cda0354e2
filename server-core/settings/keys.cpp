/*
 * Holds the fixed table of bounded integer settings, each with its default, inclusive minimum and
 * maximum, and a flag for the diagnostics policy. A linear lookup by key serves both the bounds
 * query and the diagnostics-key test, so both answer only for keys listed in the table.
 */
#include "server-core/settings/keys.h"

#include <array>

namespace quorvin::servercore::settings {
namespace {

// Each entry's bounds read as default, min, max; the third field marks a diagnostics key, and
// exactly the seven diag_ entries set it.
constexpr std::array kIntSettings = {
    IntSetting{kIncidentSnapshotDeadlineMs, {10000, 1000, 60000}},
    IntSetting{kIncidentSnapshotMaxBytes, {262144, 65536, 1048576}},
    IntSetting{kDiagEnabled, {1, 0, 1}, true},
    IntSetting{kDiagTotalTimeoutMs, {300000, 5000, 600000}, true},
    IntSetting{kDiagMaxHops, {30, 1, 64}, true},
    IntSetting{kDiagAttemptsPerHop, {3, 1, 5}, true},
    IntSetting{kDiagConsecutiveFailures, {3, 1, 20}, true},
    IntSetting{kDiagCooldownSec, {900, 60, 86400}, true},
    IntSetting{kDiagPerHopTimeoutMs, {0, 0, 10000}, true},
    IntSetting{kEvidenceRetentionDays, {30, 1, 365}},
    IntSetting{kFluctuationRetentionDays, {30, 1, 365}},
    IntSetting{kAgentConnectivityEnabled, {1, 0, 1}},
    IntSetting{kAgentConnectivityGraceSeconds, {60, 15, 3600}},
    IntSetting{kAgentConnectivityRecoverSeconds, {30, 5, 600}},
    IntSetting{kAgentStatusStaleSeconds, {120, 30, 3600}},
    IntSetting{kIncidentStormThreshold, {3, 0, 50}},
    IntSetting{kIncidentStormWindowSeconds, {300, 30, 3600}},
    IntSetting{kDeviceRetentionDays, {7, 0, 365}},
    IntSetting{kDeviceRandomMacRetentionDays, {1, 0, 365}},
    IntSetting{kGameBucketRetentionDays, {7, 0, 365}},
    IntSetting{kGameRunRetentionDays, {90, 0, 3650}},
    IntSetting{kUpdateNoticeDisabled, {0, 0, 1}},
};

// Returns the first entry whose key matches, or null for a free-text or unknown key.
const IntSetting* Find(std::string_view key) {
  for (const IntSetting& s : kIntSettings)
    if (s.Key == key) return &s;
  return nullptr;
}

}  // namespace

std::span<const IntSetting> IntSettings() { return kIntSettings; }

std::optional<IntBounds> BoundsOf(std::string_view key) {
  if (const IntSetting* s = Find(key)) return s->Bounds;
  return std::nullopt;
}

// Is false for any key missing from the table, including the free-text keys.
bool IsDiagKey(std::string_view key) {
  const IntSetting* s = Find(key);
  return s != nullptr && s->Diag;
}

}  // namespace quorvin::servercore::settings
