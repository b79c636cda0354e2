/*
 * Runs Probe, Supervisor::runOnce and Supervisor::Run against the QUORVIN_STANDIN program, each
 * time with a script written into a StandIn directory that the environment names. The tests check
 * parsed probe answers, exit and error texts, the cap on diagnostic lines, the killing of the
 * whole process group, the sensor's death together with its parent, restarts on a change of
 * configuration, the backoff between failed runs, and the single failure event. Each test that
 * waits for the sensor polls files it writes, with a 30 s upper bound, and checks liveness through
 * /proc.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/gamesense/output.h"
#include "agent/internal/gamesense/supervisor.h"

namespace quorvin::agent::gamesense {
namespace {

namespace fs = std::filesystem;
using base::time::Millisecond;
using base::time::Second;

// A temporary directory with a stand-in script; the environment names the script while alive.
class StandIn {
 public:
  // The pid and a per-process counter together keep names apart across parallel test processes and
  // successive StandIns.
  explicit StandIn(const std::string& script) {
    dir_ = fs::temp_directory_path() / ("quorvin-standin-" + std::to_string(getpid()) + "-" +
                                        std::to_string(++count_));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "script") << script;
    // Overwrites any earlier value, so the most recently built StandIn's script is the one named.
    setenv("QUORVIN_STANDIN_SCRIPT", (dir_ / "script").c_str(), 1);
  }
  ~StandIn() {
    // Unsets the variable even when a later StandIn set it, so a nested StandIn leaves none behind
    // when it ends.
    unsetenv("QUORVIN_STANDIN_SCRIPT");
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // A file that does not exist yet reads as an empty string; the polling loops below depend on
  // this.
  std::string Read(const std::string& name) const {
    std::ifstream f(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  static inline int count_ = 0;
  fs::path dir_;
};

// Whether pid names a process that has not exited (a zombie has).
bool alive(pid_t pid) {
  // A reaped process has no /proc entry, so getline fails and the result is false.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  // The command name in parentheses may itself contain ')' or spaces, so the state is taken two
  // characters past the last ')'; in "123 (sh) S ..." that character is 'S'.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Probe, AnswersThroughTheStandIn) {
  struct Case {
    std::string name, script;
    bool ok;
    std::string reason;
    int64_t proto;
    bool hangs = false;
  };
  // A complete, successful probe answer at the expected protocol version 4.
  const std::string okLine =
      R"(out {"type":"probe","proto":4,"sensor_version":"1","ok":true,"gpu_ok":true})" "\n";
  // GPUOK is expected to equal OK in every case; Proto is 0 wherever no usable answer was taken,
  // even when a line was written before a nonzero exit.
  const std::vector<Case> cases = {
      {"ok", okLine, true, "", 4},
      {"ok line but exit 1", okLine + "exit 1\n", false, "probe_failed", 0},
      {"proto 3", R"(out {"type":"probe","proto":3,"sensor_version":"1","ok":true})" "\n", false,
       "proto_mismatch", 3},
      {"ok false without a reason", R"(out {"type":"probe","proto":4,"ok":false})" "\n", false,
       "probe_failed", 4},
      {"no line", "exit 0\n", false, "probe_failed", 0},
      {"a 70 KiB line", "long 71680\n", false, "probe_failed", 0},
      {"a probe hanging past the deadline", "pause_ms 20000\n" + okLine, false, "probe_failed", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn s(c.script);
    // Only the hanging probe meets its deadline; the others' answers may be slow on a loaded
    // machine.
    auto [ctx, cancel] = base::context::WithTimeout(Context(), c.hangs ? Millisecond * 1500 : Second * 30);
    auto start = std::chrono::steady_clock::now();
    ProbeAnswer a = Probe(ctx, QUORVIN_STANDIN, true);
    EXPECT_EQ(a.OK, c.ok);
    EXPECT_EQ(a.GPUOK, c.ok);
    EXPECT_EQ(a.Reason, c.reason);
    EXPECT_EQ(a.Proto, c.proto);
    // The hanging probe is cut at its deadline rather than waited for.
    if (c.hangs) EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // A path that cannot be executed gives probe_failed without any script.
  EXPECT_EQ(Probe(Context(), "/nonexistent/sensor", false).Reason, "probe_failed");
}

// logs is guarded by mu, so count can run on the test thread while the supervisor is logging.
struct RunHarness {
  std::mutex mu;
  std::vector<std::string> logs;
  Supervisor sup{QUORVIN_STANDIN, {}};
  RunHarness() {
    sup.diag_log = [this](std::string_view l) {
      std::lock_guard g(mu);
      logs.emplace_back(l);
    };
    // A 500 ms grace, which the group-kill test measures as at least 450 ms.
    sup.stop_grace = Millisecond * 500;
    gs::Config cfg;
    cfg.GPU = true;
    sup.SetConfig(cfg);
  }
  int count(std::string_view part) {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& l : logs) n += l.find(part) != std::string::npos;
    return n;
  }
};

TEST(RunOnce, FeedsTheRecorderAndReportsTheExit) {
  StandIn s("");
  // The script is rewritten after construction because the record path comes from the StandIn
  // directory.
  std::ofstream(s.Path("script"))
      << "record " << s.Path("config") << "\n"
      << R"(out {"type":"hello","proto":4,"sensor_version":"1","source":"standin","caps":["frames"]})" "\n"
      << R"(out {"type":"sec","ts":"2026-03-01T10:00:01Z","pid":7,"proc":"game.exe","frames":{"presented":60},"ft":{"avg":16,"p50":16,"p95":17,"p99":18,"max":20,"sd":1},"ft_hist":{"layout":"log24_v1","counts":null}})" "\n"
      << R"(out {"type":"status","state":"error","reason":"pm_lost"})" "\n"
      << "stderr 60\n"
      << "exit 3\n";
  RunHarness h;
  Error err = h.sup.runOnce(Context());
  EXPECT_EQ(err.text(), "sensor exited with code 3");
  // What the sensor read on its standard input equals the supervisor's configuration line.
  EXPECT_EQ(s.Read("config"), *h.sup.configLine());
  Records r = h.sup.Drain();
  ASSERT_EQ(r.Runs.size(), 1u);
  EXPECT_EQ(r.Runs[0].Source, "standin");
  EXPECT_EQ(r.Buckets.size(), 1u);
  // Sixty standard-error lines produce 50 diagnostic log lines and a single suppression notice.
  EXPECT_EQ(h.count("game sensor: diag "), 50);
  EXPECT_EQ(h.count("game sensor: diag 50"), 1);
  EXPECT_EQ(h.count("game sensor: further diagnostics suppressed for this run"), 1);

  struct Exit {
    std::string script, want;
  };
  // A zero exit gives the text without a code; death by SIGKILL reaches the text as code -1.
  for (const Exit& e : {Exit{"exit 0\n", "sensor exited"}, Exit{"signal 9\n", "sensor exited with code -1"}}) {
    StandIn plain(e.script);
    EXPECT_EQ(h.sup.runOnce(Context()).text(), e.want);
  }
}

TEST(RunOnce, AnOverlongLineKillsTheSensor) {
  // After the overlong line the sensor ignores end of input, so runOnce returns only because it
  // kills the sensor.
  StandIn s("out {\"type\":\"hello\"}\nlong 71680\nignore_eof\n");
  RunHarness h;
  Error err = h.sup.runOnce(Context());
  EXPECT_TRUE(base::errors::Is(err, ErrLineTooLong())) << err.text();
  // rfind at position 0 checks that the text starts with the prefix.
  EXPECT_EQ(err.text().rfind("sensor output unreadable: ", 0), 0u) << err.text();
  EXPECT_EQ(h.count("game sensor: unreadable output ("), 1);
}

// The sensor writes its own pid and a grandchild's pid, then ignores end of input, so only a kill
// of the whole group can end both.
TEST(RunOnce, ASensorIgnoringTheEndOfInputIsKilledWithItsGroup) {
  StandIn s("");
  std::ofstream(s.Path("script")) << "pidfile " << s.Path("pid") << "\n"
                                  << "grandchild " << s.Path("grandchild") << "\n"
                                  << "ignore_eof\n";
  RunHarness h;
  base::context::CancelGuard scope = base::context::WithCancel(Context());
  const Context ctx = scope.ctx;
  const auto cancel = scope.cancel;
  Error err;
  std::thread t([&] { err = h.sup.runOnce(ctx); });
  // Waits up to 30 s for the grandchild's pid file, which is written after the sensor's pid file.
  for (int i = 0; i < 3000 && s.Read("grandchild").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t sensor = std::stoi(s.Read("pid"));
  pid_t grandchild = std::stoi(s.Read("grandchild"));
  EXPECT_TRUE(alive(sensor));
  EXPECT_TRUE(alive(grandchild));
  auto start = std::chrono::steady_clock::now();
  cancel();
  t.join();
  // The kill comes only after the 500 ms stop_grace; 450 ms leaves margin for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_TRUE(base::errors::Is(err, base::context::Canceled())) << err.text();
  EXPECT_FALSE(alive(sensor));
  // The grandchild was reparented, so its end is polled instead of expected at the moment runOnce
  // returns.
  for (int i = 0; i < 3000 && alive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive(grandchild));
}

}  // namespace
}  // namespace quorvin::agent::gamesense

namespace quorvin::agent::gamesense {
namespace {

// Runs only inside the helper process that the next test starts (disabled, so a normal run does
// not list it): supervises a sensor that never exits until the test kills this process.
TEST(RunOnce, DISABLED_DeathHelper) {
  // The variable is set only by the fork at 463, so a run with disabled tests enabled still skips
  // this body.
  if (std::getenv("QUORVIN_GAMESENSE_HELPER") == nullptr) GTEST_SKIP() << "helper mode only";
  Supervisor sup{QUORVIN_STANDIN, {}};
  sup.SetConfig(gs::Config{});
  // Run does not return here; the helper ends when the next test sends it SIGKILL.
  sup.Run(Context());
}

// The sensor is a child of the helper process, not of this test, so killing the helper checks that
// the sensor dies with its parent.
TEST(RunOnce, TheSensorDiesWithTheAgent) {
  StandIn s("");
  std::ofstream(s.Path("script")) << "pidfile " << s.Path("pid") << "\nignore_eof\n";
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    setenv("QUORVIN_GAMESENSE_HELPER", "1", 1);
    execl("/proc/self/exe", "helper", "--gtest_filter=RunOnce.DISABLED_DeathHelper", "--gtest_also_run_disabled_tests",
          nullptr);
    // Reached only when execl fails.
    _exit(127);
  }
  for (int i = 0; i < 3000 && s.Read("pid").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(s.Read("pid").empty());
  pid_t sensor = std::stoi(s.Read("pid"));
  // The pidfd is opened while the helper is alive, so the sensor's exit stays observable even
  // after the sensor is reaped and its pid reused.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, sensor, 0));
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  kill(helper, SIGKILL);
  // Reaps the helper so it does not stay a zombie.
  waitpid(helper, nullptr, 0);
  struct pollfd p = {pidfd, POLLIN, 0};
  // poll returns 1 once the pidfd is readable, meaning the sensor has exited.
  EXPECT_EQ(poll(&p, 1, 1000), 1) << "the sensor outlived the agent by a second";
  close(pidfd);
}

}  // namespace
}  // namespace quorvin::agent::gamesense

namespace quorvin::agent::gamesense {
namespace {

// Each run appends one line, so the newline count is the number of runs started.
int countRuns(const StandIn& s) {
  std::string text = s.Read("runs");
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SupervisorWithStandIn, ConfigChangesRestartAndEarlyExitsAreReported) {
  StandIn s("");
  std::ofstream(s.Path("script")) << "record " << s.Path("config") << "\n"
                                  << "append " << s.Path("runs") << "\n"
                                  << "wait_eof\n";
  std::mutex mu;
  std::vector<protocol::telemetry::Event> events;
  std::vector<base::time::Duration> sleeps;
  Supervisor sup{QUORVIN_STANDIN, [&](const protocol::telemetry::Event& e) {
                   std::lock_guard l(mu);
                   events.push_back(e);
                 }};
  base::context::CancelGuard scope = base::context::WithCancel(Context());
  const Context ctx = scope.ctx;
  const auto cancel = scope.cancel;
  // Sleeps are recorded instead of taken; the third cancels the context, so Run returns after
  // three failed runs.
  sup.sleep = [&](const Context& c, base::time::Duration d) -> Error {
    std::lock_guard l(mu);
    sleeps.push_back(d);
    if (sleeps.size() == 3) cancel();
    return c.Err();
  };
  auto waitRuns = [&](int n) {
    for (int i = 0; i < 3000 && countRuns(s) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return countRuns(s);
  };
  gs::Config a;
  a.Mode = "all";
  sup.SetConfig(a);
  std::thread loop([&] { sup.Run(ctx); });
  EXPECT_EQ(waitRuns(1), 1);
  // Setting an equal configuration must not restart the running sensor.
  sup.SetConfig(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(countRuns(s), 1);  // the same configuration again restarts nothing
  gs::Config b;
  b.Mode = "profiles";
  sup.SetConfig(b);
  EXPECT_EQ(waitRuns(2), 2);
  // The second run may not have written its configuration yet, so the file is polled for the new
  // mode.
  for (int i = 0; i < 3000 && s.Read("config").find("profiles") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.Read("config"), *sup.configLine());
  {
    std::lock_guard l(mu);
    // A restart caused by a configuration change takes no backoff sleep.
    EXPECT_TRUE(sleeps.empty());  // a reconfiguration waits for nothing
  }

  // From now on every run fails at once after an error status.
  std::ofstream(s.Path("script"))
      << "append " << s.Path("runs") << "\n"
      << R"(out {"type":"status","state":"error","reason":"pm_lost"})" "\n"
      << "exit 1\n";
  // a differs from b, so this restarts the sensor under the failing script.
  sup.SetConfig(a);
  loop.join();
  std::lock_guard l(mu);
  // The backoff doubles after each failed run: 1 s, then 2 s, then 4 s.
  EXPECT_EQ(sleeps, (std::vector<base::time::Duration>{base::time::Second, base::time::Second * 2,
                                                       base::time::Second * 4}));
  // Three failed runs produce a single failure event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "game.sensor.failed");
  EXPECT_EQ(events[0].Attrs, (std::map<std::string, std::string>{
                                 {"reason", "pm_lost"}, {"path", QUORVIN_STANDIN},
                                 {"detail", "sensor exited with code 1"}}));
}

}  // namespace
}  // namespace quorvin::agent::gamesense

namespace quorvin::agent::gamesense {
namespace {

// A sensor that ends without reading its configuration is reported by what it wrote and how it
// ended, as one that ends later. The configuration line is larger than a pipe holds, so its
// write is still under way when the sensor ends, whatever the machine's load.
TEST(SupervisorWithStandIn, ASensorEndingBeforeItReadsItsConfigurationIsReportedByItsEnd) {
  struct Case {
    std::string name, script, reason, detail;
  };
  const std::vector<Case> cases = {
      {"an error status, then exit 1",
       R"(out {"type":"status","state":"error","reason":"pm_lost"})" "\nexit 1\n", "pm_lost",
       "sensor exited with code 1"},
      {"killed by a signal", "signal 9\n", "sensor_exited", "sensor exited with code -1"},
  };
  gs::Config big;
  big.Mode = "profiles";
  // 4096 profiles with IDs of at least 65 characters make a line over 256 KiB, which the assertion
  // at 597 checks.
  for (int i = 0; i < 4096; ++i) big.Profiles.push_back(gs::ConfigProfile{.ID = std::string(64, 'p') + std::to_string(i)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn s(c.script);
    std::mutex mu;
    std::vector<protocol::telemetry::Event> events;
    Supervisor sup{QUORVIN_STANDIN, [&](const protocol::telemetry::Event& e) {
                     std::lock_guard l(mu);
                     events.push_back(e);
                   }};
    // Discards diagnostic lines, which are not under test.
    sup.diag_log = [](std::string_view) {};
    base::context::CancelGuard scope = base::context::WithCancel(Context());
    int sleeps = 0;
    sup.sleep = [&](const Context& ctx, base::time::Duration) -> Error {
      // The third backoff sleep cancels the context, which ends Run.
      if (++sleeps == 3) scope.cancel();
      return ctx.Err();
    };
    sup.SetConfig(big);
    ASSERT_GT(sup.configLine()->size(), size_t(256) << 10);
    sup.Run(scope.ctx);
    std::lock_guard l(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "game.sensor.failed");
    EXPECT_EQ(events[0].Attrs, (std::map<std::string, std::string>{
                                   {"reason", c.reason}, {"path", QUORVIN_STANDIN}, {"detail", c.detail}}));
  }
}

}  // namespace
}  // namespace quorvin::agent::gamesense
