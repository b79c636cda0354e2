// Telemetry that arrives late (an agent back with days of outbox) and telemetry stamped ahead of
// the server's clock.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server-core/metrics/fixture_test.h"
#include "server-core/metrics/rules.h"

namespace quorvin::servercore::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kH10 = kDay + 10 * kHour;
// How far ahead of the server's clock a sample may be stamped and still be the present.
constexpr int64_t kTolerance = 600;
constexpr const char* kKind = "probe.icmp.rtt_ms";

class LateTest : public MetricsTest {
 protected:
  // Two hours of history, from 10:00 to 12:00 of kDay, one sample of value 10 at second 30 of
  // every minute, ingested while it was fresh and rolled up; then the clock moves to `now`, a
  // pass runs and retention (the defaults) removes what has expired. Returns the series id.
  int64_t History(const std::string& target, int64_t now) {
    now_ = kH10 + 3 * kHour;
    std::vector<Metric> packet;
    for (int64_t m = 0; m < 120; ++m) packet.push_back(M(kKind, target, 10, kH10 + m * kMin + 30));
    const int64_t id = IdOf(Ingest(packet), packet[0]);
    EXPECT_FALSE(store_->Rollup(ctx_));
    now_ = now;
    EXPECT_FALSE(store_->Rollup(ctx_));
    EXPECT_FALSE(store_->Retention(ctx_, kDefaultRetention));
    return id;
  }
  std::vector<Point> Points(const std::string& target, int64_t from, int64_t to) {
    Result<std::vector<Point>> p = store_->Query(ctx_, "agent_a", kKind, target, "", from, to, 0);
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : std::vector<Point>{};
  }
  static std::optional<double> ValueAt(const std::vector<Point>& points, int64_t ts) {
    for (const Point& p : points)
      if (p.TS.UnixSec() == ts) return p.Value;
    return std::nullopt;
  }
};

