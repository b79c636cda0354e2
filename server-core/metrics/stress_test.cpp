// Ingest, rollups, purges, retention and reads on five threads against one store, on a clock
// that runs fast (a minute per packet), then one final rollup pass: every coarse bucket must
// equal the aggregate of its finer rows wherever those still exist, and no sample, rollup row or
// cursor may belong to a series that is gone. QUORVIN_STRESS_SECONDS sets how long the threads
// run (default 3). Meant to run under ThreadSanitizer as well.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server-core/metrics/fixture_test.h"

namespace quorvin::servercore::metrics {
namespace {

using ::testing::IsEmpty;

// Short retention, so that the run crosses every tier's horizon many times.
constexpr RetentionConfig kRetention{3 * kHour, 12 * kHour, 3 * 86400, 0};
// Ingest takes these in turn by packet number (n % 3); the purge and read threads pick one at
// random, so every agent sees writes, purges and reads.
const char* const kAgents[] = {"agent_0", "agent_1", "agent_2"};

// Worker threads report through Fail and return at once; the test body checks firstErr_ only after
// every thread has joined.
class StressTest : public MetricsTest {
 protected:
  // The first error of any thread.
  void Fail(const std::string& where, const Error& e) {
    std::lock_guard lk(errMu_);
    // Only the first error is kept, under the lock, since several threads can fail at once; later
    // ones are dropped.
    if (firstErr_.empty()) firstErr_ = where + ": " + e.text();
  }

  std::vector<int64_t> AllIDs() {
    std::vector<int64_t> out;
    // If the read fails the list stays empty, and the purge loop then skips that round; rows whose
    // Scan fails are left out.
    Result<store::Rows> rows = db_->Read().Query(ctx_, "SELECT id FROM series ORDER BY id");
    if (!rows) return out;
    while (rows->Next()) {
      int64_t id = 0;
      if (!rows->Scan(id)) out.push_back(id);
    }
    return out;
  }

