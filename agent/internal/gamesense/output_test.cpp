/*
 * Tests the sensor-side plumbing: LineReader over scripted and pipe input, consume feeding a
 * Recorder, parseProbeLine over good and malformed probe lines, and Locate's order of places.
 * Scripted input arrives in uneven pieces so lines cross read boundaries.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal/gamesense/linereader.h"
#include "agent/internal/gamesense/locate.h"
#include "agent/internal/gamesense/output.h"
#include "base/json/json.h"

namespace quorvin::agent::gamesense {
namespace {

// A reader over text handed out piece bytes at a time.
LineReader::ReadFunc textReader(std::string text, size_t piece) {
  // The lambda is not mutable, so the read position lives behind a shared_ptr, which copies of the
  // returned function also share.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), piece, pos](char* buf, size_t n) -> Result<size_t> {
    size_t take = std::min({n, piece, text.size() - *pos});
    std::copy_n(text.data() + *pos, take, buf);
    *pos += take;
    return take;
  };
}

TEST(LineReader, SplitsStripsAndBounds) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> want;
    bool tooLong = false;
  };
  const std::string full(kMaxLine - 1, 'a');  // with its line feed exactly the limit
  // The over-limit line is kMaxLine+1 bytes with its line feed, so neither it nor the following
  // "next" is delivered; the endless line fails once 65536 bytes are pending with no line feed.
  const std::vector<Case> cases = {
      {"lines, CR stripped, last line without LF", "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"empty input", "", {}},
      {"a lone CR line", "\r\n", {""}},
      {"a line at the limit", full + "\nx\n", {full, "x"}},
      {"a line over the limit stops the reader", "ok\n" + full + "a\nnext\n", {"ok"}, true},
      {"an endless line without LF", "ok\n" + std::string(70 * 1024, 'z'), {"ok"}, true},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 7 split lines and line feeds across reads; 8192 matches one fill.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{8192}}) {
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      LineReader r(textReader(c.text, piece));
      std::vector<std::string> got;
      std::string line;
      while (r.Next(line)) got.push_back(line);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(base::errors::Is(r.Err(), ErrLineTooLong()), c.tooLong) << r.Err().text();
      // After the end or an error, Next keeps returning false.
      EXPECT_FALSE(r.Next(line));
    }
  }
}

TEST(LineReader, ReadsAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "one\ntwo\r\n";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing the write end makes read return 0 once the data is drained, which is the end of
  // stream, not an error.
  close(fds[1]);
  LineReader r(FdReader(fds[0]));
  std::string a, b, c;
  EXPECT_TRUE(r.Next(a));
  EXPECT_TRUE(r.Next(b));
  EXPECT_FALSE(r.Next(c));
  EXPECT_FALSE(r.Err());
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
  close(fds[0]);
}

// Mixes lines consume skips (config, non-JSON) with ones that leave no record: the gap without a
// reason and the sec whose ts is not a time. The final status has no line feed and still arrives
// at end of stream.
TEST(Consume, SensorLinesBecomeSharedRecords) {
  const std::string out =
      R"({"type":"hello","proto":4,"sensor_version":"1.2","source":"etw","caps":["frames","gpu_split"]})" "\n"
      R"({"type":"config","proto":4})" "\n"
      "garbage that is not JSON\n"
      R"({"type":"status","state":"tracking","pid":7,"proc":"game.exe","title":"Game","profile_id":"p1"})" "\n"
      R"({"type":"sec","ts":"2026-03-01T10:00:01Z","pid":7,"proc":"game.exe","frames":{"presented":60},)"
      R"("ft":{"avg":16.5,"p50":16,"p95":18,"p99":20,"max":25,"sd":1.5},"ft_hist":{"layout":"log24_v1","counts":null}})" "\n"
      R"({"type":"gap","ts":"2026-03-01T10:00:03Z","pid":7,"proc":"game.exe","reason":""})" "\n"
      R"({"type":"gap","ts":"2026-03-01T10:00:04Z","pid":7,"proc":"game.exe","reason":"background"})" "\n"
      R"({"type":"host","ts":"2026-03-01T10:00:04Z","mem":{"used":1,"total":2}})" "\n"
      R"({"type":"sec","ts":"not a time"})" "\n"
      R"({"type":"status","state":"error","reason":"pm_lost"})";
  int ids = 0;
  // A fixed clock and counting ids make the expected JSON exact: the run is id1, the recorded gap
  // id2.
  Recorder rec([] { return Time::Date(2026, 3, 1, 10, 0, 0, 0); },
               [&] { return "id" + std::to_string(++ids); }, [](std::string_view) {});
  // 13-byte pieces split nearly every line across several reads.
  LineReader lines(textReader(out, 13));
  std::vector<std::string> reasons;
  ASSERT_FALSE(consume(lines, rec, [&](const std::string& r) { reasons.push_back(r); }));
  EXPECT_EQ(reasons, std::vector<std::string>{"pm_lost"});

  Records r = rec.Drain();
  auto js = [](const auto& v) { return *base::json::Marshal(v); };
  ASSERT_EQ(r.Runs.size(), 1u);
  EXPECT_EQ(js(r.Runs[0]),
            R"({"id":"id1","proc":"game.exe","title":"Game","profile_id":"p1",)"
            R"("started_at":"2026-03-01T10:00:00Z","last_seen_at":"2026-03-01T10:00:01Z",)"
            R"("ended_at":"2026-03-01T10:00:01Z","source":"etw","caps":["frames"]})");
  ASSERT_EQ(r.Buckets.size(), 1u);
  EXPECT_EQ(js(r.Buckets[0]),
            R"({"run_id":"id1","ts":"2026-03-01T10:00:01Z","frames":{"presented":60},)"
            R"("ft":{"avg":16.5,"p50":16,"p95":18,"p99":20,"max":25,"sd":1.5},)"
            R"("ft_hist":{"layout":"log24_v1","counts":null}})");
  ASSERT_EQ(r.Gaps.size(), 1u);
  EXPECT_EQ(js(r.Gaps[0]),
            R"({"id":"id2","run_id":"id1","reason":"background","started_at":"2026-03-01T10:00:03Z",)"
            R"("ended_at":"2026-03-01T10:00:04Z"})");
  ASSERT_EQ(r.HostSeconds.size(), 1u);
  EXPECT_EQ(js(r.HostSeconds[0]), R"({"ts":"2026-03-01T10:00:04Z","mem":{"used":1,"total":2}})");

  // An over-long line is the reader's error.
  Recorder other;
  // 70 KiB with no line feed passes the 64 KiB limit, and consume returns the reader's error
  // unchanged.
  LineReader longLines(textReader(std::string(70 * 1024, '{'), 4096));
  EXPECT_TRUE(base::errors::Is(consume(longLines, other), ErrLineTooLong()));
}

TEST(Probe, ParseProbeLine) {
  struct Case {
    std::string line;
    ProbeAnswer want;
  };
  const ProbeAnswer failed;
  // A matching proto copies the sensor's fields; proto 3 gives proto_mismatch; ok false without a
  // reason becomes probe_failed; gpu_ok without ok stays false; a non-probe type, a mistyped
  // proto, empty or non-JSON text give the default answer.
  const std::vector<Case> cases = {
      {R"({"type":"probe","proto":4,"sensor_version":"1.0","ok":true,"gpu_ok":true,"pm_version":"2"})",
       {.OK = true, .GPUOK = true, .Proto = 4, .Reason = "", .SensorVersion = "1.0", .PMVersion = "2"}},
      {R"({"type":"probe","proto":3,"sensor_version":"0.9","ok":true,"pm_version":"2"})",
       {.Proto = 3, .Reason = "proto_mismatch", .SensorVersion = "0.9"}},
      {R"({"type":"probe","proto":4,"sensor_version":"1.0","ok":false})",
       {.Proto = 4, .Reason = "probe_failed", .SensorVersion = "1.0"}},
      {R"({"type":"probe","proto":4,"sensor_version":"1.0","ok":false,"reason":"no_etw"})",
       {.Proto = 4, .Reason = "no_etw", .SensorVersion = "1.0"}},
      {R"({"type":"probe","proto":4,"sensor_version":"1.0","gpu_ok":true})",
       {.Proto = 4, .Reason = "probe_failed", .SensorVersion = "1.0"}},
      {R"({"type":"hello","proto":4,"ok":true})", failed},
      {R"({"type":"probe","proto":"four"})", failed},
      {"", failed},
      {"not json", failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseProbeLine(c.line), c.want);
  }
}

TEST(Locate, EnvironmentWinsAndIsTheOnlyPlaceTried) {
  namespace fs = std::filesystem;
  // A stub is written beside the test executable so Locate's fallback has something to find; it is
  // removed afterwards.
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path beside = self.parent_path() / kSensorName;
  fs::path dir = fs::temp_directory_path() / ("quorvin-locate-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path sensor = dir / "sensor";
  std::ofstream(sensor) << "#!/bin/sh\n";
  const char* old = std::getenv(kSensorPathEnv);
  std::string saved = old ? old : "";

  { std::ofstream(beside) << "#!/bin/sh\n"; }
  struct Case {
    std::string env;
    std::optional<std::string> want;
  };
  // The missing file and the directory give nothing even though the stub beside exists, so a set
  // variable is the only place tried; an empty value falls back to the stub.
  for (const Case& c : {Case{sensor.string(), sensor.string()},
                        Case{(dir / "missing").string(), std::nullopt},
                        Case{dir.string(), std::nullopt},
                        Case{"", beside.string()}}) {
    SCOPED_TRACE(c.env);
    setenv(kSensorPathEnv, c.env.c_str(), 1);
    EXPECT_EQ(Locate(), c.want);
  }
  fs::remove(beside);
  setenv(kSensorPathEnv, "", 1);
  EXPECT_EQ(Locate(), std::nullopt);

  // The variable is restored as it was, unset or with its old value, so other tests see the same
  // environment.
  if (old) {
    setenv(kSensorPathEnv, saved.c_str(), 1);
  } else {
    unsetenv(kSensorPathEnv);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvin::agent::gamesense
