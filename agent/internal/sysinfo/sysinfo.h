// System facts from /proc and /sys: processor times, memory, mounts and their usage, load,
// uptime, network byte counters, processes and the TCP/UDP socket tables.
// A System reads everything under its root ("/" on a live machine, a fixture tree in tests) and
// keeps no state: callers hold their own previous readings (CPU baselines, counters). Every
// method is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/net/net.h"

namespace quorvin::agent::sysinfo {

using base::Error;
using base::Result;

// Clock ticks spent by one processor (or all together) since boot, from a /proc/stat line.
struct CPUTimes {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, IOWait = 0, IRQ = 0, SoftIRQ = 0, Steal = 0;
  uint64_t Total() const { return User + Nice + System + Idle + IOWait + IRQ + SoftIRQ + Steal; }
  uint64_t IdleAll() const { return Idle + IOWait; }
};

struct CPUStat {
  CPUTimes All;
  std::vector<CPUTimes> PerCPU;  // in cpuN order
};

// Busy percentage (0..100) over the interval between two readings; 0 when no time passed or
// the counters went backwards.
double BusyPercent(const CPUTimes& prev, const CPUTimes& cur);

struct MemInfo {
  uint64_t Total = 0;      // bytes
  uint64_t Available = 0;  // bytes the system can hand out without swapping
  uint64_t Free = 0;       // bytes not used at all (below Available on a busy machine)
  // Memory load in percent: (Total - Available) / Total.
  double UsedPercent() const;
  uint64_t Used() const { return Total > Available ? Total - Available : 0; }
};

// A mounted file system backed by a device (nodev types such as proc or tmpfs are left out).
struct Mount {
  std::string Device;
  std::string MountPoint;
  std::string FSType;
  std::vector<std::string> Options;  // per-mount options, e.g. "ro", "noatime"
};

struct DiskUsage {
  uint64_t Total = 0, Used = 0, Free = 0;  // bytes; Free is what unprivileged users may use
  double UsedPercent() const;              // Used / (Used + Free)
};

struct LoadAvg {
  double One = 0, Five = 0, Fifteen = 0;
};

struct NetCounters {
  uint64_t RxBytes = 0, TxBytes = 0;
};

// One process. Values that could not be read (another user's io file, say) are absent.
struct Process {
  int32_t PID = 0;
  std::string Name;   // comm
  std::string State;  // running, sleeping, disk-sleep, stopped, zombie, idle, dead; empty if unknown
  std::optional<std::string> User;          // owner's name, or the numeric uid without one
  std::optional<double> CPUSeconds;         // user + system time
  std::optional<double> StartUnix;          // start time, seconds since the epoch
  std::optional<uint64_t> RSSBytes, VirtBytes;
  std::optional<uint64_t> ReadBytes, WriteBytes;  // storage I/O
};

enum class Proto { TCP, UDP };

struct Socket {
  Proto Protocol = Proto::TCP;
  base::net::Addr LocalAddr, RemoteAddr;
  uint16_t LocalPort = 0, RemotePort = 0;
  std::string State;  // TCP state name (LISTEN, ESTABLISHED, ...); empty for UDP
  int32_t PID = 0;    // owning process; 0 when none was found
  uint64_t Inode = 0;
};

class System {
 public:
  // root is prefixed to every path read ("/proc/stat" -> root + "/proc/stat").
  explicit System(std::string root = "/");

  Result<int> CPUCount() const;  // logical processors online
  Result<CPUStat> CPU() const;
  Result<MemInfo> Memory() const;
  Result<std::vector<Mount>> Mounts() const;  // in mountinfo order
  Result<DiskUsage> Usage(const std::string& mount_point) const;
  Result<LoadAvg> Load() const;
  Result<double> Uptime() const;  // seconds
  // Summed over interfaces backed by a device (every one but lo when none is), so bridges and
  // veth pairs do not count the same traffic twice.
  Result<NetCounters> Network() const;
  // Every process; one that vanishes while being read is left out.
  Result<std::vector<Process>> Processes() const;
  // TCP and UDP over IPv4 and IPv6, in that order; owners found through /proc/PID/fd.
  Result<std::vector<Socket>> Sockets() const;

 private:
  std::string path(std::string_view rel) const;
  std::string root_;
};

// Reads a whole file; a missing file is an error naming the path.
Result<std::string> ReadFile(const std::string& path);

}  // namespace quorvin::agent::sysinfo
