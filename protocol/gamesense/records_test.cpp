/*
 * Checks the JSON wire form of the game records and the sensor lines. The record tests build
 * values by hand and compare the exact encoded text through ExpectWire, with attention to which
 * members are left out and which are written as zero. The sensor-line test decodes each line of a
 * test-data file, first as an Envelope to learn its type and then as that type's struct. It then
 * requires the line to encode back to the identical bytes.
 */
#include "protocol/gamesense/records.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/testing.h"
#include "protocol/gamesense/sensor.h"

namespace quorvin::protocol::gamesense {
namespace {

using base::time::Time;

using base::json::testing::ExpectWire;

// Each optional part of the sample is filled here, so the expected text shows every member the
// encoder writes. Members held as nullopt are the only ones missing.
TEST(GameRecords, BucketFlattensItsSampleAndKeepsAbsentApartFromZero) {
  Bucket b;
  b.RunID = "run_1";
  b.TS = Time::Date(2024, 5, 1, 12, 0, 3, 0);
  Sample& s = b.Sample;
  // Displayed is nullopt, so "frames" below has no "displayed" member, while Dropped = 2 is
  // written.
  s.Frames = {.Presented = 144, .Displayed = std::nullopt, .Dropped = 2, .App = 72, .Generated = 72};
  s.FT = {6.94, 6.9, 8.1, 9.75, 12.5, 0.8};
  s.Hist.Layout = "log24_v1";
  // Layout and counts are taken as given. The 24-entry vector must match the 24 numbers in the
  // expected "counts" array, with 130, 12 and 2 at indexes 9 to 11.
  s.Hist.Counts = std::vector<uint32_t>(24, 0);
  (*s.Hist.Counts)[9] = 130;
  (*s.Hist.Counts)[10] = 12;
  (*s.Hist.Counts)[11] = 2;
  s.DispFT = DispFT{6.95, 8.2};
  s.Present = Present{.Mode = "hardware_flip", .Sync = 0, .Tearing = false, .API = "dx12",
                      .Changed = true};
  // Stutter is engaged with zeros, so "stutter" appears with "count":0 and "excess_ms":0 instead
  // of being dropped.
  s.Stutter = Stutter{0, 0};  // a measured smooth second
  // PrivBytes is nullopt, so "proc_res" carries only cpu_pct and ws_bytes.
  s.ProcRes = ProcRes{.CPUPct = 12.5, .WSBytes = 1073741824, .PrivBytes = std::nullopt};
  s.CPUSplit = CPUSplit{3.1, 4.2, 3.8, 5.5};
  s.GPUSplit = GPUSplit{0.5, 5.2, 6.1, 5, 6, 1.2, 0.3, 7.4};
  s.Latency = Latency{21.5, 0.4, 1.1};
  // The second member is nullopt, so "proc_vram" holds only "used".
  s.ProcVRAM = ProcVRAM{4294967296, std::nullopt};
  s.Quality = {"pm_late"};
  ExpectWire(b,
             R"({"run_id":"run_1","ts":"2024-05-01T12:00:03Z",)"
             R"("frames":{"presented":144,"dropped":2,"app":72,"generated":72},)"
             R"("ft":{"avg":6.94,"p50":6.9,"p95":8.1,"p99":9.75,"max":12.5,"sd":0.8},)"
             R"("ft_hist":{"layout":"log24_v1","counts":[0,0,0,0,0,0,0,0,0,130,12,2,0,0,0,0,0,0,0,0,0,0,0,0]},)"
             R"("disp_ft":{"avg":6.95,"p95":8.2},)"
             R"("present":{"mode":"hardware_flip","sync":0,"tearing":false,"api":"dx12","changed":true},)"
             R"("stutter":{"count":0,"excess_ms":0},)"
             R"("proc_res":{"cpu_pct":12.5,"ws_bytes":1073741824},)"
             R"("cpu_split":{"busy_avg":3.1,"busy_p95":4.2,"wait_avg":3.8,"wait_p95":5.5},)"
             R"("gpu_split":{"latency_avg":0.5,"time_avg":5.2,"time_p95":6.1,"busy_avg":5,"busy_p95":6,)"
             R"("wait_avg":1.2,"in_present_avg":0.3,"render_latency_avg":7.4},)"
             R"("lat":{"display_avg":21.5,"anim_err_avg":0.4,"anim_err_p95":1.1},)"
             R"("proc_vram":{"used":4294967296},"quality":["pm_late"]})");
}

TEST(GameRecords, MinimalRecords) {
  // The zero Time encodes as "0001-01-01T00:00:00Z", and empty strings are still written.
  Bucket empty;  // by-value parts always appear; counts never filled are null
  ExpectWire(empty,
             R"({"run_id":"","ts":"0001-01-01T00:00:00Z","frames":{"presented":0},)"
             R"("ft":{"avg":0,"p50":0,"p95":0,"p99":0,"max":0,"sd":0},)"
             R"("ft_hist":{"layout":"","counts":null}})");
  Bucket no_frames;
  // emplace engages Counts with an empty vector, so it encodes as [] where the untouched one above
  // gives null.
  no_frames.Sample.Hist.Counts.emplace();
  ExpectWire(no_frames,
             R"({"run_id":"","ts":"0001-01-01T00:00:00Z","frames":{"presented":0},)"
             R"("ft":{"avg":0,"p50":0,"p95":0,"p99":0,"max":0,"sd":0},)"
             R"("ft_hist":{"layout":"","counts":[]}})");

  gamesense::Run open{.ID = "run_1", .Proc = "game.exe", .StartedAt = Time::Date(2024, 5, 1, 12, 0, 0, 0),
           .LastSeenAt = Time::Date(2024, 5, 1, 12, 30, 0, 0)};
  // A run with no title, profile, end, source or caps writes none of those members.
  ExpectWire(open,
             R"({"id":"run_1","proc":"game.exe","started_at":"2024-05-01T12:00:00Z",)"
             R"("last_seen_at":"2024-05-01T12:30:00Z"})");
  // The copy is extended so the expected text shows where each filled member lands among the ones
  // written above.
  gamesense::Run ended = open;
  ended.Title = "Game";
  ended.ProfileID = "gp_1";
  ended.EndedAt = Time::Date(2024, 5, 1, 12, 30, 1, 0);
  ended.Source = "etw";
  ended.Caps = {"displayed"};
  ExpectWire(ended,
             R"({"id":"run_1","proc":"game.exe","title":"Game","profile_id":"gp_1",)"
             R"("started_at":"2024-05-01T12:00:00Z","last_seen_at":"2024-05-01T12:30:00Z",)"
             R"("ended_at":"2024-05-01T12:30:01Z","source":"etw","caps":["displayed"]})");

  ExpectWire(Gap{"gap_1", "run_1", "no_frames", Time::Date(2024, 5, 1, 12, 1, 0, 0),
                 Time::Date(2024, 5, 1, 12, 1, 5, 0)},
             R"({"id":"gap_1","run_id":"run_1","reason":"no_frames",)"
             R"("started_at":"2024-05-01T12:01:00Z","ended_at":"2024-05-01T12:01:05Z"})");

  // CPU is left absent and does not appear. GPU is engaged with UtilPct 0, so "gpu" is written
  // with "util_pct":0.
  HostSecond hs{.TS = Time::Date(2024, 5, 1, 12, 0, 1, 0)};
  hs.HostSample.CPUClock = HostCPUClock{4700, 3600};
  hs.HostSample.Mem = HostMem{17179869184, 34359738368};
  hs.HostSample.GPU = GPUTel{.UtilPct = 0};
  ExpectWire(hs,
             R"({"ts":"2024-05-01T12:00:01Z","cpu_clock":{"current_mhz":4700,"max_mhz":3600},)"
             R"("mem":{"used":17179869184,"total":34359738368},"gpu":{"util_pct":0}})");
}

// Each engaged part, even one holding no reading, or a non-empty Quality list, makes the sample
// non-empty. Only the all-default case is empty.
TEST(GameRecords, HostSampleEmpty) {
  struct Case {
    const char* name;
    HostSample s;
    bool empty;
  } cases[] = {
      {"nothing", {}, true},
      {"only a quality flag", {.Quality = {"stale"}}, false},
      {"cpu", {.CPU = HostCPU{}}, false},
      {"clock", {.CPUClock = HostCPUClock{}}, false},
      {"memory", {.Mem = HostMem{}}, false},
      {"gpu with no reading", {.GPU = GPUTel{}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.s.Empty(), c.empty) << c.name;
}

// Decodes one sensor line into T and encodes it again.
template <class T>
std::string Reencode(const std::string& line, T* out = nullptr) {
  // On failure the result is the error text with a prefix instead of JSON, so the caller's
  // comparison with the line shows which stage broke.
  T v;
  base::Error err = json::Unmarshal(line, v);
  if (err) return "decode: " + err.text();
  // The decoded value is handed out so the caller can check members after the round trip.
  if (out) *out = v;
  auto text = json::Marshal(v);
  return text ? *text : "encode: " + text.error().text();
}

TEST(SensorLines, EveryLineTypeRoundTripsByteForByte) {
  // QUORVIN_TESTDATA is a macro naming the test-data directory.
  std::ifstream in(std::string(QUORVIN_TESTDATA) + "/sensor_lines.jsonl");
  ASSERT_TRUE(in);
  std::vector<std::string> seen;
  Status watching;
  Config config;
  std::string line;
  while (std::getline(in, line)) {
    Envelope env;
    ASSERT_FALSE(json::Unmarshal(line, env)) << line;
    seen.push_back(env.Type);
    std::string again;
    // A type matching none of the constants leaves again empty, and the EXPECT_EQ below then fails
    // for any non-empty line.
    if (env.Type == kLineHello) again = Reencode<Hello>(line);
    else if (env.Type == kLineProbe) again = Reencode<Probe>(line);
    else if (env.Type == kLineStatus) again = Reencode<Status>(line, &watching);
    else if (env.Type == kLineSec) again = Reencode<Sec>(line);
    else if (env.Type == kLineGap) again = Reencode<GapSec>(line);
    else if (env.Type == kLineHost) again = Reencode<HostSec>(line);
    else if (env.Type == kLineConfig) again = Reencode<Config>(line, &config);
    EXPECT_EQ(again, line);
  }
  // The file must hold exactly these eight lines in this order. There are two status lines, so
  // watching ends up holding the second.
  EXPECT_EQ(seen, (std::vector<std::string>{"hello", "probe", "status", "status", "sec", "gap",
                                            "host", "config"}));
  EXPECT_EQ(watching.PID, std::optional<int64_t>(0));  // pid 0 is a reading, not absence
  ASSERT_EQ(config.Profiles.size(), 3u);
  // Profile 1's line has no exe value and profile 2's has an empty list. The two stay distinct
  // after decoding.
  EXPECT_FALSE(config.Profiles[1].Exe.has_value());
  EXPECT_EQ(config.Profiles[2].Exe, std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvin::protocol::gamesense
