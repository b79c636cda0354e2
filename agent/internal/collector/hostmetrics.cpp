/*
 * Gathers figures about the local machine from a sysinfo::System, one family per enabled flag, and
 * emits each as a local-layer metric. All metrics of one Collect share one timestamp. Processor
 * busy percentages and network byte rates are differences from the previous reading held in this
 * object. The constructor therefore primes those baselines, and each Collect replaces them.
 * ForPermissions maps permission names to flags. selectDiskMounts narrows the mount list before
 * disk usage is read.
 */
#include "agent/internal/collector/hostmetrics.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/collector/names.h"

namespace quorvin::agent::collector {

// Processor count goes with both the cpu and load families, hence coresOn. A null sys falls back
// to a default-constructed System.
HostMetricsCollector::HostMetricsCollector(bool cpu_, bool mem_, bool disk_, bool load_, bool uptime_,
                                           bool netio_, bool temp_, std::shared_ptr<const sysinfo::System> sys,
                                           base::time::Clock clock)
    : cpu(cpu_), mem(mem_), disk(disk_), load(load_), uptime(uptime_), netio(netio_), temp(temp_),
      coresOn(cpu_ || load_),
      sys_(sys ? std::move(sys) : std::make_shared<const sysinfo::System>()),
      clock_(std::move(clock)) {
  if (cpu) {
    // If this read fails, lastCPU_ stays empty and the first Collect only records a baseline.
    if (auto st = sys_->CPU()) lastCPU_ = std::move(*st);
  }
  if (netio) {
    if (auto n = sys_->Network()) {
      lastNetRx_ = n->RxBytes;
      lastNetTx_ = n->TxBytes;
      // lastNetAt_ turns non-zero only when this read succeeds; Collect relies on that to tell
      // whether a network baseline exists.
      lastNetAt_ = base::time::NowFrom(clock_);
    }
  }
}

std::unique_ptr<HostMetricsCollector> HostMetricsCollector::ForPermissions(
    const protocol::permission::Set& eff, std::shared_ptr<const sysinfo::System> sys) {
  const bool c = eff.Has("host.cpu.read"), m = eff.Has("host.memory.read"), d = eff.Has("host.disk.read"),
             l = eff.Has("host.load.read"), u = eff.Has("host.uptime.read"), n = eff.Has("host.network.io.read"),
             t = eff.Has("host.temperature.read");
  // Null only when none of the seven host permissions is held. Temperature alone still yields a
  // collector, one that emits nothing.
  if (!(c || m || d || l || u || n || t)) return nullptr;
  return std::make_unique<HostMetricsCollector>(c, m, d, l, u, n, t, std::move(sys));
}

// index maps (device, type) to a position in kept, so a later mount with a shorter point can
// replace the earlier entry in place. For example, /dev/sda2 ext4 at /srv/data and then at / keeps
// only /.
std::vector<sysinfo::Mount> selectDiskMounts(const std::vector<sysinfo::Mount>& parts) {
  std::vector<sysinfo::Mount> kept;
  std::map<std::pair<std::string, std::string>, size_t> index;  // (device, type) -> kept slot
  for (const sysinfo::Mount& p : parts) {
    // Only an option exactly equal to "ro" skips the mount; "errors=remount-ro" does not match.
    if (std::ranges::find(p.Options, "ro") != p.Options.end()) continue;  // read-only media
    auto [it, fresh] = index.try_emplace({p.Device, p.FSType}, kept.size());
    if (fresh) {
      kept.push_back(p);
    } else if (p.MountPoint.size() < kept[it->second].MountPoint.size()) {
      kept[it->second] = p;
    }
  }
  // Sorting by mount point makes the output order independent of the input order.
  std::ranges::sort(kept, {}, &sysinfo::Mount::MountPoint);
  return kept;
}

base::Result<Result> HostMetricsCollector::Collect(const Context& ctx) {
  // Taken once before any reading, so every metric of this call carries the same time.
  const base::time::Time ts = base::time::NowFrom(clock_).UTC().StripMonotonic();
  Result out;
  auto emit = [&](const char* kind, std::string target, double value, const char* unit) {
    telemetry::Metric m;
    m.TS = ts;
    m.Kind = kind;
    m.Target = std::move(target);
    m.Layer = kLayerLocal;
    m.Value = value;
    m.Unit = unit;
    out.Metrics.push_back(std::move(m));
  };

  if (coresOn) {
    // A failed read or a zero count emits nothing.
    if (auto n = sys_->CPUCount(); n && *n > 0) emit(kHostCPUCores, "host", *n, kUnitCount);
  }

  if (cpu) {
    // Busy figures cover the time since this collector's own previous reading; the first
    // reading without one only becomes the baseline.
    if (auto st = sys_->CPU()) {
      if (lastCPU_) {
        emit(kHostCPUPct, "host", sysinfo::BusyPercent(lastCPU_->All, st->All), kUnitPct);
        // Per-core figures pair cores by index, so they are computed only when the counts match.
        // The total figure above is emitted either way.
        if (lastCPU_->PerCPU.size() == st->PerCPU.size()) {  // else processors came or went
          for (size_t i = 0; i < st->PerCPU.size(); i++)
            emit(kHostCPUCorePct, fmt::format("core{}", i), sysinfo::BusyPercent(lastCPU_->PerCPU[i], st->PerCPU[i]),
                 kUnitPct);
        }
      }
      // The baseline moves to this reading even on a call that emitted nothing, so the next figure
      // covers only the time since now.
      lastCPU_ = std::move(*st);
    }
  }

  if (mem) {
    if (auto m = sys_->Memory()) {
      emit(kHostMemPct, "host", m->UsedPercent(), kUnitPct);
      emit(kHostMemTotal, "host", static_cast<double>(m->Total), kUnitBytes);
      emit(kHostMemUsed, "host", static_cast<double>(m->Used()), kUnitBytes);
      // The free figure is the Available field, not the raw free memory.
      emit(kHostMemFree, "host", static_cast<double>(m->Available), kUnitBytes);
    }
  }

  if (disk) {
    if (auto parts = sys_->Mounts()) {
      for (const sysinfo::Mount& p : selectDiskMounts(*parts)) {
        auto u = sys_->Usage(p.MountPoint);
        // A mount whose usage read fails or reports zero size is skipped entirely.
        if (!u || u->Total == 0) continue;
        emit(kHostDiskPct, p.MountPoint, u->UsedPercent(), kUnitPct);
        emit(kHostDiskTotal, p.MountPoint, static_cast<double>(u->Total), kUnitBytes);
        emit(kHostDiskUsed, p.MountPoint, static_cast<double>(u->Used), kUnitBytes);
        emit(kHostDiskFree, p.MountPoint, static_cast<double>(u->Free), kUnitBytes);
      }
    }
  }

  if (load) {
    if (auto l = sys_->Load()) {
      emit(kHostLoad1m, "host", l->One, kUnitLoad);
      emit(kHostLoad5m, "host", l->Five, kUnitLoad);
      emit(kHostLoad15m, "host", l->Fifteen, kUnitLoad);
    }
  }

  // Uptime is the only family skipped once the context is done.
  if (uptime && !ctx.Done()) {
    // Fractional seconds are dropped: 1234.99 becomes 1234.
    if (auto up = sys_->Uptime()) emit(kHostUptimeS, "host", std::floor(*up), kUnitSeconds);
  }

  if (netio) {
    if (auto n = sys_->Network()) {
      const base::time::Time now = base::time::NowFrom(clock_);
      // A baseline exists after any successful Collect (primed_), or when the constructor's read
      // succeeded (non-zero lastNetAt_).
      if (primed_ || !lastNetAt_.IsZero()) {
        const double elapsed = now.Sub(lastNetAt_).Seconds();
        // With zero or negative elapsed time no rate is emitted, though the baseline below still
        // moves on.
        if (elapsed > 0) {
          // A counter below its previous value was reset or wrapped: no rate to tell.
          auto rate = [&](uint64_t cur, uint64_t prev) {
            // For example, rx falling from 5,000,000 to 1000 gives 0, while tx rising from 1000 to
            // 3000 over 1 s gives 2000.
            return cur < prev ? 0.0 : static_cast<double>(cur - prev) / elapsed;
          };
          emit(kHostNetRxBps, "host", rate(n->RxBytes, lastNetRx_), kUnitBps);
          emit(kHostNetTxBps, "host", rate(n->TxBytes, lastNetTx_), kUnitBps);
        }
      }
      // Reached only on a successful read, so a failed read keeps the old counters and time. The
      // next rate then spans the whole gap: 2500 to 4000 over 2 s gives 750.
      lastNetRx_ = n->RxBytes;
      lastNetTx_ = n->TxBytes;
      lastNetAt_ = now;
      primed_ = true;
    }
  }
  // temp: no temperature metric kind exists here, so the family adds nothing.
  return out;
}

}  // namespace quorvin::agent::collector
