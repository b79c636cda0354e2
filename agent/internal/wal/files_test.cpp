/*
 * Tests the outbox file layer in a fresh temporary directory per test. Segment temp files are
 * written, renamed to their final names by the test itself and scanned back, and record sets are
 * read back by offset. The state document is written and read as well. Most checks compare exact
 * bytes or exact index entries, so the JSON layout, omitted members and file modes are pinned, not
 * only round trips. FileOps hooks, each failing its one call, show that a failed step returns the
 * hook's error unchanged and leaves no file behind.
 */
#include "agent/internal/wal/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvin::agent::wal {
namespace {

namespace fs = std::filesystem;

// Used as gid, segment number, sequence and cursor values, so the largest uint64 must survive JSON
// in both directions and appear in a file name.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// kT1 carries nine fractional digits, so nanosecond precision must survive a round trip; kT2 lies
// half a second before the Unix epoch, a negative time with a fraction.
const Time kT1 = Time::Date(2026, 12, 14, 9, 30, 15, 123456789);
const Time kT2 = Time::Date(1969, 12, 31, 23, 59, 59, 500000000);

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wal-files-XXXXXX";
    // mkdtemp creates the directory under a unique name, so each test starts empty; the final
    // check of FailedStepsLeaveNoTempBehind relies on that.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes raw bytes, so tests can plant torn or invalid files that the writer itself would never
  // produce.
  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Keeps only the permission bits; both segment temps and state.json are expected at 0600.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string dir_;
};

// Every member of every record kind set to something that is not its zero.
Records FullRecords() {
  Records r;
  // Labels are given out of key order, and later fields hold non-ASCII text and characters special
  // in markup, to exercise key order and string escaping in the line.
  r.Metrics = {{.TS = kT1, .Kind = "probe.icmp.rtt_ms", .Target = "1.1.1.1", .Layer = "internet",
                .Value = 12.5, .Unit = "ms", .Labels = {{"b", "2"}, {"a", "1"}},
                .MonitorID = "mon_1", .ConfigSerial = -7},
               {.TS = kT2, .Kind = "second", .Value = -0.25}};
  r.Events = {{.ID = "ev_1", .TS = kT2, .Type = "link.down", .Layer = "lan", .Severity = "warn",
               .Message = "链路断开 <&>", .Attrs = {{"if", "eth0"}}}};
  r.Inventory = {{.Kind = "device", .Op = "upsert", .ID = "aa:bb", .MAC = "aa:bb", .IP = "192.0.2.1",
                  .Hostname = "printer", .Vendor = "Acme", .LastSeen = kT1}};
  r.Snapshots = {{.SampledAt = kT1, .WiFiState = "ok", .WiFiReason = "none",
                  .DefaultRoute = tel::SnapshotRoute{"192.0.2.254", "wlan0"},
                  .Interfaces = std::vector<tel::InterfaceState>{
                      {.Name = "wlan0", .Addrs = {"192.0.2.10/24", "fe80::1/64"},
                       .Gateway = "192.0.2.254", .DNS = {"192.0.2.53"}, .Up = true,
                       .IsWireless = true,
                       .WiFi = tel::WiFiInfo{"connected", "r", "home", "5GHz", 149}}}}};
  r.GameRuns = {{.ID = "run_1", .Proc = "game.exe", .Title = "Game", .ProfileID = "prof_1",
                 .StartedAt = kT2, .LastSeenAt = kT1, .EndedAt = kT1, .Source = "sensor",
                 .Caps = {"frames", "gpu"}}};
  // Histogram counts at the uint32 limit and 64-bit sizes beyond 2^32 must come back exactly, not
  // narrowed.
  r.GameBuckets = {{.RunID = "run_1", .TS = kT1,
                    .Sample = {.Frames = {60, 59, 1, 61, 2},
                               .FT = {16.6, 16.5, 20.1, 25.2, 33.3, 1.2},
                               .Hist = {"log24_v1", std::vector<uint32_t>(24, 4294967295u)},
                               .DispFT = gs::DispFT{16.7, 18.0},
                               .Present = gs::Present{"flip", 0, false, "dx12", true},
                               .Stutter = gs::Stutter{3, 41.5},
                               .ProcRes = gs::ProcRes{55.5, 1ull << 40, 1ull << 33},
                               .CPUSplit = gs::CPUSplit{1, 2, 3, 4},
                               .GPUSplit = gs::GPUSplit{1, 2, 3, 4, 5, 6, 7, 8},
                               .Latency = gs::Latency{9, 10, 11},
                               .ProcVRAM = gs::ProcVRAM{1ull << 31, 1ull << 34},
                               .Quality = {"partial"}}}};
  r.GameGaps = {{"gap_1", "run_1", "background", kT2, kT1}};
  r.GameHostSeconds = {{.TS = kT1,
                        .HostSample = {.CPU = gs::HostCPU{40, 95},
                                       .CPUClock = gs::HostCPUClock{4200, 5000},
                                       .Mem = gs::HostMem{8ull << 30, kMax},
                                       .GPU = gs::GPUTel{70, 1ull << 32, 1ull << 34, 2100, 9500},
                                       .Quality = {"no_gpu_clock"}}}};
  r.TraceResults = {{.ReportID = "tr_1", .DestKey = "host:example.com", .DestHost = "example.com",
                     .Mode = "tcp", .Port = 443, .DestinationIP = "192.0.2.80", .Reached = true,
                     .ReachedTTL = 9, .SubjectKind = "target", .SubjectReason = "streak",
                     .PathScope = "direct", .EgressProxyID = "px_1", .EgressConfigSerial = 3,
                     .FallbackFrom = "tcp", .FallbackReason = "no_raw", .TriggerReason = "loss",
                     .TriggerStreak = 4, .FirstFailedAt = kT2, .MaxHops = 30, .AttemptsPerHop = 3,
                     .Status = "succeeded", .Reason = "ok", .StartedAt = kT1, .CompletedAt = kT1,
                     .Hops = {{.TTL = 1,
                               .Attempts = {{"192.0.2.254", "gw", 0.8, true},
                                            {"192.0.2.253", "", 1.5, false}}}}}};
  return r;
}

