// HostMetricsCollector: the regular-tier collector of the agent's own machine (processor,
// memory, disks, load averages, uptime, network throughput), one per server, reading the system
// facts of sysinfo. Its only state is its own processor and network baselines, so collectors of
// several servers never re-base each other. Collect is called by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agent/internal/collector/collector.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "base/time/time.h"
#include "protocol/permission/permission.h"

namespace quorvin::agent::collector {

class HostMetricsCollector : public Collector {
 public:
  // The families to collect; sys defaults to the live machine. With cpu set the constructor takes
  // the first processor reading, with netio the first counter reading, so the first collection
  // already has a baseline.
  HostMetricsCollector(bool cpu, bool mem, bool disk, bool load, bool uptime, bool netio, bool temp,
                       std::shared_ptr<const sysinfo::System> sys = nullptr, base::time::Clock clock = {});
  // The collector the effective permissions allow, or null when they hold no host permission.
  static std::unique_ptr<HostMetricsCollector> ForPermissions(const protocol::permission::Set& effective,
                                                              std::shared_ptr<const sysinfo::System> sys = nullptr);

  std::string Name() const override { return "host"; }
  collector::Tier Tier() const override { return kTierRegular; }
  // Only metrics, never an error: a family whose reading fails adds nothing.
  base::Result<Result> Collect(const Context& ctx) override;

  const bool cpu, mem, disk, load, uptime, netio, temp;
  const bool coresOn;  // cpu or load: the processor count is reported too

 private:
  std::shared_ptr<const sysinfo::System> sys_;
  base::time::Clock clock_;
  std::optional<sysinfo::CPUStat> lastCPU_;
  uint64_t lastNetRx_ = 0, lastNetTx_ = 0;
  base::time::Time lastNetAt_;  // zero until the first counter reading
  bool primed_ = false;
};

// The disks worth reporting: writable mounts, one per (device, file-system type) with the
// shortest mount point, sorted by mount point.
std::vector<sysinfo::Mount> selectDiskMounts(const std::vector<sysinfo::Mount>& parts);

// No temperature metric kind exists on this platform, so temperature reading is unsupported.
inline bool TemperatureSupported() { return false; }

}  // namespace quorvin::agent::collector
