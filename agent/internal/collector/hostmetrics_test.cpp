/*
 * Tests HostMetricsCollector against a fake /proc tree in a temporary directory, rewritten between
 * collections, and a clock advanced by hand. Tree writes the files a System rooted at its
 * directory reads, and ManualClock makes network rates and timestamps deterministic. Kinds
 * flattens a result into "kind/target" strings in emission order, and Value looks up a single
 * figure. The tests cover which families each permission enables, the arithmetic of the figures,
 * network and processor baselines, and disk mount selection.
 */
#include "agent/internal/collector/hostmetrics.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/internal/collector/names.h"

namespace quorvin::agent::collector {
namespace {

namespace fs = std::filesystem;
using base::time::Time;

// A /proc tree the test rewrites between collections.
class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/hostmetrics.XXXXXX";
    // mkdtemp creates a uniquely named directory by filling in the X's of the template in place.
    root_ = mkdtemp(tmpl);
  }
  ~Tree() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
  void Write(const std::string& rel, const std::string& text) const {
    // Parent directories come first, so nested paths such as /proc/net/dev can be written into an
    // empty tree.
    fs::create_directories(fs::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel) << text;
  }
  void Remove(const std::string& rel) const { fs::remove(root_ + rel); }
  // "cpu" totals as user/idle ticks, two processors splitting them evenly.
  void Stat(uint64_t busy, uint64_t idle) const {
    // Each core line gets half of each total: busy 100 and idle 900 give 50 and 450 per core.
    // Integer division drops one tick from odd values.
    Write("/proc/stat", fmt::format("cpu  {} 0 0 {} 0 0 0 0\ncpu0 {} 0 0 {} 0 0 0 0\ncpu1 {} 0 0 {} 0 0 0 0\n", busy,
                                    idle, busy / 2, idle / 2, busy / 2, idle / 2));
  }
  void NetDev(uint64_t rx, uint64_t tx) const {
    Write("/proc/net/dev", fmt::format("Inter-| Receive | Transmit\n face |bytes ...\n  eth0: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n", rx, tx));
  }
  std::shared_ptr<const sysinfo::System> Sys() const { return std::make_shared<const sysinfo::System>(root_); }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// A clock the test moves by hand.
struct ManualClock {
  Time now = Time::Unix(1'700'000'000);
  base::time::Clock Fn() {
    // The lambda captures this, so the collector sees later Advance calls, and the ManualClock
    // must outlive it.
    return [this] { return now; };
  }
  void Advance(double s) { now = now.Add(base::time::FromSeconds(s)); }
};

std::vector<std::string> Kinds(const Result& r) {
  std::vector<std::string> out;
  for (const auto& m : r.Metrics) out.push_back(m.Kind + "/" + m.Target);
  return out;
}

double Value(const Result& r, std::string_view kind, std::string_view target = "host") {
  for (const auto& m : r.Metrics)
    if (m.Kind == kind && m.Target == target) return m.Value;
  // A missing figure records a failure and returns -1, so the test goes on to report further
  // mismatches.
  ADD_FAILURE() << "no " << kind << " " << target;
  return -1;
}

Result MustCollect(HostMetricsCollector& c) {
  auto r = c.Collect(base::Context::Background());
  EXPECT_TRUE(r);
  // A failed Collect gives an empty Result after the expectation above has failed.
  return r ? *r : Result{};
}

void FullTree(const Tree& t) {
  // Baseline inputs: 100 busy of 1000 ticks, 1000 kB total and 750 kB available memory, load
  // 1.5/0.75/0.25, uptime 1234.99 s, rx 1000 and tx 500 bytes.
  t.Stat(100, 900);
  t.Write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 750 kB\n");
  t.Write("/proc/loadavg", "1.5 0.75 0.25 1/100 42\n");
  t.Write("/proc/uptime", "1234.99 10.0\n");
  t.NetDev(1000, 500);
}

// Each single permission yields only its own family, in emission order. The load family also
// brings the processor count. The cpu family already has percentages, because the constructor
// primed the baseline.
TEST(HostMetricsTest, PermissionMatrix) {
  Tree t;
  FullTree(t);
  struct Case {
    std::vector<std::string> perms;
    std::vector<std::string> want;
  } cases[] = {
      {{"host.load.read"},
       {"host.cpu.cores/host", "host.load.1m/host", "host.load.5m/host", "host.load.15m/host"}},
      {{"host.cpu.read"}, {"host.cpu.cores/host", "host.cpu.pct/host", "host.cpu.core.pct/core0", "host.cpu.core.pct/core1"}},
      {{"host.memory.read"}, {"host.mem.pct/host", "host.mem.total/host", "host.mem.used/host", "host.mem.free/host"}},
      {{"host.uptime.read"}, {"host.uptime_s/host"}},
      {{"host.temperature.read"}, {}},
  };
  for (const Case& c : cases) {
    protocol::permission::Set eff;
    for (const auto& p : c.perms) eff.Add(p);
    auto col = HostMetricsCollector::ForPermissions(eff, t.Sys());
    ASSERT_NE(col, nullptr);
    EXPECT_EQ(Kinds(MustCollect(*col)), c.want) << c.perms[0];
  }
  // An empty permission set gives no collector.
  EXPECT_EQ(HostMetricsCollector::ForPermissions({}, t.Sys()), nullptr);
  EXPECT_FALSE(TemperatureSupported());
}

TEST(HostMetricsTest, FiguresShareOneTimestampAndLayer) {
  Tree t;
  FullTree(t);
  ManualClock clk;
  HostMetricsCollector c(true, true, false, true, true, true, false, t.Sys(), clk.Fn());
  // Across the interval, 300 busy of 600 ticks gives 50%, and each core's 150 of 300 also gives
  // 50%.
  t.Stat(400, 1200);  // +300 busy, +300 idle
  t.NetDev(3000, 1500);
  // rx grew by 2000 and tx by 1000 over these 2 s, so the rates are 1000 and 500 B/s.
  clk.Advance(2);
  Result r = MustCollect(c);
  EXPECT_DOUBLE_EQ(Value(r, kHostCPUPct), 50);
  EXPECT_DOUBLE_EQ(Value(r, kHostCPUCorePct, "core1"), 50);
  // 750 kB available of 1000 kB leaves 250 kB used, which is 25%.
  EXPECT_DOUBLE_EQ(Value(r, kHostMemPct), 25);
  EXPECT_DOUBLE_EQ(Value(r, kHostMemUsed), 250 * 1024);
  EXPECT_DOUBLE_EQ(Value(r, kHostMemFree), 750 * 1024);  // available, not free
  EXPECT_DOUBLE_EQ(Value(r, kHostLoad5m), 0.75);
  EXPECT_DOUBLE_EQ(Value(r, kHostUptimeS), 1234);
  EXPECT_DOUBLE_EQ(Value(r, kHostNetRxBps), 1000);  // over the time since construction
  EXPECT_DOUBLE_EQ(Value(r, kHostNetTxBps), 500);
  for (const auto& m : r.Metrics) {
    // Every metric carries the clock reading at Collect, in UTC with the monotonic part stripped.
    EXPECT_EQ(m.TS, clk.now.UTC().StripMonotonic()) << m.Kind;
    EXPECT_EQ(m.Layer, "local") << m.Kind;
  }
}

TEST(HostMetricsTest, NetworkBaseline) {
  Tree t;
  ManualClock clk;
  // The constructor cannot read the counters: the first collection only records them.
  HostMetricsCollector late(false, false, false, false, false, true, false, t.Sys(), clk.Fn());
  // Written after construction, so this first Collect finds no baseline and returns nothing.
  t.NetDev(5'000'000, 1000);
  EXPECT_TRUE(MustCollect(late).Metrics.empty());
  // A reset counter gives 0 for its direction; the other still gets its rate.
  t.NetDev(1000, 3000);
  clk.Advance(1);
  Result r = MustCollect(late);
  EXPECT_EQ(Kinds(r), (std::vector<std::string>{"host.net.rx_bps/host", "host.net.tx_bps/host"}));
  // rx fell from 5,000,000 to 1000, so its rate is 0; tx rose by 2000 in 1 s.
  EXPECT_DOUBLE_EQ(Value(r, kHostNetRxBps), 0);
  EXPECT_DOUBLE_EQ(Value(r, kHostNetTxBps), 2000);
  // No time passed: no rates, but the baseline moves on.
  t.NetDev(2000, 4000);
  EXPECT_TRUE(MustCollect(late).Metrics.empty());
  t.NetDev(2500, 4000);
  clk.Advance(0.5);
  // 2000 to 2500 over 0.5 s gives 1000 B/s, measured from the baseline the rate-less call above
  // recorded.
  EXPECT_DOUBLE_EQ(Value(MustCollect(late), kHostNetRxBps), 1000);
  // A failed read keeps the previous baseline.
  t.Remove("/proc/net/dev");
  clk.Advance(1);
  EXPECT_TRUE(MustCollect(late).Metrics.empty());
  t.NetDev(4000, 4000);
  clk.Advance(1);
  // The baseline is still 2500 from 2 s earlier, so (4000 - 2500) / 2 gives 750.
  EXPECT_DOUBLE_EQ(Value(MustCollect(late), kHostNetRxBps), 750);
}

TEST(HostMetricsTest, CPUBaselinePerCollector) {
  Tree t;
  // Without the constructor's reading the first collection only records a baseline.
  HostMetricsCollector unprimed(true, false, false, false, false, false, false, t.Sys());
  t.Stat(0, 0);
  EXPECT_EQ(Kinds(MustCollect(unprimed)), std::vector<std::string>{"host.cpu.cores/host"});
  t.Stat(100, 100);
  // 100 busy of 200 ticks since the zero baseline gives 50%.
  EXPECT_DOUBLE_EQ(Value(MustCollect(unprimed), kHostCPUPct), 50);

  // Two collectors (two servers) reading in turn: each figure covers its own interval.
  t.Stat(0, 0);
  HostMetricsCollector a(true, false, false, false, false, false, false, t.Sys());
  t.Stat(100, 100);
  HostMetricsCollector b(true, false, false, false, false, false, false, t.Sys());
  t.Stat(400, 100);  // a's interval: 400 busy of 500; b's: 300 busy of 300
  EXPECT_DOUBLE_EQ(Value(MustCollect(a), kHostCPUPct), 80);
  t.Stat(400, 400);  // a's interval: 0 of 300; b's: 300 of 600
  EXPECT_DOUBLE_EQ(Value(MustCollect(b), kHostCPUPct), 50);
  // a's baseline moved to (400, 100) at its own Collect; b's Collect in between does not affect
  // it.
  EXPECT_DOUBLE_EQ(Value(MustCollect(a), kHostCPUPct), 0);
}

TEST(HostMetricsTest, SelectDiskMounts) {
  using M = sysinfo::Mount;
  std::vector<M> parts = {
      {"/dev/sda2", "/srv/data", "ext4", {"rw"}},
      {"/dev/sdb1", "/home", "xfs", {"rw", "relatime"}},
      {"/dev/sda2", "/", "ext4", {"rw"}},  // same device and type, shorter: replaces /srv/data
      {"/dev/sr0", "/media/cd", "iso9660", {"ro"}},
      {"/dev/sda2", "/var", "btrfs", {"rw"}},  // another type: its own disk
      {"/dev/sdc1", "/backup", "ext4", {"rw", "errors=remount-ro"}},  // "ro" only as a whole option
  };
  std::vector<std::string> got;
  for (const M& m : selectDiskMounts(parts)) got.push_back(m.MountPoint);
  // /srv/data lost to / for the same device and type, the read-only CD was dropped, and the btrfs
  // /var stays separate.
  EXPECT_EQ(got, (std::vector<std::string>{"/", "/backup", "/home", "/var"}));
}

TEST(HostMetricsTest, DisksFromMountinfo) {
  Tree t;
  t.Write("/proc/filesystems", "nodev\tproc\n\text4\n");
  // Only / survives: /data shares device and type with / and loses to the shorter mount point,
  // /gone's usage cannot be read, and the proc mount does not appear at all.
  t.Write("/proc/self/mountinfo",
          "1 0 8:1 / /data rw - ext4 /dev/sda1 rw\n"
          "2 0 8:1 / / rw - ext4 /dev/sda1 rw\n"  // the root of the tree itself wins over /data
          "3 0 0:5 / /proc rw - proc proc rw\n"
          "4 0 8:2 / /gone rw - ext4 /dev/sda2 rw\n");  // no such directory: usage unreadable
  // With /data present, its absence from the result comes from mount selection, not from an
  // unreadable usage.
  fs::create_directories(t.Root() + "/data");
  HostMetricsCollector c(false, false, true, false, false, false, false, t.Sys());
  Result r = MustCollect(c);
  EXPECT_EQ(Kinds(r), (std::vector<std::string>{"host.disk.pct//", "host.disk.total//", "host.disk.used//",
                                                "host.disk.free//"}));
  // The size comes from the machine running the test, so only a positive total is checked.
  EXPECT_GT(Value(r, kHostDiskTotal, "/"), 0);
}

}  // namespace
}  // namespace quorvin::agent::collector