// A one-row record set whose value the caller picks, including the NaN that the encoder refuses.
Records OneMetric(double v) {
  Records r;
  r.Metrics = {{.TS = kT1, .Kind = "k", .Value = v}};
  return r;
}

TEST_F(FilesTest, EveryRecordKindAndMaximalIdsSurviveSegmentAndState) {
  std::deque<memGroup> groups;
  // The owner holds quotes and a space to test escaping; n is 10 because FullRecords has two
  // metrics plus one record in each of the other eight lists, which the rowsOf check confirms.
  groups.push_back({.gid = kMax, .owner = "srv \"a\"", .at = kT1, .rec = FullRecords(), .n = 10});
  groups.push_back({.gid = 7, .owner = "b", .at = kT2, .rec = OneMetric(1), .n = 1});
  auto tmp = writeSegmentTemp(dir_, groups, {});
  ASSERT_TRUE(tmp) << tmp.error().text();
  EXPECT_EQ(fs::path(tmp->path).parent_path(), fs::path(dir_));
  // The temp lies in dir itself and starts with "wal-", the pattern removeStaleTemps deletes after
  // a crash.
  EXPECT_EQ(fs::path(tmp->path).filename().string().rfind("wal-", 0), 0u);
  EXPECT_EQ(Mode(tmp->path), 0600u);
  ASSERT_EQ(tmp->entries.size(), 2u);
  EXPECT_EQ(rowsOf(groups[0].rec), 10);

  std::string seg = segPath(dir_, kMax);
  // Segment names are zero-padded to 18 digits, but kMax has 20, so padding is only a minimum
  // width.
  EXPECT_EQ(fs::path(seg).filename(), "18446744073709551615.seg");
  // The rename stands in for the store's commit step, which gives the temp its final segment name.
  ASSERT_EQ(::rename(tmp->path.c_str(), seg.c_str()), 0);
  scanResult scan = scanSegment(seg, kMax);
  ASSERT_FALSE(scan.err);
  ASSERT_EQ(scan.entries.size(), 2u);
  // Scanning must rebuild exactly the entries the writer returned, except seg, which the writer
  // leaves 0.
  for (size_t i = 0; i < 2; ++i) {
    diskGroup want = tmp->entries[i];
    want.seg = kMax;
    EXPECT_EQ(scan.entries[i], want) << i;
  }
  EXPECT_EQ(scan.entries[0].gid, kMax);
  // The first line starts at offset 0 and its size includes the newline, so the second offset
  // equals the first size; lines count from 0.
  EXPECT_EQ(scan.entries[1].off, scan.entries[0].size);
  EXPECT_EQ(scan.entries[1].line, 1);

  auto read = readGroups(dir_, scan.entries);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], FullRecords());
  EXPECT_EQ((*read)[1], OneMetric(1));

  // Cursor "b" has only Acked, at zero, to show that acked is written even when zero while the
  // claim fields and resync are omitted.
  walState st{.V = 2, .NextSeq = kMax, .NextGid = kMax,
              .Cursors = {{"a", {.Acked = kMax, .ClaimSeq = kMax, .ClaimFrom = kMax - 1,
                                 .ClaimTo = kMax, .ClaimN = 2, .Resync = true}},
                          {"b", {.Acked = 0}}}};
  ASSERT_FALSE(writeState(dir_, st, {}));
  EXPECT_EQ(Mode(dir_ + "/state.json"), 0600u);
  // The expected bytes fix the member order of JsonFields, sorted map keys, no whitespace and no
  // trailing newline.
  EXPECT_EQ(ReadFile(dir_ + "/state.json"),
            R"({"v":2,"next_seq":18446744073709551615,"next_gid":18446744073709551615,)"
            R"("cursors":{"a":{"acked":18446744073709551615,"claim_seq":18446744073709551615,)"
            R"("claim_from":18446744073709551614,"claim_to":18446744073709551615,"claim_n":2,)"
            R"("resync":true},"b":{"acked":0}}})");
  auto back = readState(dir_);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, st);
}

