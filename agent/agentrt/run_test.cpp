#include "agent/agentrt/run_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agentrt/agentrt.h"
#include "agent/agentrt/fixture_test.h"

namespace quorvin::agent::agentrt {
namespace {

namespace fs = std::filesystem;
using base::time::Second;

// The two servers point at loopback ports 1 and 2; every test replaces the worker, so the fake
// workers never dial them.
Config twoServers(const std::string& dir, permission::Set granted = {}) {
  Config c;
  c.DataDir = dir;
  c.Policy = permission::Policy{granted, "server_config", false};
  c.Servers.push_back(ServerConfig{.Name = "a", .URL = "http://127.0.0.1:1"});
  c.Servers.push_back(ServerConfig{.Name = "b", .URL = "http://127.0.0.1:2"});
  return c;
}

// Tests that exercise the real sensor lookup clear locateSensor (and probeSensor) afterwards and
// steer it through QUORVIN_SENSOR_PATH instead.
runSeams fakeSeams(workerFunc w) {
  runSeams s;
  s.platform = std::make_shared<FakePlatform>();
  s.probes.icmpErrorCaptureCapable = [] { return false; };
  s.probes.locateSensor = [] { return std::nullopt; };
  s.worker = std::move(w);
  return s;
}

// Every row the outbox holds for server, after the run that wrote them ended.
wal::Records stored(const std::string& dir, const std::vector<std::string>& servers, const std::string& server) {
  // Reopens the outbox the run used, so it works only after that run has closed it.
  auto st = wal::Store::Open(dir + "/wal", servers, false, Duration());
  EXPECT_TRUE(st) << st.error().text();
  wal::Records all;
  // Reads batches of up to 100000 rows until NextBatch fails or has nothing left; acking each
  // batch is what moves it on to the next one.
  for (;;) {
    auto b = (*st)->NextBatch(server, 100000);
    if (!b || !b->has_value()) break;
    const wal::Records& r = (*b)->Records;
    if (wal::rowsOf(r) == 0) {  // a fresh outbox's first, empty batch
      EXPECT_FALSE((*st)->FastForward((*b)->Seq));
    }
    all.Metrics.insert(all.Metrics.end(), r.Metrics.begin(), r.Metrics.end());
    all.Events.insert(all.Events.end(), r.Events.begin(), r.Events.end());
    EXPECT_FALSE((*st)->Ack(server, (*b)->Seq));
  }
  (void)(*st)->Close();
  return all;
}

// The bool comparison adds 0 or 1 for each metric.
int countKind(const wal::Records& r, const std::string& kind) {
  int n = 0;
  for (const auto& m : r.Metrics) n += m.Kind == kind;
  return n;
}

// The worker sleeps until its context is cancelled, so the run ends only through the cancel below.
TEST(Run, CancelStopsEverythingAndGivesNone) {
  TempDir dir;
  std::atomic<int> workers{0};
  auto seams = fakeSeams([&](const Context& ctx, serverRuntime& rt, const identity::Credential&, const runEnv& env) {
    EXPECT_EQ(env.key.size(), 64u);
    // The config sets no UploadInterval, so this checks the default drain of 30 s.
    EXPECT_EQ(rt.drain, Second * 30);
    workers++;
    (void)ctx.Sleep(Duration(INT64_MAX));
    return Error();
  });
  base::context::CancelGuard scope = base::context::WithCancel(Context());
  const Context ctx = scope.ctx;
  Error got;
  std::thread t([&] { got = runWith(ctx, twoServers(dir.path), seams); });
  while (workers < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  scope.cancel();
  t.join();
  // Cancellation is a normal end: runWith reports no error.
  EXPECT_FALSE(got) << got.text();
  // The first self-metrics round runs at start, for every server.
  for (const char* s : {"a", "b"}) {
    wal::Records r = stored(dir.path, {"a", "b"}, s);
    EXPECT_GE(countKind(r, "agent.uptime_s"), 1) << s;
    EXPECT_GE(countKind(r, "agent.wal_pending"), 1) << s;
  }
}

// Worker a sleeps 20 ms so that it finishes after b; the joined text still lists a first, which
// shows the order comes from the configuration and not from finish time.
TEST(Run, WorkerErrorsJoinInConfigurationOrder) {
  TempDir dir;
  const Error errA = base::errors::New("boom a");
  const Error errB = base::errors::New("boom b");
  auto seams = fakeSeams([&](const Context&, serverRuntime& rt, const identity::Credential&, const runEnv&) {
    if (rt.cfg.Name == "a") std::this_thread::sleep_for(std::chrono::milliseconds(20));  // ends last
    return rt.cfg.Name == "a" ? errA : errB;
  });
  Config c = twoServers(dir.path);
  std::mutex mu;
  std::vector<Event> events;
  // OnEvent can be called from the worker threads, hence the mutex.
  c.OnEvent = [&](const Event& e) {
    std::lock_guard l(mu);
    events.push_back(e);
  };
  Error got = runWith(Context(), c, seams);
  EXPECT_EQ(got.text(), "server \"a\": boom a\nserver \"b\": boom b");
  EXPECT_TRUE(base::errors::Is(got, errA));
  EXPECT_TRUE(base::errors::Is(got, errB));
  // Each member tells its server.
  EXPECT_TRUE(ServerStoppedWith(got, "a", errA));
  EXPECT_TRUE(ServerStoppedWith(got, "b", errB));
  EXPECT_FALSE(ServerStoppedWith(got, "a", errB));
  EXPECT_FALSE(ServerStoppedWith(got, "c", errA));
  // One Stopped event per server; AgentID stays empty because the fake workers open no session.
  ASSERT_EQ(events.size(), 2u);
  for (const Event& e : events) {
    EXPECT_EQ(e.Kind, EventKind::Stopped);
    EXPECT_TRUE(e.AgentID.empty());
  }
}

// Bad input is rejected before anything runs: the wire format check is case-sensitive, and an
// empty server list is an error.
TEST(Run, StartUpFailuresReturnBeforeAnythingRuns) {
  TempDir dir;
  Config c = twoServers(dir.path);
  c.WireFormat = "JSON";
  EXPECT_EQ(runWith(Context(), c, fakeSeams({})).text(), "wire format must be 'protobuf' or 'json', got \"JSON\"");
  c = twoServers(dir.path);
  c.Servers.clear();
  EXPECT_EQ(runWith(Context(), c, fakeSeams({})).text(), "agentrt: Config.Servers must name at least one server");
  // No wal directory exists, so validation happens before the outbox is opened.
  EXPECT_FALSE(fs::exists(dir.path + "/wal"));
}

// Two servers get the same overload event, once 300 s have passed since the last check.
TEST(SelfMetrics, OverloadEventSharedByServers) {
  TempDir dir;
  auto st = wal::Store::Open(dir.path + "/wal", {"a", "b"}, false, Duration());
  ASSERT_TRUE(st);
  // The clock lambda reads now by reference, so assigning to now moves time for both the gate and
  // selfMetrics.
  Time now = Time::Unix(1'700'000'000);
  base::time::Clock clock = [&] { return now; };
  // A gate with a limit of 1: the first Acquire takes the only slot and the second is turned away,
  // which is counted as one abandoned probe.
  auto gate = std::make_shared<collector::ProbeGate>(1, clock);
  ASSERT_EQ(gate->Acquire(Context(), now), collector::GateOutcome::kAdmitted);
  ASSERT_EQ(gate->Acquire(Context(), now.Add(-Second)), collector::GateOutcome::kTurnedAway);

  // The limit of 16 only appears in the event's attrs; the start time is the current now.
  selfMetrics self({"a", "b"}, st->get(), gate, 16, now, clock);
  self.round();  // at start: no check is due yet
  // 299 s after start the 300 s window has not yet passed, so no event is written.
  now = now.Add(Second * 299);
  self.round();
  // Now 301 s have passed since start, so the check is due and window_s reports 301.
  now = now.Add(Second * 2);
  self.round();
  (void)(*st)->Close();
  st = {base::errors::New("closed")};

  std::string id;
  for (const char* s : {"a", "b"}) {
    wal::Records r = stored(dir.path, {"a", "b"}, s);
    // Three rounds give three uptime metrics for each server.
    EXPECT_EQ(countKind(r, "agent.uptime_s"), 3);
    ASSERT_EQ(r.Events.size(), 1u) << s;
    const auto& e = r.Events[0];
    EXPECT_EQ(e.Type, "probe.overload");
    EXPECT_EQ(e.Message, "probe concurrency limit reached: 1 probes were skipped");
    EXPECT_EQ(e.Attrs, (std::map<std::string, std::string>{{"abandoned", "1"}, {"window_s", "301"}, {"limit", "16"}}));
    // Both servers carry the same event ID, so one event was appended to each outbox.
    if (id.empty()) id = e.ID;
    EXPECT_EQ(e.ID, id);
    // Each round counts the rows of the rounds before it.
    EXPECT_EQ(r.Metrics[1].Kind, "agent.wal_pending");
    EXPECT_DOUBLE_EQ(r.Metrics[1].Value, 0);
    // Each round writes two metrics, so index 5 is the third round's wal_pending: the two earlier
    // rounds times 2 rows gives 4.
    EXPECT_DOUBLE_EQ(r.Metrics[5].Value, 4);
  }
}

TEST(Game, FailedAppendIsRequeued) {
  // The recorder is fed one host second directly, so no sensor process is needed.
  gamesense::Supervisor sup("/nonexistent", {});
  protocol::gamesense::HostSec h;
  h.TS = Time::Unix(1'700'000'000);
  h.HostSample.Quality = {"partial"};
  sup.recorder().hostSec(h);

  int calls = 0;
  // The first drain's append fails; the record must go back to the recorder.
  drainGame(sup, [&](wal::Records r) -> Result<int64_t> {
    calls++;
    EXPECT_EQ(r.GameHostSeconds.size(), 1u);
    return base::errors::New("disk full");
  });
  wal::Records got;
  // The second drain receives that same requeued record, and its append succeeds.
  drainGame(sup, [&](wal::Records r) -> Result<int64_t> {
    calls++;
    got = std::move(r);
    return int64_t{0};
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(got.GameHostSeconds.size(), 1u);
  // After a successful append nothing is left, so drainGame must not call append at all.
  drainGame(sup, [&](wal::Records) -> Result<int64_t> {
    ADD_FAILURE() << "nothing left to drain";
    return int64_t{0};
  });
}

TEST(Game, SensorConfigFromPush) {
  config::GameConfig g;
  g.Version = 9;
  g.Profiles.push_back({"gprof_1", "Game", std::vector<std::string>{"game.exe"}, 144, "diag"});
  // The gpu argument is passed through to GPU unchanged.
  auto c = gameConfigApplier::sensorConfig(g, true);
  EXPECT_TRUE(c.GPU);
  EXPECT_EQ(c.Mode, "profiles");
  ASSERT_EQ(c.Profiles.size(), 1u);
  EXPECT_EQ(c.Profiles[0].ID, "gprof_1");
  EXPECT_EQ(c.Profiles[0].TargetFPS, 144);
  EXPECT_EQ(c.Profiles[0].Tier, "diag");
  // With RecordUnmatched set, the mode changes from "profiles" to "all".
  g.RecordUnmatched = true;
  EXPECT_EQ(gameConfigApplier::sensorConfig(g, false).Mode, "all");
}

// The stand-in sensor fails its probe: the first run records one notice; a second run in this
// process, for the same path and reason, records none.
TEST(Run, BlockedSensorNoticeOncePerProcess) {
  TempDir dir;
  const std::string script = dir.path + "/script";
  std::ofstream(script) << "exit 3\n";
  setenv("QUORVIN_STANDIN_SCRIPT", script.c_str(), 1);
  setenv("QUORVIN_SENSOR_PATH", QUORVIN_STANDIN, 1);
  auto seams = fakeSeams([](const Context&, serverRuntime& rt, const identity::Credential&, const runEnv&) {
    EXPECT_FALSE(rt.game) << "no game sensing with a failed probe";
    return Error();
  });
  // Clearing the fake lookup makes the run find the sensor through QUORVIN_SENSOR_PATH.
  seams.probes.locateSensor = {};
  Config c = twoServers(dir.path, permission::NewSet({"game.process.detect"}));
  // Two runs in the same process with the same path and reason; only the first may report the
  // notice.
  for (int i = 0; i < 2; i++) EXPECT_FALSE(runWith(Context(), c, seams));
  unsetenv("QUORVIN_SENSOR_PATH");
  unsetenv("QUORVIN_STANDIN_SCRIPT");

  int notices = 0;
  for (const auto& e : stored(dir.path, {"a", "b"}, "a").Events) {
    if (e.Type != "game.sensor.blocked") continue;
    notices++;
    EXPECT_EQ(e.Attrs.at("reason"), "probe_failed");
    EXPECT_EQ(e.Attrs.at("path"), QUORVIN_STANDIN);
    EXPECT_EQ(e.Message, "game sensor installed but unavailable");
  }
  EXPECT_EQ(notices, 1);
  // The notice goes only to the first server's outbox.
  EXPECT_TRUE(stored(dir.path, {"a", "b"}, "b").Events.empty());
}

// A sensor whose probe answers ok runs for the first server once a game configuration is pushed,
// and what it reports reaches that server's outbox; the second server gets no game applier.
TEST(Run, GameSensingStartsOnPush) {
  TempDir dir;
  const std::string sensor = dir.path + "/quorvin-sensor";
  std::ofstream(dir.path + "/probe.script")
      << R"(out {"type":"probe","proto":4,"sensor_version":"1","ok":true})" "\n";
  std::ofstream(dir.path + "/run.script")
      << "record " << dir.path << "/config\n"
      << R"(out {"type":"hello","proto":4,"sensor_version":"1","source":"standin","caps":["frames"]})" "\n"
      << R"(out {"type":"sec","ts":"2026-03-01T10:00:01Z","pid":7,"proc":"game.exe","frames":{"presented":60},"ft":{"avg":16,"p50":16,"p95":17,"p99":18,"max":20,"sd":1},"ft_hist":{"layout":"log24_v1","counts":null}})" "\n"
      << "wait_eof\n";
  std::ofstream(sensor) << "#!/bin/sh\n"
                        << "if [ \"$1\" = --probe ]; then export QUORVIN_STANDIN_SCRIPT=" << dir.path
                        << "/probe.script; else export QUORVIN_STANDIN_SCRIPT=" << dir.path << "/run.script; fi\n"
                        << "exec " << QUORVIN_STANDIN << "\n";
  // owner_all makes the wrapper executable.
  fs::permissions(sensor, fs::perms::owner_all);
  setenv("QUORVIN_SENSOR_PATH", sensor.c_str(), 1);

  auto seams = fakeSeams([&](const Context&, serverRuntime& rt, const identity::Credential&, const runEnv&) {
    if (rt.cfg.Name != "a") {
      EXPECT_FALSE(rt.game);
      return Error();
    }
    if (!rt.game) {
      ADD_FAILURE() << "the first server has no game applier";
      return Error();
    }
    config::GameConfig g;
    g.Profiles.push_back({"gprof_1", "Game", std::vector<std::string>{"game.exe"}, 60, "base"});
    rt.game->ApplyGameConfig(g);
    // Polls for up to 2000 × 5 ms = 10 s until the config file shows that the sensor has received
    // its configuration.
    for (int i = 0; i < 2000 && !fs::exists(dir.path + "/config"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Error();  // ends the run: the supervisor's last drain takes what the sensor said
  });
  seams.probes.locateSensor = {};
  seams.probes.probeSensor = {};
  Config c = twoServers(dir.path, permission::NewSet({"game.process.detect", "game.performance.read"}));
  // A 1 s upload interval, as drain.
  c.UploadInterval = Second;
  EXPECT_FALSE(runWith(Context(), c, seams));
  unsetenv("QUORVIN_SENSOR_PATH");

  std::string line;
  std::getline(std::ifstream(dir.path + "/config"), line);
  EXPECT_EQ(line,
            R"({"type":"config","proto":4,"gpu":false,"mode":"profiles","profiles":[{"id":"gprof_1","exe":["game.exe"],"target_fps":60,"tier":"base"}]})");
  auto st = wal::Store::Open(dir.path + "/wal", {"a", "b"}, false, Duration());
  ASSERT_TRUE(st);
  size_t runs = 0, buckets = 0;
  for (;;) {
    auto b = (*st)->NextBatch("a", 100000);
    if (!b || !b->has_value()) break;
    runs += (*b)->Records.GameRuns.size();
    buckets += (*b)->Records.GameBuckets.size();
    if (wal::rowsOf((*b)->Records) == 0) {
      EXPECT_FALSE((*st)->FastForward((*b)->Seq));
    }
    EXPECT_FALSE((*st)->Ack("a", (*b)->Seq));
  }
  EXPECT_GE(runs, 1u);
  // The single sec line yields exactly one bucket.
  EXPECT_EQ(buckets, 1u);
}

}  // namespace
}  // namespace quorvin::agent::agentrt