TEST_F(LateTest, FourDayOldSamplesLandInTheMinuteHourAndDayRowsAndInQuery) {
  const int64_t id = History("t", kH10 + 4 * 86400 + kHour);
  ASSERT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples"), 0);  // the raw tier keeps two days
  ASSERT_EQ(Row("rollup_1h", id, kH10), (Bucket{60, 600, 10, 10}));

  // One sample in a minute that has a row, one in a minute of an hour that has none.
  Ingest({M(kKind, "t", 40, kH10 + 5 * kMin + 10), M(kKind, "t", 70, kH10 - 30 * kMin)});
  EXPECT_EQ(store_->Dropped(), (DropCounts{}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples"), 0);
  EXPECT_EQ(Row("rollup_1m", id, kH10 + 5 * kMin), (Bucket{2, 50, 10, 40}));
  EXPECT_EQ(Row("rollup_1h", id, kH10), (Bucket{61, 640, 10, 40}));
  EXPECT_EQ(Row("rollup_1m", id, kH10 - 30 * kMin), (Bucket{1, 70, 70, 70}));
  EXPECT_EQ(Row("rollup_1h", id, kH10 - kHour), (Bucket{1, 70, 70, 70}));
  EXPECT_EQ(Row("rollup_1d", id, kDay), (Bucket{122, 1310, 10, 70}));

  // The hour around them is served from the minute rows.
  std::vector<Point> hour = Points("t", kH10 - kHour, kH10 + kHour);
  EXPECT_EQ(ValueAt(hour, kH10 + 5 * kMin), 25);
  EXPECT_EQ(ValueAt(hour, kH10 - 30 * kMin), 70);

  // Later passes find every tier in agreement and change nothing.
  const std::string tiers = Tiers(id);
  now_ += 6 * kHour;
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Tiers(id), tiers);
  EXPECT_THAT(Inconsistent(now_), IsEmpty());
}

TEST_F(LateTest, FortyDayOldSampleLandsInTheHourAndDayRowsOnly) {
  const int64_t id = History("t", kH10 + 40 * 86400 + kHour);
  ASSERT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1m"), 0);  // the minute tier keeps 30 days
  Ingest({M(kKind, "t", 40, kH10 + 5 * kMin + 10)});
  EXPECT_EQ(store_->Dropped(), (DropCounts{}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1m"), 0);
  EXPECT_EQ(Row("rollup_1h", id, kH10), (Bucket{61, 640, 10, 40}));
  EXPECT_EQ(Row("rollup_1d", id, kDay), (Bucket{121, 1240, 10, 40}));
  EXPECT_EQ(ValueAt(Points("t", kH10, kH10 + kHour), kH10), 640.0 / 61);

  const std::string tiers = Tiers(id);
  ASSERT_FALSE(store_->Rollup(ctx_));
  ASSERT_FALSE(store_->Retention(ctx_, kDefaultRetention));
  EXPECT_EQ(Tiers(id), tiers);
}

TEST_F(LateTest, SampleOlderThanEveryTierIsCountedAndLoggedOncePerPacket) {
  RetentionConfig rc = kDefaultRetention;
  rc.D1Seconds = 800 * 86400;
  store_->SetRetention(rc);
  const std::filesystem::path logPath = std::filesystem::path(db_.dir()) / "metrics.log";
  ASSERT_FALSE(base::log::Open(logPath.string()));
  const int64_t old = now_ - 900 * 86400;
  Ingest({M(kKind, "gone", 1, old), M(kKind, "gone", 2, old + 60), M(kKind, "gone", 3, old + 120),
          M(kKind, "kept", 4, now_ - 700 * 86400)},
         "agent_late");
  base::log::Close();
  EXPECT_EQ(store_->Dropped(), (DropCounts{0, 3}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM series WHERE target = 'gone'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1d"), 1);  // the 700-day-old one

  std::ifstream in(logPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string l; std::getline(split, l);)
    if (l.find("agent_late") != std::string::npos) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_THAT(lines[0], HasSubstr("dropped 3 samples"));
}

TEST_F(LateTest, LateSamplesPurgedWithTheirRangeLeaveNothing) {
  // The purged range: twenty whole minutes of the history, four days back.
  const int64_t from = kH10 + 20 * kMin, to = kH10 + 40 * kMin;
  const int64_t now = kH10 + 4 * 86400 + kHour;
  auto lateInRange = [&](const std::string& target) {
    std::vector<Metric> p;
    for (int64_t s = from + 5; s < to; s += 97) p.push_back(M(kKind, target, 1000, s));
    p.push_back(M(kKind, target, 2000, from + 5));  // a repeat of a second
    return p;
  };
  // L: the late packet; U: a rollup pass; T: retention; P: the purge of [from, to).
  const char* orders[] = {"LP", "LPUT", "LUPTU", "LTUPU", "ULTPTU", "LLPU"};
  for (const char* order : orders) {
    SCOPED_TRACE(order);
    const std::string target = std::string("t") + order;
    const int64_t id = History(target, now);
    for (const char* op = order; *op; ++op) {
      switch (*op) {
        case 'L': Ingest(lateInRange(target)); break;
        case 'U': ASSERT_FALSE(store_->Rollup(ctx_)); break;
        case 'T': ASSERT_FALSE(store_->Retention(ctx_, kDefaultRetention)); break;
        case 'P': {
          PurgeCounts pc;
          ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, from, to, pc));
          break;
        }
      }
    }
    for (const char* t : {"all_samples", "rollup_1m"})
      EXPECT_EQ(QueryInt(std::string("SELECT COUNT(*) FROM ") + t + " WHERE series_id = ? AND ts >= ? AND ts < ?",
                         {id, from, to}),
                0)
          << t;
    // What remains of the hour and the day is the history outside the range, nothing late.
    EXPECT_EQ(Row("rollup_1h", id, kH10), (Bucket{40, 400, 10, 10}));
    EXPECT_EQ(Row("rollup_1d", id, kDay), (Bucket{100, 1000, 10, 10}));
    EXPECT_THAT(Inconsistent(now_), IsEmpty());
  }
}

TEST_F(LateTest, RangePurgeChangesAnHourHoldingAFoldedSampleOnlyByWhatItsRangeHeld) {
  // An hour of history, 9:00 to 10:00, a sample of value 10 every 20 s. Thirty days and thirty
  // minutes after it ended the minute rows are past their retention, but the hourly retention
  // pass has not run yet: they are still there, and a late sample is folded into the hour and
  // day rows only.
  const int64_t h9 = kDay + 9 * kHour;
  now_ = kDay + 11 * kHour;
  std::vector<Metric> packet;
  for (int64_t s = 0; s < kHour; s += 20) packet.push_back(M(kKind, "t", 10, h9 + s));
  const int64_t id = IdOf(Ingest(packet), packet[0]);
  ASSERT_FALSE(store_->Rollup(ctx_));
  now_ = kDay + 30 * 86400 + 9 * kHour + 30 * kMin;  // the last retention pass
  ASSERT_FALSE(store_->Rollup(ctx_));
  ASSERT_FALSE(store_->Retention(ctx_, kDefaultRetention));
  ASSERT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples"), 0);
  ASSERT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1m"), 60);
  now_ = kDay + 30 * 86400 + 10 * kHour + 30 * kMin;

  Ingest({M(kKind, "t", 40, h9 + 30 * kMin + 7)});
  EXPECT_EQ(Row("rollup_1m", id, h9 + 30 * kMin), (Bucket{3, 30, 10, 10}));
  const Bucket folded{181, 1840, 10, 40};
  ASSERT_EQ(Row("rollup_1h", id, h9), folded);
  ASSERT_EQ(Row("rollup_1d", id, kDay), folded);

  struct Step {
    const char* name;
    int64_t from, to;
    RangeCounts want;
    Bucket after;  // the hour and the day
  };
  const Step steps[] = {
      // Nothing stored in range: nothing changes.
      {"nine seconds holding nothing", h9 + 50 * kMin + 1, h9 + 50 * kMin + 10, {0, 0, 0, 0}, folded},
      // Ten minutes of 30 samples go; the folded one, the least and the greatest value stay.
      {"ten whole minutes", h9 + 10 * kMin, h9 + 20 * kMin, {0, 10, 0, 0}, {151, 1540, 10, 40}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    RangeCounts preview;
    ASSERT_FALSE(store_->CountRange(ctx_, {{id}}, s.from, s.to, preview));
    EXPECT_EQ(preview, s.want);
    PurgeCounts pc;
    ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, s.from, s.to, pc));
    EXPECT_EQ(pc, (PurgeCounts{0, s.want.Rollups(), 0}));
    EXPECT_EQ(Row("rollup_1h", id, h9), s.after);
    EXPECT_EQ(Row("rollup_1d", id, kDay), s.after);
    // Neither a pass over the minutes nor retention of them takes anything more.
    ASSERT_FALSE(store_->Rollup(ctx_));
    EXPECT_EQ(Row("rollup_1h", id, h9), s.after);
    EXPECT_EQ(Row("rollup_1d", id, kDay), s.after);
  }
  ASSERT_FALSE(store_->Retention(ctx_, kDefaultRetention));
  ASSERT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1m"), 0);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1h", id, h9), steps[1].after);
  EXPECT_EQ(Row("rollup_1d", id, kDay), steps[1].after);
}