TEST_F(FilesTest, SegmentLineFormat) {
  std::deque<memGroup> groups;
  groups.push_back({.gid = 1, .owner = "local", .at = Time::Date(2026, 1, 2, 3, 4, 5, 120000000),
                    .rec = OneMetric(2), .n = 1});
  auto tmp = writeSegmentTemp(dir_, groups, {});
  ASSERT_TRUE(tmp);
  // The group time drops trailing zero digits of its fraction (".12Z"), every empty list is
  // written null, and the line ends in exactly one newline.
  EXPECT_EQ(ReadFile(tmp->path),
            R"({"at":"2026-01-02T03:04:05.12Z","gid":1,"owner":"local","r":{"Metrics":[)"
            R"({"ts":"2026-12-14T09:30:15.123456789Z","kind":"k","value":2}],"Events":null,)"
            R"("Inventory":null,"Snapshots":null,"GameRuns":null,"GameBuckets":null,)"
            R"("GameGaps":null,"GameHostSeconds":null,"TraceResults":null}})"
            "\n");
}

TEST_F(FilesTest, ScanStopsAtTornOrUndecodableLines) {
  const std::string good1 = R"({"at":"2026-01-01T00:00:00Z","gid":1,"owner":"a","r":{"Metrics":[{"ts":"2026-01-01T00:00:00Z","kind":"k","value":1}]}})";
  // Members in another order, an unknown member, null and [] lists alike.
  const std::string good2 = R"({"extra":{"x":[1]},"r":{"Events":[],"Metrics":null},"owner":"b","gid":2,"at":"2026-01-01T00:00:01Z"})";
  const std::string all_null = R"({"at":"2026-01-01T00:00:02Z","gid":3,"owner":"a","r":{"Metrics":null,"Events":null,"Inventory":null,"Snapshots":null,"GameRuns":null,"GameBuckets":null,"GameGaps":null,"GameHostSeconds":null,"TraceResults":null}})";
  struct Case {
    const char* name;
    std::string content;
    std::vector<uint64_t> gids;
    std::vector<int64_t> rows;
  };
  // A complete last line without a newline still counts as torn. A bad line in the middle ends the
  // scan, so the good line after it is dropped. None of these cases sets err; the missing file at
  // the end does.
  const Case cases[] = {
      {"clean", good1 + "\n" + good2 + "\n" + all_null + "\n", {1, 2, 3}, {1, 0, 0}},
      {"torn last line", good1 + "\n" + good2 + "\n" + all_null.substr(0, 30), {1, 2}, {1, 0}},
      {"whole last line without newline", good1 + "\n" + good2, {1}, {1}},
      {"not json in the middle", good1 + "\nnot json\n" + good2 + "\n", {1}, {1}},
      {"wrong type", good1 + "\n" + R"({"gid":"x"})" + "\n" + good2 + "\n", {1}, {1}},
      {"empty file", "", {}, {}},
  };
  for (const Case& c : cases) {
    // Same file each case; the ofstream truncates it, so no content carries over.
    WriteFile("000000000000000009.seg", c.content);
    scanResult scan = scanSegment(dir_ + "/000000000000000009.seg", 9);
    EXPECT_FALSE(scan.err) << c.name;
    std::vector<uint64_t> gids;
    std::vector<int64_t> rows;
    for (const diskGroup& e : scan.entries) {
      gids.push_back(e.gid);
      rows.push_back(e.n);
      // seg comes from the argument, not from the file name.
      EXPECT_EQ(e.seg, 9u);
    }
    EXPECT_EQ(gids, c.gids) << c.name;
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  EXPECT_TRUE(scanSegment(dir_ + "/missing.seg", 1).err);
}

TEST_F(FilesTest, ReadGroupsFailsOnDamagedLines) {
  std::deque<memGroup> groups;
  groups.push_back({.gid = 1, .owner = "a", .at = kT1, .rec = OneMetric(1), .n = 1});
  auto tmp = writeSegmentTemp(dir_, groups, {});
  ASSERT_TRUE(tmp);
  ASSERT_EQ(::rename(tmp->path.c_str(), segPath(dir_, 1).c_str()), 0);
  diskGroup e = tmp->entries[0];
  e.seg = 1;
  // One byte past the start of the line, the read begins mid-line and cannot decode; missing names
  // segment 2, which does not exist.
  diskGroup shifted = e;
  shifted.off += 1;
  diskGroup missing = e;
  missing.seg = 2;
  EXPECT_TRUE(readGroups(dir_, {e}));
  // One bad entry fails the whole call; no partial list is returned.
  EXPECT_FALSE(readGroups(dir_, {e, shifted}));
  EXPECT_FALSE(readGroups(dir_, {missing}));
}

TEST_F(FilesTest, SegmentNamesListingAndStaleTemps) {
  EXPECT_EQ(parseSegName("000000000000000001.seg"), 1u);
  EXPECT_EQ(parseSegName("18446744073709551615.seg"), kMax);
  // One above the uint64 maximum is rejected, not wrapped.
  EXPECT_EQ(parseSegName("18446744073709551616.seg"), std::nullopt);
  EXPECT_EQ(parseSegName("abc.seg"), std::nullopt);
  EXPECT_EQ(parseSegName(".seg"), std::nullopt);
  EXPECT_EQ(parseSegName("+1.seg"), std::nullopt);
  EXPECT_EQ(parseSegName("1.seg.tmp"), std::nullopt);

  // A missing directory yields an empty list, not an error.
  auto none = listSegments(dir_ + "/absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  WriteFile("000000000000000003.seg", "");
  WriteFile("2.seg", "");
  WriteFile("x.seg", "");
  WriteFile("wal-abc.tmp", "");
  WriteFile("wal-.tmp.keep", "");
  // A directory named like segment 1 is skipped, as are x.seg and the temp names; the unpadded
  // 2.seg is listed.
  fs::create_directory(dir_ + "/000000000000000001.seg");
  auto segs = listSegments(dir_);
  ASSERT_TRUE(segs);
  EXPECT_EQ(*segs, (std::vector<uint64_t>{2, 3}));

  // Only names that fully match wal-*.tmp are removed; wal-.tmp.keep and segments stay.
  removeStaleTemps(dir_);
  EXPECT_FALSE(fs::exists(dir_ + "/wal-abc.tmp"));
  EXPECT_TRUE(fs::exists(dir_ + "/wal-.tmp.keep"));
  EXPECT_TRUE(fs::exists(dir_ + "/2.seg"));
}

TEST_F(FilesTest, StateDocuments) {
  // An absent state file is a success holding nullopt, which Open treats as a fresh start.
  auto absent = readState(dir_);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  WriteFile("state.json", R"({"v":2,"next_seq":5,"next_gid":3})");
  auto bare = readState(dir_);
  ASSERT_TRUE(bare && *bare);
  EXPECT_TRUE((*bare)->Cursors.empty());

  // Absent claim fields decode as zero, and a ClaimN of 0 is what Open reads as no claim.
  WriteFile("state.json", R"({"v":2,"next_seq":5,"next_gid":3,"cursors":{"a":{"acked":4}}})");
  auto no_claim = readState(dir_);
  ASSERT_TRUE(no_claim && *no_claim);
  EXPECT_EQ((*no_claim)->Cursors.at("a"), cursorState{.Acked = 4});

  ASSERT_FALSE(writeState(dir_, walState{.V = 2, .NextSeq = 1, .NextGid = 1}, {}));
  // An empty Cursors map is omitted from the document entirely.
  EXPECT_EQ(ReadFile(dir_ + "/state.json"), R"({"v":2,"next_seq":1,"next_gid":1})");

  // A truncated document, an array, a string version and a negative next_seq must each fail to
  // decode.
  for (const char* bad : {"{", "[]", R"({"v":"2"})", R"({"v":2,"next_seq":-1})"}) {
    WriteFile("state.json", bad);
    EXPECT_FALSE(readState(dir_)) << bad;
  }
}

TEST_F(FilesTest, FailedStepsLeaveNoTempBehind) {
  int calls = 0;
  // Each FileOps overrides one operation; the others stay empty and the real file calls run.
  FileOps fail_write{.write = [&](int, const std::string&, std::string_view) {
    ++calls;
    return base::errors::New("write: injected");
  }};
  FileOps fail_sync{.fsync = [&](int, const std::string&) {
    ++calls;
    return base::errors::New("sync: injected");
  }};
  FileOps fail_rename{.rename = [&](const std::string&, const std::string&) {
    ++calls;
    return base::errors::New("rename: injected");
  }};
  std::deque<memGroup> groups;
  groups.push_back({.gid = 1, .owner = "a", .at = kT1, .rec = OneMetric(1), .n = 1});
  // The hook's error comes back with its text unchanged.
  EXPECT_EQ(writeSegmentTemp(dir_, groups, fail_write).error().text(), "write: injected");
  EXPECT_EQ(writeSegmentTemp(dir_, groups, fail_sync).error().text(), "sync: injected");
  for (const FileOps* ops : {&fail_write, &fail_sync, &fail_rename})
    EXPECT_TRUE(atomicWrite(dir_ + "/state.json", "{}", *ops));
  // Two segment writes and three atomicWrites call their hook once each, so every function stops
  // at its first failure without retrying.
  EXPECT_EQ(calls, 5);
  // A value the encoder refuses fails the write before anything reaches the disk.
  groups.push_back({.gid = 2, .owner = "a", .at = kT1, .rec = OneMetric(std::nan("")), .n = 1});
  EXPECT_FALSE(writeSegmentTemp(dir_, groups, {}));
  // An empty directory shows that no failed step left a temp behind and that the failed rename
  // produced no state.json.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace quorvin::agent::wal
