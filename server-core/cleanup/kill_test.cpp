// A ranged cleanup job killed with SIGKILL at random points, then recovered and finished the way
// a restarted server does (Recover, Tick, a rollup pass), must leave the samples, the rollup
// tiers and the job's counts exactly as one uninterrupted run leaves them. The number of kills
// is QUORVIN_KILL_RUNS (default 50).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "server-core/cleanup/fixture_test.h"

namespace quorvin::servercore::cleanup {
namespace {

namespace fs = std::filesystem;

// What a run leaves behind: every sample count, rollup row and the job's record.
struct Outcome {
  std::string tiers;
  std::string job;
  bool operator==(const Outcome&) const = default;
};

class KillTest : public CleanupTest {
 protected:
  static constexpr int64_t kFrom = kDay + 5 * kHour + 20 * kMin + 30;
  static constexpr int64_t kTo = kDay + 9 * kHour + 40 * kMin + 15;

  // The prepared file: sixteen series (eight keys of two generations) with a sample every 20 s
  // from 04:00 to 12:00, rolled up, and one queued job that deletes [kFrom, kTo) from all of them.
  void SetUp() override {
    CleanupTest::SetUp();
    Populate();
    for (int k = 0; k < 8; ++k) {
      const ItemKey key{"agent_desk", "probe_home", "probe.k" + std::to_string(k), "192.168.1.1"};
      for (int64_t serial : {0, 1}) AddSeries(key, serial, kDay + 4 * kHour + serial, 8 * 180, 20);
    }
    ASSERT_FALSE(metrics_->Rollup(ctx_));
    job_ = Create(Request("all", {}, kFrom, kTo, true));
    svc_.reset();
    metrics_.reset();
    ASSERT_FALSE(db_.Close());
    ASSERT_FALSE(fs::exists(Template() + "-wal") && fs::file_size(Template() + "-wal") > 0);
  }

  std::string Template() const { return db_.path(); }

  // A fresh copy of the prepared file.
  std::string Copy(const std::string& name) {
    const std::string path = (fs::path(db_.dir()) / name).string();
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(path + ext);
    fs::copy_file(Template(), path);
    return path;
  }

  base::time::Clock Clock() const {
    const int64_t now = now_;
    return [now] { return base::time::Time::Unix(now); };
  }

  // One server process's tick, in a child: writes one byte to ready just before the tick.
  void TickInChild(const std::string& path, int ready) {
    auto db = store::Open(path);
    if (!db) ::_exit(2);
    metrics::Store m(db->get(), Clock());
    Service svc(db->get(), &m, Clock());
    char b = 1;
    if (::write(ready, &b, 1) != 1) ::_exit(3);
    Error e = svc.Tick(Context());
    (void)(*db)->Close();  // the parent judges the file itself, whatever the close did
    ::_exit(e ? 4 : 0);
  }

  // Runs a child tick; with a delay, kills it that long after it started the tick. Returns the
  // tick's duration when it ran to its end, and -1 when it was killed.
  double RunChild(const std::string& path, std::optional<std::chrono::microseconds> killAfter) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      TickInChild(path, fds[1]);
    }
    ::close(fds[1]);
    char b = 0;
    EXPECT_EQ(::read(fds[0], &b, 1), 1);
    ::close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    if (killAfter) {
      std::this_thread::sleep_for(*killAfter);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (WIFSIGNALED(status)) return -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return took;
  }

  // Restarts on the file as the server does (Recover, then a tick and a rollup pass) and reads
  // what is left. running tells whether the job was left running by the kill.
  Outcome Finish(const std::string& path, bool* running = nullptr) {
    auto db = store::Open(path);
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return {};
    metrics::Store m(db->get(), Clock());
    Service svc(db->get(), &m, Clock());
    if (running) {
      Result<cleanup::Job> j = svc.Job(ctx_, job_);
      *running = j && j->State == kJobRunning && j->DoneItems > 0;
    }
    EXPECT_FALSE(svc.Recover(ctx_));
    EXPECT_FALSE(svc.Tick(ctx_));
    EXPECT_FALSE(m.Rollup(ctx_));
    Outcome out;
    std::ostringstream tiers;
    for (const char* t : {"rollup_1m", "rollup_1h", "rollup_1d"}) {
      Result<store::Rows> rows = (*db)->Query(
          ctx_, std::string("SELECT series_id, ts, cnt, total, vmin, vmax FROM ") + t + " ORDER BY series_id, ts");
      EXPECT_TRUE(rows);
      while (rows && rows->Next()) {
        int64_t id = 0, ts = 0, cnt = 0;
        double total = 0, vmin = 0, vmax = 0;
        EXPECT_FALSE(rows->Scan(id, ts, cnt, total, vmin, vmax));
        tiers << t << " " << id << " " << ts << " " << cnt << " " << total << " " << vmin << " " << vmax << "\n";
      }
    }
    Result<store::Rows> rows = (*db)->Query(ctx_, "SELECT series_id, COUNT(*), SUM(value) FROM (SELECT series_id, ts, value FROM samples UNION ALL SELECT series_id, ts, value FROM recent_samples) GROUP BY series_id");
    EXPECT_TRUE(rows);
    while (rows && rows->Next()) {
      int64_t id = 0, n = 0;
      double sum = 0;
      EXPECT_FALSE(rows->Scan(id, n, sum));
      tiers << "samples " << id << " " << n << " " << sum << "\n";
    }
    out.tiers = tiers.str();
    Result<cleanup::Job> j = svc.Job(ctx_, job_);
    EXPECT_TRUE(j);
    if (j) {
      out.job = j->State + " " + std::to_string(j->DoneItems) + "/" + std::to_string(j->TotalItems) + " failed " +
                std::to_string(j->FailedItems) + ": " + std::to_string(j->Deleted.Samples) + " samples, " +
                std::to_string(j->Deleted.Rollups) + " rollups, " + std::to_string(j->Deleted.Series) + " series";
    }
    EXPECT_FALSE((*db)->Close());
    return out;
  }

  std::string job_;
};

TEST_F(KillTest, KilledRangeJobEndsLikeAnUninterruptedOne) {
  int runs = 50;
  if (const char* env = std::getenv("QUORVIN_KILL_RUNS")) runs = std::max(1, std::atoi(env));

  const std::string ref = Copy("reference.db");
  const double took = RunChild(ref, std::nullopt);
  ASSERT_GT(took, 0);
  const Outcome want = Finish(ref);
  ASSERT_NE(want.tiers, "");
  ASSERT_EQ(want.job.rfind("done 12/12 failed 0", 0), 0u) << want.job;

  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<int64_t> delay(0, static_cast<int64_t>(took * 1e6));
  int midJob = 0;
  for (int i = 0; i < runs; ++i) {
    const std::chrono::microseconds after(delay(rng));
    SCOPED_TRACE(testing::Message() << "kill " << i << " after " << after.count() << " us");
    const std::string path = Copy("killed.db");
    RunChild(path, after);
    bool running = false;
    const Outcome got = Finish(path, &running);
    if (running) ++midJob;
    ASSERT_EQ(got.job, want.job);
    ASSERT_EQ(got.tiers, want.tiers);
  }
  std::printf("%d kills, %d of them with the job part done; an uninterrupted tick took %.0f ms\n", runs, midJob,
              took * 1e3);
}

}  // namespace
}  // namespace quorvin::servercore::cleanup
