// The host-resource detector's rules: the thresholds of a host monitor, and the rounds that one
// telemetry packet's machine-level metrics (CPU, memory, load, throughput, disk usage per mount)
// make for each host monitor of the agent. The detector's steps are in host_internal.h; its
// entry point is Service::EvaluateHostTx (signals.h). Plain values and pure functions; safe from
// any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "protocol/telemetry/records.h"

namespace quorvin::servercore::fault {

// The thresholds of one host monitor. A duration is the time above the threshold that confirms
// a fault; it becomes a count of rounds of the monitor's interval.
struct HostSettings {
  bool CPUEnabled = true;
  double CPUPct = 90;
  int64_t CPUDurationS = 300;
  bool MemEnabled = true;
  double MemPct = 90;
  int64_t MemDurationS = 300;
  bool LoadEnabled = true;
  double LoadPerCore = 2;  // one-minute load divided by the core count
  int64_t LoadDurationS = 300;
  bool NetEnabled = false;
  double NetRxMbps = 0;  // 0: receiving is not watched
  double NetTxMbps = 0;  // 0: sending is not watched
  int64_t NetDurationS = 300;
  bool DiskEnabled = true;
  double DiskPct = 90;  // every mount
  int64_t Revision = 1;  // moves on every stored change; detectors reset their streaks then

  bool operator==(const HostSettings&) const = default;
};

HostSettings DefaultHostSettings();

// One host monitor of the agent as ingest hands it in.
struct HostTargetMeta {
  std::string ID;
  std::string GroupID;
  std::string Name;
  int64_t ConfigSerial = 0;
  HostSettings Set;
  int64_t IntervalSeconds = 0;  // of host metrics; 30 from ingest
  double Cores = 0;             // the agent's last known core count, 0 when none
};

// Where a round's value stands against its thresholds.
enum class HostZone { Breach, Hold, Clear };

// One host-resource round of one host monitor, detector key and Unix second.
struct HostRound {
  std::string TargetID;
  std::string TargetName;
  std::string DetectorKey;  // family, or family "|" subject
  std::string Subject;      // "rx"/"tx" for throughput, the mount for disks, else empty
  std::string MetricKind;
  int64_t TS = 0;
  double Value = 0;
  double Threshold = 0;     // at or above: breach
  double RecoverBelow = 0;  // below: clear; in between: hold
  std::string ReasonDetail;  // load only
  int64_t FailRounds = 0;
  int64_t RecoverRounds = 0;
  std::string GroupID;
  int64_t ConfigSerial = 0;
  int64_t Revision = 0;
  int64_t IntervalSec = 0;

  // 3 x the interval (30 s when not positive) + 60 s.
  base::time::Duration maxRoundGap() const;
  HostZone zone() const;

  bool operator==(const HostRound&) const = default;
};

// The mounts one packet reported for one host monitor that watches disks.
struct HostMountView {
  std::set<std::string> Present;
  bool operator==(const HostMountView&) const = default;
};

struct HostRounds {
  // Sorted by monitor, detector key, then time.
  std::vector<HostRound> Rounds;
  // Only for monitors that watch disks, and only when the packet carried disk metrics.
  std::map<std::string, HostMountView> Mounts;
};

// The rounds of one packet's machine-level metrics (those without a monitor ID) for each meta.
// Non-finite values are ignored; load needs a core count (the packet's last at or before the
// second, else the meta's); throughput is judged only against a positive threshold.
HostRounds BuildHostRounds(std::span<const protocol::telemetry::Metric> metrics,
                           const std::vector<HostTargetMeta>& metas);
inline HostRounds BuildHostRounds(const std::vector<protocol::telemetry::Metric>& metrics,
                                  const std::vector<HostTargetMeta>& metas) {
  return BuildHostRounds(std::span<const protocol::telemetry::Metric>(metrics), metas);
}

// max(threshold - 5, 0.9 x threshold): where CPU, memory and disk usage count as clear again.
double hostRecoverPct(double threshold);
// Rounds of interval_s (30 when not positive) that cover duration_s, at least 1.
int64_t hostFailRounds(int64_t duration_s, int64_t interval_s);
// Bytes per second as Mbit/s.
double bpsToMbps(double bps);

}  // namespace quorvin::servercore::fault
