// Game-performance records shipped from agent to server: runs, per-second buckets, frameless gaps
// and per-second host readings, with their parts. An absent optional means "not measured", which
// is never the same as 0, and must survive every encoding. Each record describes its JSON form
// once (JsonFields); the keys and marks are the wire's. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"

namespace quorvin::protocol::gamesense {

using base::time::Time;
namespace json = base::json;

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

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Run;
    return json::Fields(
        Field("id", &T::ID),
        Field("proc", &T::Proc),
        Field("title", &T::Title, json::kOmitEmpty),
        Field("profile_id", &T::ProfileID, json::kOmitEmpty),
        Field("started_at", &T::StartedAt),
        Field("last_seen_at", &T::LastSeenAt),
        Field("ended_at", &T::EndedAt, json::kOmitEmpty),
        Field("source", &T::Source, json::kOmitEmpty),
        Field("caps", &T::Caps, json::kOmitEmpty));
  }
};

struct Frames {
  int64_t Presented = 0;
  std::optional<int64_t> Displayed;
  std::optional<int64_t> Dropped;
  std::optional<int64_t> App;
  std::optional<int64_t> Generated;
  bool operator==(const Frames&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Frames;
    return json::Fields(
        Field("presented", &T::Presented),
        Field("displayed", &T::Displayed, json::kOmitEmpty),
        Field("dropped", &T::Dropped, json::kOmitEmpty),
        Field("app", &T::App, json::kOmitEmpty),
        Field("generated", &T::Generated, json::kOmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    using json::Field;
    using T = FrameTimes;
    return json::Fields(
        Field("avg", &T::Avg),
        Field("p50", &T::P50),
        Field("p95", &T::P95),
        Field("p99", &T::P99),
        Field("max", &T::Max),
        Field("sd", &T::SD));
  }
};

struct Histogram {
  std::string Layout;  // "log24_v1"
  std::optional<std::vector<uint32_t>> Counts;  // 24 for "log24_v1"; absent is written null
  bool operator==(const Histogram&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Histogram;
    return json::Fields(
        Field("layout", &T::Layout),
        Field("counts", &T::Counts));
  }
};

struct DispFT {
  double Avg = 0;
  double P95 = 0;
  bool operator==(const DispFT&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = DispFT;
    return json::Fields(
        Field("avg", &T::Avg),
        Field("p95", &T::P95));
  }
};

struct Present {
  std::string Mode;
  std::optional<int64_t> Sync;  // 0 is a reading: synchronisation off
  std::optional<bool> Tearing;
  std::string API;
  bool Changed = false;
  bool operator==(const Present&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Present;
    return json::Fields(
        Field("mode", &T::Mode, json::kOmitEmpty),
        Field("sync", &T::Sync, json::kOmitEmpty),
        Field("tearing", &T::Tearing, json::kOmitEmpty),
        Field("api", &T::API, json::kOmitEmpty),
        Field("changed", &T::Changed, json::kOmitEmpty));
  }
};

// A present block with 0 and 0 is a measured smooth second.
struct Stutter {
  int64_t Count = 0;
  double ExcessMs = 0;
  bool operator==(const Stutter&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Stutter;
    return json::Fields(
        Field("count", &T::Count),
        Field("excess_ms", &T::ExcessMs));
  }
};

struct ProcRes {
  std::optional<double> CPUPct;  // whole machine, 0 to 100
  std::optional<uint64_t> WSBytes;
  std::optional<uint64_t> PrivBytes;
  bool operator==(const ProcRes&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = ProcRes;
    return json::Fields(
        Field("cpu_pct", &T::CPUPct, json::kOmitEmpty),
        Field("ws_bytes", &T::WSBytes, json::kOmitEmpty),
        Field("priv_bytes", &T::PrivBytes, json::kOmitEmpty));
  }
};

struct CPUSplit {
  double BusyAvg = 0;
  double BusyP95 = 0;
  double WaitAvg = 0;
  double WaitP95 = 0;
  bool operator==(const CPUSplit&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = CPUSplit;
    return json::Fields(
        Field("busy_avg", &T::BusyAvg),
        Field("busy_p95", &T::BusyP95),
        Field("wait_avg", &T::WaitAvg),
        Field("wait_p95", &T::WaitP95));
  }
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

  static constexpr auto JsonFields() {
    using json::Field;
    using T = GPUSplit;
    return json::Fields(
        Field("latency_avg", &T::LatencyAvg),
        Field("time_avg", &T::TimeAvg),
        Field("time_p95", &T::TimeP95),
        Field("busy_avg", &T::BusyAvg),
        Field("busy_p95", &T::BusyP95),
        Field("wait_avg", &T::WaitAvg),
        Field("in_present_avg", &T::InPresentAvg),
        Field("render_latency_avg", &T::RenderLatencyAvg));
  }
};

struct Latency {
  double DisplayAvg = 0;
  double AnimErrAvg = 0;
  double AnimErrP95 = 0;
  bool operator==(const Latency&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Latency;
    return json::Fields(
        Field("display_avg", &T::DisplayAvg),
        Field("anim_err_avg", &T::AnimErrAvg),
        Field("anim_err_p95", &T::AnimErrP95));
  }
};

struct ProcVRAM {
  uint64_t Used = 0;
  std::optional<uint64_t> Budget;
  bool operator==(const ProcVRAM&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = ProcVRAM;
    return json::Fields(
        Field("used", &T::Used),
        Field("budget", &T::Budget, json::kOmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Sample;
    return json::Fields(
        Field("frames", &T::Frames),
        Field("ft", &T::FT),
        Field("ft_hist", &T::Hist),
        Field("disp_ft", &T::DispFT, json::kOmitEmpty),
        Field("present", &T::Present, json::kOmitEmpty),
        Field("stutter", &T::Stutter, json::kOmitEmpty),
        Field("proc_res", &T::ProcRes, json::kOmitEmpty),
        Field("cpu_split", &T::CPUSplit, json::kOmitEmpty),
        Field("gpu_split", &T::GPUSplit, json::kOmitEmpty),
        Field("lat", &T::Latency, json::kOmitEmpty),
        Field("proc_vram", &T::ProcVRAM, json::kOmitEmpty),
        Field("quality", &T::Quality, json::kOmitEmpty));
  }
};

// One second of one run. In JSON the sample's members follow run_id and ts in the same object.
struct Bucket {
  std::string RunID;
  Time TS;
  gamesense::Sample Sample;
  bool operator==(const Bucket&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Bucket;
    return json::Fields(
        Field("run_id", &T::RunID),
        Field("ts", &T::TS),
        json::Embed(&T::Sample));
  }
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

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Gap;
    return json::Fields(
        Field("id", &T::ID),
        Field("run_id", &T::RunID),
        Field("reason", &T::Reason),
        Field("started_at", &T::StartedAt),
        Field("ended_at", &T::EndedAt));
  }
};

struct HostCPU {
  double TotalPct = 0;
  double BusiestPct = 0;
  bool operator==(const HostCPU&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = HostCPU;
    return json::Fields(
        Field("total_pct", &T::TotalPct),
        Field("busiest_pct", &T::BusiestPct));
  }
};

struct HostCPUClock {
  double CurrentMHz = 0;  // highest of any logical core
  double MaxMHz = 0;
  bool operator==(const HostCPUClock&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = HostCPUClock;
    return json::Fields(
        Field("current_mhz", &T::CurrentMHz),
        Field("max_mhz", &T::MaxMHz));
  }
};

struct HostMem {
  uint64_t Used = 0;
  uint64_t Total = 0;
  bool operator==(const HostMem&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = HostMem;
    return json::Fields(
        Field("used", &T::Used),
        Field("total", &T::Total));
  }
};

struct GPUTel {
  std::optional<double> UtilPct;
  std::optional<uint64_t> MemUsed;
  std::optional<uint64_t> MemSize;
  std::optional<double> CoreMHz;
  std::optional<double> MemMHz;
  bool operator==(const GPUTel&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = GPUTel;
    return json::Fields(
        Field("util_pct", &T::UtilPct, json::kOmitEmpty),
        Field("mem_used", &T::MemUsed, json::kOmitEmpty),
        Field("mem_size", &T::MemSize, json::kOmitEmpty),
        Field("core_mhz", &T::CoreMHz, json::kOmitEmpty),
        Field("mem_mhz", &T::MemMHz, json::kOmitEmpty));
  }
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

  static constexpr auto JsonFields() {
    using json::Field;
    using T = HostSample;
    return json::Fields(
        Field("cpu", &T::CPU, json::kOmitEmpty),
        Field("cpu_clock", &T::CPUClock, json::kOmitEmpty),
        Field("mem", &T::Mem, json::kOmitEmpty),
        Field("gpu", &T::GPU, json::kOmitEmpty),
        Field("quality", &T::Quality, json::kOmitEmpty));
  }
};

// A host reading keyed by agent and second; the sample's members follow ts in JSON.
struct HostSecond {
  Time TS;
  gamesense::HostSample HostSample;
  bool operator==(const HostSecond&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = HostSecond;
    return json::Fields(
        Field("ts", &T::TS),
        json::Embed(&T::HostSample));
  }
};

}  // namespace quorvin::protocol::gamesense
