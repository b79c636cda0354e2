/*
 * Turns one telemetry packet's machine metrics into per-second HostRounds for every host monitor
 * meta, and holds the level rules those rounds carry: zone, recovery level, fail-round count and
 * round-gap limit. BuildHostRounds first folds the packet into one reading per Unix second plus a
 * list of core-count samples. It then walks those seconds once per meta and emits a round for each
 * enabled check that has a value. The rounds are sorted so each monitor and detector key forms one
 * time-ordered run, and Mounts records, for each disk-watching monitor, which mounts a
 * disk-carrying packet reported.
 */
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "server-core/fault/host.h"
#include "server-core/fault/vocab.h"

namespace quorvin::servercore::fault {

namespace {

// Interval in seconds used wherever a round or meta reports zero or a negative interval.
constexpr int64_t kDefaultHostInterval = 30;
constexpr int64_t kHostRecoverRounds = 3;
// Disk rounds use these fixed counts instead of a duration, so a disk confirms after two breaching
// rounds and ends after two clear ones.
constexpr int64_t kDiskFailRounds = 2;
constexpr int64_t kDiskRecoverRounds = 2;

// What one Unix second of a packet reported about the machine.
struct reading {
  // Each field stays empty unless the packet had a finite value of that kind for the second; a
  // later value of the same kind and second overwrites an earlier one.
  std::optional<double> cpu, mem, load, netRx, netTx;
  std::map<std::string, double> disks;  // usage by mount
};

struct coreSample {
  int64_t ts = 0;
  double n = 0;
};

// The last core count reported at or before ts, else fallback.
double coresAt(const std::vector<coreSample>& samples, int64_t ts, double fallback) {
  // samples must be in ascending ts order, which BuildHostRounds ensures by sorting; e.g. samples
  // {100: 2, 200: 4} give 2 at ts 150, 4 at ts 250 and the fallback at ts 50.
  double n = fallback;
  for (const coreSample& s : samples) {
    if (s.ts > ts) break;
    n = s.n;
  }
  return n;
}

}  // namespace

HostSettings DefaultHostSettings() { return HostSettings{}; }

base::time::Duration HostRound::maxRoundGap() const {
  int64_t interval = IntervalSec > 0 ? IntervalSec : kDefaultHostInterval;
  // With a 30 s interval the gap is 3 × 30 + 60 = 150 s; an interval of 0 falls back to 30 and
  // gives the same 150.
  return base::time::Second * (3 * interval + 60);
}

HostZone HostRound::zone() const {
  // Breach is tested first, so a value exactly at the threshold breaches; RecoverBelow is
  // exclusive, so with threshold 90 and level 85 a value of 85 holds and 84.9 clears.
  if (Value >= Threshold) return HostZone::Breach;
  if (Value < RecoverBelow) return HostZone::Clear;
  return HostZone::Hold;
}

// Takes the larger of five points below and 90% of the threshold: 90 gives max(85, 81) = 85, and
// 40 gives max(35, 36) = 36.
double hostRecoverPct(double threshold) { return std::max(threshold - 5, 0.9 * threshold); }

int64_t hostFailRounds(int64_t duration_s, int64_t interval_s) {
  int64_t interval = interval_s > 0 ? interval_s : kDefaultHostInterval;
  if (duration_s <= 0) return 1;
  // Rounds up so the breach lasts at least duration_s: 300 s at 30 s gives 10, 31 s gives 2, and a
  // duration of 0 or less gives 1.
  return std::max<int64_t>(1, (duration_s + interval - 1) / interval);
}

// Treats the input as bytes per second: 12,500,000 × 8 / 1,000,000 = 100.
double bpsToMbps(double bps) { return bps * 8 / 1'000'000; }

HostRounds BuildHostRounds(std::span<const protocol::telemetry::Metric> metrics,
                           const std::vector<HostTargetMeta>& metas) {
  HostRounds out;
  if (metas.empty()) return out;

  std::map<int64_t, reading> seconds;  // ascending
  std::vector<coreSample> cores;
  bool disks = false;
  for (const auto& m : metrics) {
    // Metrics tied to a monitor and non-finite values such as NaN never become machine readings.
    if (!m.MonitorID.empty() || !std::isfinite(m.Value)) continue;
    const int64_t ts = m.TS.UnixSec();
    const std::string& k = m.Kind;
    if (k == "host.cpu.cores") {
      // Core counts are kept apart as time-stamped samples; counts of 0 or less are dropped so
      // they never divide a load.
      if (m.Value > 0) cores.push_back({ts, m.Value});
      continue;
    }
    // Picks which optional of the second's reading receives the value; kinds not listed leave it
    // null and fall through to the disk check.
    std::optional<double> reading::*field = nullptr;
    if (k == "host.cpu.pct") field = &reading::cpu;
    else if (k == "host.mem.pct") field = &reading::mem;
    else if (k == "host.load.1m") field = &reading::load;
    else if (k == "host.net.rx_bps") field = &reading::netRx;
    else if (k == "host.net.tx_bps") field = &reading::netTx;
    if (field != nullptr) {
      seconds[ts].*field = m.Value;
    } else if (k == "host.disk.pct" && !m.Target.empty()) {
      seconds[ts].disks[m.Target] = m.Value;
      // Marks the packet as carrying disk data, which later gives every disk-watching meta a
      // Mounts entry even if its reported set stays empty.
      disks = true;
    }
  }
  // A packet holding only core counts or unknown kinds yields no rounds and no Mounts.
  if (seconds.empty()) return out;
  std::stable_sort(cores.begin(), cores.end(),
                   [](const coreSample& a, const coreSample& b) { return a.ts < b.ts; });

  for (const HostTargetMeta& meta : metas) {
    const HostSettings& set = meta.Set;
    // Creating the entry before any mount is inserted lets the vanished-mount step see a packet
    // that reported disks but none for a mount it tracks.
    if (disks && set.DiskEnabled) out.Mounts[meta.ID];
    auto emit = [&](int64_t ts, std::string key, std::string subject, const char* metric,
                    double value, double threshold, double recover_below, int64_t fail,
                    int64_t recover, std::string detail = {}) {
      out.Rounds.push_back(HostRound{.TargetID = meta.ID,
                                     .TargetName = meta.Name,
                                     .DetectorKey = std::move(key),
                                     .Subject = std::move(subject),
                                     .MetricKind = metric,
                                     .TS = ts,
                                     .Value = value,
                                     .Threshold = threshold,
                                     .RecoverBelow = recover_below,
                                     .ReasonDetail = std::move(detail),
                                     .FailRounds = fail,
                                     .RecoverRounds = recover,
                                     .GroupID = meta.GroupID,
                                     .ConfigSerial = meta.ConfigSerial,
                                     .Revision = set.Revision,
                                     .IntervalSec = meta.IntervalSeconds});
    };
    const int64_t interval = meta.IntervalSeconds;
    for (const auto& [ts, r] : seconds) {
      if (set.CPUEnabled && r.cpu)
        emit(ts, kDetectorHostCPU, "", "host.cpu.pct", *r.cpu, set.CPUPct,
             hostRecoverPct(set.CPUPct), hostFailRounds(set.CPUDurationS, interval),
             kHostRecoverRounds);
      if (set.MemEnabled && r.mem)
        emit(ts, kDetectorHostMem, "", "host.mem.pct", *r.mem, set.MemPct,
             hostRecoverPct(set.MemPct), hostFailRounds(set.MemDurationS, interval),
             kHostRecoverRounds);
      if (set.LoadEnabled && r.load) {
        // A core count reported at or before this second wins over the meta's; with neither above
        // zero no load round is emitted.
        double n = coresAt(cores, ts, meta.Cores);
        if (n > 0)
          emit(ts, kDetectorHostLoad, "", "host.load.per_core", *r.load / n, set.LoadPerCore,
               0.9 * set.LoadPerCore, hostFailRounds(set.LoadDurationS, interval),
               kHostRecoverRounds, fmt::format("load1={:.2f} cores={:.0f}", *r.load, n));
      }
      // A direction whose limit is 0 or less is not watched even when the net check is on.
      if (set.NetEnabled && r.netRx && set.NetRxMbps > 0)
        emit(ts, HostDetectorKeyOf(kDetectorHostNet, "rx"), "rx", "host.net.rx_mbps",
             bpsToMbps(*r.netRx), set.NetRxMbps, 0.9 * set.NetRxMbps,
             hostFailRounds(set.NetDurationS, interval), kHostRecoverRounds);
      if (set.NetEnabled && r.netTx && set.NetTxMbps > 0)
        emit(ts, HostDetectorKeyOf(kDetectorHostNet, "tx"), "tx", "host.net.tx_mbps",
             bpsToMbps(*r.netTx), set.NetTxMbps, 0.9 * set.NetTxMbps,
             hostFailRounds(set.NetDurationS, interval), kHostRecoverRounds);
      if (set.DiskEnabled) {
        for (const auto& [mount, pct] : r.disks) {
          out.Mounts[meta.ID].Present.insert(mount);
          emit(ts, HostDetectorKeyOf(kDetectorHostDisk, mount), mount, "host.disk.pct", pct,
               set.DiskPct, hostRecoverPct(set.DiskPct), kDiskFailRounds, kDiskRecoverRounds);
        }
      }
    }
  }
  // Groups each monitor's rounds by detector key and orders them by second, so every monitor and
  // key forms one contiguous time-ordered run.
  std::stable_sort(out.Rounds.begin(), out.Rounds.end(),
                   [](const HostRound& a, const HostRound& b) {
                     if (a.TargetID != b.TargetID) return a.TargetID < b.TargetID;
                     if (a.DetectorKey != b.DetectorKey) return a.DetectorKey < b.DetectorKey;
                     return a.TS < b.TS;
                   });
  return out;
}

}  // namespace quorvin::servercore::fault
