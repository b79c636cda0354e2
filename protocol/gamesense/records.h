// Game-performance records shipped from agent to server: runs, per-second buckets, frameless gaps
// and per-second host readings, with their parts. An absent optional means "not measured", which
// is never the same as 0, and must survive every encoding. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace quorvin::protocol::gamesense {

using base::time::Time;

// One game session, minted and updated by the agent.
struct Run {
  std::string ID;
  std::string Proc;
  std::string Title;
  std::string ProfileID;
  Time StartedAt;
  Time LastSeenAt;
  std::optional<Time> EndedAt;  // set once the session is known to be over
  std::string Source;
  std::vector<std::string> Caps;
  bool operator==(const Run&) const = default;
};

struct Frames {
  int64_t Presented = 0;
  std::optional<int64_t> Displayed;
  std::optional<int64_t> Dropped;
  std::optional<int64_t> App;
  std::optional<int64_t> Generated;
  bool operator==(const Frames&) const = default;
};

// Frame-time statistics of one second, in milliseconds.
struct FrameTimes {
  double Avg = 0;
  double P50 = 0;
  double P95 = 0;
  double P99 = 0;
  double Max = 0;
  double SD = 0;
  bool operator==(const FrameTimes&) const = default;
};

struct Histogram {
  std::string Layout;  // "log24_v1"
  std::vector<uint32_t> Counts;
  bool operator==(const Histogram&) const = default;
};

struct DispFT {
  double Avg = 0;
  double P95 = 0;
  bool operator==(const DispFT&) const = default;
};

struct Present {
  std::string Mode;
  std::optional<int64_t> Sync;  // 0 is a reading: synchronisation off
  std::optional<bool> Tearing;
  std::string API;
  bool Changed = false;
  bool operator==(const Present&) const = default;
};

// A present block with 0 and 0 is a measured smooth second.
struct Stutter {
  int64_t Count = 0;
  double ExcessMs = 0;
  bool operator==(const Stutter&) const = default;
};

struct ProcRes {
  std::optional<double> CPUPct;  // whole machine, 0 to 100
  std::optional<uint64_t> WSBytes;
  std::optional<uint64_t> PrivBytes;
  bool operator==(const ProcRes&) const = default;
};

struct CPUSplit {
  double BusyAvg = 0;
  double BusyP95 = 0;
  double WaitAvg = 0;
  double WaitP95 = 0;
  bool operator==(const CPUSplit&) const = default;
};

struct GPUSplit {
  double LatencyAvg = 0;
  double TimeAvg = 0;
  double TimeP95 = 0;
  double BusyAvg = 0;
  double BusyP95 = 0;
  double WaitAvg = 0;
  double InPresentAvg = 0;
  double RenderLatencyAvg = 0;
  bool operator==(const GPUSplit&) const = default;
};

struct Latency {
  double DisplayAvg = 0;
  double AnimErrAvg = 0;
  double AnimErrP95 = 0;
  bool operator==(const Latency&) const = default;
};

struct ProcVRAM {
  uint64_t Used = 0;
  std::optional<uint64_t> Budget;
  bool operator==(const ProcVRAM&) const = default;
};

// The per-second content shared by Bucket and the sensor's Sec line. Field names repeat type
// names, hence the qualified types.
struct Sample {
  gamesense::Frames Frames;
  FrameTimes FT;
  Histogram Hist;  // JSON key "ft_hist"
  std::optional<gamesense::DispFT> DispFT;
  std::optional<gamesense::Present> Present;
  std::optional<gamesense::Stutter> Stutter;
  std::optional<gamesense::ProcRes> ProcRes;
  std::optional<gamesense::CPUSplit> CPUSplit;
  std::optional<gamesense::GPUSplit> GPUSplit;
  std::optional<gamesense::Latency> Latency;
  std::optional<gamesense::ProcVRAM> ProcVRAM;
  std::vector<std::string> Quality;
  bool operator==(const Sample&) const = default;
};

// One second of one run. Its Sample is embedded: in JSON the sample's members follow run_id and ts
// in the same object.
struct Bucket : Sample {
  std::string RunID;
  Time TS;
  bool operator==(const Bucket&) const = default;
};

// A frameless stretch of a run. Reason is an open vocabulary ("background", "no_frames", ...):
// readers keep gaps whose reason they do not know.
struct Gap {
  std::string ID;
  std::string RunID;
  std::string Reason;
  Time StartedAt;
  Time EndedAt;
  bool operator==(const Gap&) const = default;
};

struct HostCPU {
  double TotalPct = 0;
  double BusiestPct = 0;
  bool operator==(const HostCPU&) const = default;
};

struct HostCPUClock {
  double CurrentMHz = 0;  // highest of any logical core
  double MaxMHz = 0;
  bool operator==(const HostCPUClock&) const = default;
};

struct HostMem {
  uint64_t Used = 0;
  uint64_t Total = 0;
  bool operator==(const HostMem&) const = default;
};

struct GPUTel {
  std::optional<double> UtilPct;
  std::optional<uint64_t> MemUsed;
  std::optional<uint64_t> MemSize;
  std::optional<double> CoreMHz;
  std::optional<double> MemMHz;
  bool operator==(const GPUTel&) const = default;
};

// Machine readings of one second, shared by HostSecond and the sensor's HostSec line.
struct HostSample {
  std::optional<HostCPU> CPU;
  std::optional<HostCPUClock> CPUClock;
  std::optional<HostMem> Mem;
  std::optional<GPUTel> GPU;
  std::vector<std::string> Quality;

  // Nothing read and no quality flag: such a second is neither recorded nor stored.
  bool Empty() const { return !CPU && !CPUClock && !Mem && !GPU && Quality.empty(); }
  bool operator==(const HostSample&) const = default;
};

// A host reading keyed by agent and second; the sample's members follow ts in JSON.
struct HostSecond : HostSample {
  Time TS;
  bool operator==(const HostSecond&) const = default;
};

}  // namespace quorvin::protocol::gamesense