  std::mutex errMu_;
  std::string firstErr_;
};

TEST_F(StressTest, FiveThreadsThenOnePassLeaveConsistentTiersAndNoOrphans) {
  double seconds = 3;
  // A value that is not a number parses as 0 and is raised to the 0.1 s floor.
  if (const char* env = std::getenv("QUORVIN_STRESS_SECONDS")) seconds = std::max(0.1, std::atof(env));
  store_->SetRetention(kRetention);
  // Every worker loop polls stop, and each ends within one iteration after it is set.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> packets{0}, purges{0}, passes{0};

  std::thread ingest([&] {
    std::mt19937_64 rng(1);
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (int64_t n = 0; !stop; ++n) {
      // Each packet moves the shared clock on by one minute and stamps its samples against the new
      // value, so a few seconds of running cover many simulated hours.
      const int64_t now = now_ += kMin;
      const std::string agent = kAgents[n % 3];
      std::vector<Metric> packet;
      // Six series (k0 to k2, each with t0 and t1) and three samples per series per packet; values
      // run from 0 to 99.9.
      for (int s = 0; s < 6; ++s) {
        for (int k = 0; k < 3; ++k) {
          int64_t ts = now - static_cast<int64_t>(rng() % 30);
          if (rng() % 20 == 0) ts = now - static_cast<int64_t>(rng() % (4 * kHour));  // late, some too late
          double v = static_cast<double>(rng() % 1000) / 10;
          // About one sample in fifty is NaN or infinity, so the refused-sample path runs
          // alongside everything else.
          if (rng() % 50 == 0) v = odd[rng() % 2];
          Metric m = M("k" + std::to_string(s / 2), "t" + std::to_string(s % 2), v, ts);
          packet.push_back(m);
          if (rng() % 10 == 0) packet.push_back(m);  // duplicate
        }
      }
      // The same order as a real packet: series first, samples inside a transaction, and the
      // latest-value cache updated only after the commit succeeds.
      Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, agent, "site_default", packet);
      if (!ids) return Fail("ensure", ids.error());
      Result<store::Tx> tx = db_->Begin(ctx_);
      if (!tx) return Fail("begin", tx.error());
      if (Error e = store_->InsertSamples(ctx_, *tx, agent, *ids, packet)) return Fail("insert", e);
      if (Error e = tx->Commit()) return Fail("commit", e);
      store_->UpdateLatest(agent, *ids, packet);
      ++packets;
    }
  });
  std::thread rollup([&] {
    while (!stop) {
      if (Error e = store_->Rollup(ctx_)) return Fail("rollup", e);
      ++passes;
    }
  });
  std::thread purge([&] {
    std::mt19937_64 rng(2);
    for (int64_t n = 0; !stop; ++n) {
      std::vector<int64_t> ids = AllIDs();
      if (ids.empty()) continue;
      std::shuffle(ids.begin(), ids.end(), rng);
      // Keeps between 1 and min(size, 4) ids; with ten series, for example, 1 to 4 of them.
      ids.resize(1 + rng() % std::min<size_t>(ids.size(), 4));
      PurgeCounts pc;
      // Every 200th round purges a whole agent, every other 10th round one series, and the rest a
      // time range.
      if (n % 200 == 199) {
        Result<int64_t> gone = store_->PurgeAgent(ctx_, kAgents[rng() % 3]);
        if (!gone) return Fail("purge agent", gone.error());
      } else if (n % 10 == 9) {
        ids.resize(1);
        if (Error e = store_->PurgeSeriesIDs(ctx_, ids, pc)) return Fail("purge series", e);
      } else {
        // Ranges start up to 30 hours back, past the 12-hour minute-row retention, and run from 1
        // second to 2 hours.
        const int64_t from = now_ - static_cast<int64_t>(rng() % (30 * kHour));
        const int64_t to = from + 1 + static_cast<int64_t>(rng() % (2 * kHour));
        if (Error e = store_->PurgeRange(ctx_, ids, from, to, pc)) return Fail("purge range", e);
      }
      ++purges;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread retention([&] {
    while (!stop) {
      // Uses the same config as SetRetention, so sweeps and ingest agree on the tier horizons.
      if (Error e = store_->Retention(ctx_, kRetention)) return Fail("retention", e);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The readers only check that each call succeeds while writes and purges run; their results are
  // not compared.
  std::thread reads([&] {
    std::mt19937_64 rng(3);
    const std::vector<std::string> kinds = {"k0", "k1", "k2"};
    while (!stop) {
      const std::string agent = kAgents[rng() % 3];
      const int64_t now = now_;
      if (Result<std::vector<Point>> r = store_->Query(ctx_, agent, "k0", "", "", now - 86400, 0, 100); !r)
        return Fail("query", r.error());
      if (Result<std::vector<Point>> r = store_->LatestSnapshot(ctx_, agent, now - kHour); !r)
        return Fail("snapshot", r.error());
      if (auto r = store_->Summarize(ctx_, agent, kinds, "", "", {}, "worst", 0); !r) return Fail("summary", r.error());
      std::vector<int64_t> ids = AllIDs();
      RangeCounts rc;
      if (Error e = store_->CountRange(ctx_, ids, now - 6 * kHour, now - kHour, rc)) return Fail("count", e);
      if (auto r = store_->CleanupInventory(ctx_, "site_default"); !r) return Fail("inventory", r.error());
    }
  });

  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread* t : {&ingest, &rollup, &purge, &retention, &reads}) t->join();
  // join has already ordered the threads' writes to firstErr_ before this read, so no lock is
  // taken.
  ASSERT_EQ(firstErr_, "");

  // Run after every writer has stopped, so each coarse tier catches up before Inconsistent
  // compares it with its finer rows.
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_THAT(Inconsistent(now_), IsEmpty());
  EXPECT_EQ(Orphans(), 0);
  Stats st;
  ASSERT_FALSE(store_->Stats(ctx_, st));
  std::printf("left %lld series, %lld samples, %lld/%lld/%lld rollup rows\n", static_cast<long long>(st.Series),
              static_cast<long long>(st.Samples), static_cast<long long>(st.Rollup1m),
              static_cast<long long>(st.Rollup1h), static_cast<long long>(st.Rollup1d));
  // Simulated hours are measured from kDay + 12 * kHour to the clock's final value.
  std::printf("%lld packets, %lld purges, %lld rollup passes over %.0f simulated hours\n",
              static_cast<long long>(packets.load()), static_cast<long long>(purges.load()),
              static_cast<long long>(passes.load()), static_cast<double>(now_ - (kDay + 12 * kHour)) / kHour);
}

}  // namespace
}  // namespace quorvin::servercore::metrics