TEST_F(LateTest, FoldMakesNoRowForABucketStillOpenWhichGetsTheSampleFromItsOwnPass) {
  struct Case {
    const char* name;
    int64_t rawKeep;
    int64_t now;   // when the late sample comes
    int64_t late;  // its time
    bool hourOpen;
  };
  // Raw samples kept for less than a day, then for less than an hour.
  const Case cases[] = {
      {"the current day", 3 * kHour, kDay + 12 * kHour + 30 * kMin, kDay + 8 * kHour + 20 * kMin + 30, false},
      {"the current hour and day", 30 * kMin, kDay + 12 * kHour + 50 * kMin, kDay + 12 * kHour + 10 * kMin + 30,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetentionConfig rc = kDefaultRetention;
    rc.RawSeconds = c.rawKeep;
    store_->SetRetention(rc);
    const std::string target = c.name;
    // One fresh sample a minute over the last twenty, rolled up.
    now_ = c.now;
    std::vector<Metric> fresh;
    for (int64_t m = 1; m <= 20; ++m) fresh.push_back(M(kKind, target, 10, c.now - m * kMin + 5));
    const int64_t id = IdOf(Ingest(fresh), fresh[0]);
    ASSERT_FALSE(store_->Rollup(ctx_));

    Ingest({M(kKind, target, 40, c.late)});
    ASSERT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE series_id = ? AND ts = ?", {id, c.late}), 0);
    EXPECT_EQ(Row("rollup_1m", id, alignDown(c.late, kMin)), (Bucket{1, 40, 40, 40}));
    if (c.hourOpen) {
      EXPECT_FALSE(Row("rollup_1h", id, alignDown(c.late, kHour)));
    } else {
      EXPECT_EQ(Row("rollup_1h", id, alignDown(c.late, kHour)), (Bucket{1, 40, 40, 40}));
    }
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1d WHERE series_id = ?", {id}), 0);

    // Once the day has ended, passes (every five minutes) and retention (hourly) have brought
    // every tier to the 21 samples, each counted once.
    for (int64_t t = c.now + 5 * kMin; t <= kDay + 86400 + 5 * kMin; t += 5 * kMin) {
      now_ = t;
      ASSERT_FALSE(store_->Rollup(ctx_));
      if (t % kHour == 0) ASSERT_FALSE(store_->Retention(ctx_, rc));
    }
    for (const char* table : {"rollup_1m", "rollup_1h", "rollup_1d"})
      EXPECT_EQ(QueryInt(std::string("SELECT SUM(cnt) FROM ") + table + " WHERE series_id = ?", {id}), 21) << table;
    EXPECT_EQ(Row("rollup_1d", id, kDay), (Bucket{21, 240, 10, 40}));
    EXPECT_THAT(Inconsistent(now_), IsEmpty());
  }
}

TEST_F(LateTest, PurgeWaitingForALatePacketsTransactionStillTakesItsSamples) {
  const int64_t from = kH10 + 20 * kMin, to = kH10 + 40 * kMin;
  const int64_t id = History("t", kH10 + 4 * 86400 + kHour);
  std::vector<Metric> packet;
  for (int64_t s = from + 5; s < to; s += 97) packet.push_back(M(kKind, "t", 1000, s));

  Result<SeriesIDs> ids = store_->EnsureSeries(ctx_, "agent_a", "site_default", packet);
  ASSERT_TRUE(ids);
  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(store_->InsertSamples(ctx_, *tx, "agent_a", *ids, packet));
  // The purge waits for the writer the packet's transaction holds, whenever it gets there.
  std::future<Error> purge = std::async(std::launch::async, [&] {
    PurgeCounts pc;
    return store_->PurgeRange(ctx_, {{id}}, from, to, pc);
  });
  purge.wait_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(tx->Commit());
  EXPECT_FALSE(purge.get());
  store_->UpdateLatest("agent_a", *ids, packet);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM rollup_1m WHERE series_id = ? AND ts >= ? AND ts < ?", {id, from, to}), 0);
  EXPECT_EQ(Row("rollup_1h", id, kH10), (Bucket{40, 400, 10, 10}));
  EXPECT_EQ(Row("rollup_1d", id, kDay), (Bucket{100, 1000, 10, 10}));
}

TEST_F(LateTest, SampleOnTheEdgeOfTheRawTierJoinsTheSamplesItsMinuteStillHas) {
  // Retention has not yet run: raw samples of a minute just past the raw horizon are still there.
  now_ = kH10 + 5 * kMin;
  const int64_t minute = kH10;
  const int64_t id = IdOf(Ingest({M(kKind, "t", 10, minute + 10), M(kKind, "t", 20, minute + 50)}),
                          M(kKind, "t", 0, 0));
  ASSERT_FALSE(store_->Rollup(ctx_));
  now_ = minute + 172800 + 30 * kMin;
  ASSERT_LT(minute + 30, now_ - 172800 + 600);  // older than the raw tier takes
  Ingest({M(kKind, "t", 30, minute + 30), M(kKind, "t", 99, minute + 10)});  // the second: a repeat
  EXPECT_EQ(Row("rollup_1m", id, minute), (Bucket{3, 60, 10, 30}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE series_id = ?", {id}), 3);
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1m", id, minute), (Bucket{3, 60, 10, 30}));
  EXPECT_EQ(Row("rollup_1h", id, minute), (Bucket{3, 60, 10, 30}));

  // A range purge that only overlaps the minute rebuilds it from its samples, late one included.
  PurgeCounts pc;
  ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, minute + 40, minute + 55, pc));
  EXPECT_EQ(Row("rollup_1m", id, minute), (Bucket{2, 40, 10, 30}));
  ASSERT_FALSE(store_->Retention(ctx_, kDefaultRetention));
  ASSERT_FALSE(store_->Rollup(ctx_));
  EXPECT_EQ(Row("rollup_1m", id, minute), (Bucket{2, 40, 10, 30}));
  EXPECT_EQ(Row("rollup_1h", id, minute), (Bucket{2, 40, 10, 30}));
}

TEST_F(LateTest, MinuteTheRawHorizonFallsInKeepsEveryRoundOfABacklog) {
  // An agent away for nearly two days sends its backlog: in the minute from 01:20, two failed
  // rounds and then one that passed. The raw tier's horizon (now less the raw retention plus
  // the margin) falls inside that minute when the backlog comes, or at its very end.
  struct Case {
    const char* name;
    std::vector<std::vector<int>> packets;  // indices of the rounds, one packet each 5 s
  };
  const Case cases[] = {
      {"one packet, oldest first", {{0, 1, 2}}},
      {"one packet, newest first", {{2, 1, 0}}},
      {"two packets 5 s apart", {{0, 1}, {2}}},
  };
  // Seconds after the minute's start: between the failed rounds, between them and the passed
  // one, and late enough that the second packet finds the horizon past the minute.
  const int64_t splits[] = {15, 30, 57};
  int64_t run = 0;
  for (const Case& c : cases) {
    for (const int64_t split : splits) {
      SCOPED_TRACE(testing::Message() << c.name << ", horizon at second " << split);
      // Each run on days of its own, the clock only moving forward.
      const int64_t day = kDay + 3 * 86400 * run++;
      const int64_t minute = day + kHour + 20 * kMin;
      const std::string monitor = "probe_" + std::to_string(run);
      const Metric rounds[] = {M("probe.round.ok", "t", 0, minute + 10, monitor),
                               M("probe.round.ok", "t", 0, minute + 20, monitor),
                               M("probe.round.ok", "t", 1, minute + 40, monitor)};
      // The agent's last round before it went away, rolled up while fresh.
      now_ = minute - 2 * kHour + 5;
      const int64_t id = IdOf(Ingest({M("probe.round.ok", "t", 1, minute - 2 * kHour, monitor)}), rounds[0]);
      ASSERT_FALSE(store_->Rollup(ctx_));
      const int64_t back = minute + kDefaultRetention.RawSeconds - 10 * kMin + split;
      now_ = back;
      ASSERT_FALSE(store_->Rollup(ctx_));
      ASSERT_FALSE(store_->Retention(ctx_, kDefaultRetention));

      for (size_t p = 0; p < c.packets.size(); ++p) {
        now_ = back + 5 * static_cast<int64_t>(p);
        std::vector<Metric> packet;
        for (int k : c.packets[p]) packet.push_back(rounds[k]);
        Ingest(packet);
      }
      now_ = back + 5 * kMin;
      ASSERT_FALSE(store_->Rollup(ctx_));

      const Bucket all{3, 1, 0, 1};
      EXPECT_EQ(Row("rollup_1m", id, minute), all);
      EXPECT_EQ(Row("rollup_1h", id, minute - 20 * kMin), all);
      EXPECT_EQ(Row("rollup_1d", id, day), all);
      Result<TargetAvailability> hour =
          store_->AvailabilityForTarget(ctx_, monitor, minute - 20 * kMin, minute + 40 * kMin);
      ASSERT_TRUE(hour) << hour.error().text();
      EXPECT_EQ(hour->total.Rounds, 3);
      EXPECT_EQ(hour->total.OKRounds, 1);
      EXPECT_THAT(Inconsistent(now_), IsEmpty());
    }
  }
}

// The cached latest value of the host CPU, as the status views read it.
std::optional<TargetValue> Cpu(Store& s) {
  Result<std::vector<TargetValue>> v = s.LatestPerSeries(Context(), "agent_a", "host.cpu.pct", "host", 0);
  EXPECT_TRUE(v) << v.error().text();
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

TEST_F(LateTest, SampleStampedFarAheadIsStoredButNeverTheLatestValue) {
  const int64_t t = now_;
  const int64_t year = 365 * 86400;
  Ingest({M("host.cpu.pct", "host", 30, t - 60)});
  Ingest({M("host.cpu.pct", "host", 99, t + year)});
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM all_samples WHERE ts = ?", {t + year}), 1);
  EXPECT_EQ(Cpu(*store_)->Value, 30);

  // The tolerance: ten minutes ahead still counts as the present, one second more does not.
  struct Step {
    int64_t ts;
    double value;
    double want;
  };
  now_ = t + 60;
  const Step steps[] = {
      {t + 60, 12, 12},
      {t + 60 + kTolerance + 1, 77, 12},
      {t + 60 + kTolerance, 50, 50},
  };
  for (const Step& s : steps) {
    Ingest({M("host.cpu.pct", "host", s.value, s.ts)});
    EXPECT_EQ(Cpu(*store_)->Value, s.want) << s.ts - now_;
  }

  // Read back from the database (a restart, a purge of the newest sample) the same rule holds.
  Reopen();
  EXPECT_EQ(Cpu(*store_)->Value, 50);
  PurgeCounts pc;
  const int64_t id = QueryInt("SELECT id FROM series");
  ASSERT_FALSE(store_->PurgeRange(ctx_, {{id}}, t + 60 + kTolerance, t + 61 + kTolerance, pc));
  EXPECT_EQ(Cpu(*store_)->Value, 12);
  Ingest({M("host.cpu.pct", "host", 5, t + 120)});
  EXPECT_EQ(Cpu(*store_)->Value, 5);
  now_ = t + year;  // the future arrives: the sample is as present as any
  Reopen();
  EXPECT_EQ(Cpu(*store_)->Value, 99);
}

}  // namespace
}  // namespace quorvin::servercore::metrics
