#include "agent/internal/wal/store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"

namespace quorvin::agent::wal {
namespace {

namespace fs = std::filesystem;
using base::time::Hour;
using base::time::Second;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// n metric rows whose values are first, first+1, ...
Records Rows(int64_t n, int64_t first = 1) {
  Records r;
  r.Metrics.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    r.Metrics.push_back({.TS = Time::Unix(1700000000), .Kind = "k", .Value = double(first + i)});
  return r;
}

std::vector<int64_t> Values(const Records& r) {
  std::vector<int64_t> out;
  for (const auto& m : r.Metrics) out.push_back(static_cast<int64_t>(m.Value));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wal-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/agent/wal";
    ASSERT_FALSE(base::log::Open(root_ + "/test.log"));
  }
  void TearDown() override {
    base::log::Close();
    fs::remove_all(root_);
  }

  std::unique_ptr<Store> Open(std::vector<std::string> servers = {"a", "b"}) {
    Options opts{.now = [this] { return now_; }, .files = files_};
    auto s = Store::Open(dir_, servers, true, Second, opts);
    EXPECT_TRUE(s) << s.error().text();
    return s ? std::move(*s) : nullptr;
  }

  // Plays a server whose watermark for this agent is `watermark` through the empty first batch
  // of an outbox that started afresh.
  void Resync(Store& s, const std::string& server, uint64_t watermark) {
    auto b = s.NextBatch(server, 500);
    ASSERT_TRUE(b && *b);
    ASSERT_EQ(rowsOf((*b)->Records), 0);
    ASSERT_FALSE(s.FastForward(watermark));
    ASSERT_FALSE(s.Ack(server, (*b)->Seq));
  }

  Batch Next(Store& s, const std::string& server, int64_t max_rows = 500) {
    auto b = s.NextBatch(server, max_rows);
    EXPECT_TRUE(b) << b.error().text();
    EXPECT_TRUE(b && *b);
    return b && *b ? std::move(**b) : Batch{};
  }

  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Log() { return Read(root_ + "/test.log"); }
  std::string State() { return Read(dir_ + "/state.json"); }
  size_t Segments() {
    auto segs = listSegments(dir_);
    return segs ? segs->size() : 0;
  }

  std::string root_, dir_;
  Time now_ = Time::Date(2026, 12, 14, 12, 0, 0, 0);
  FileOps files_;
};

TEST_F(StoreTest, OpenAndAppendArguments) {
  auto none = Store::Open(dir_, {}, true, Second);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "wal: Open needs at least one server name");
  EXPECT_FALSE(fs::exists(dir_));

  auto s = Open();
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  auto empty = s->Append("nobody", Records{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  auto unknown = s->Append("nobody", Rows(1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "wal: append for unknown server \"nobody\"");
  EXPECT_EQ(s->NextBatch("nobody", 500).error().text(), "wal: unknown server \"nobody\"");
  EXPECT_FALSE(s->Ack("nobody", 1));
  EXPECT_EQ(s->Pending("nobody"), 0);

  // The empty append used no group id: the first group is 1.
  ASSERT_TRUE(s->Append("a", Rows(1)));
  ASSERT_FALSE(s->Flush());
  auto segs = listSegments(dir_);
  ASSERT_TRUE(segs && segs->size() == 1);
  scanResult scan = scanSegment(segPath(dir_, (*segs)[0]), (*segs)[0]);
  ASSERT_EQ(scan.entries.size(), 1u);
  EXPECT_EQ(scan.entries[0].gid, 1u);
  EXPECT_EQ(fs::status(segPath(dir_, 1)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, NumberingIsDurableAcrossRestarts) {
  {
    auto s = Open();
    auto first = s->NextBatch("a", 500);  // the empty batch of a fresh outbox
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->Seq, 1u);
    EXPECT_EQ(State(), R"({"v":2,"next_seq":1001,"next_gid":1,"cursors":{"a":{"acked":0,"resync":true},"b":{"acked":0,"resync":true}}})");
    ASSERT_FALSE(s->FastForward(0));
    ASSERT_FALSE(s->Ack("a", 1));
    Resync(*s, "b", 0);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(s->Append("a", Rows(2)));
      Batch b = Next(*s, "a");
      EXPECT_EQ(b.Seq, uint64_t(3 + i));
      ASSERT_FALSE(s->Ack("a", b.Seq));
    }
    EXPECT_EQ(s->Pending("a"), 0);
  }
  auto s = Open();
  ASSERT_TRUE(s->Append("b", Rows(1)));
  EXPECT_EQ(Next(*s, "b").Seq, 1001u);
  EXPECT_EQ(State().find("resync"), std::string::npos);
}

TEST_F(StoreTest, FastForward) {
  struct Case {
    const char* name;
    int handed_out;  // data batches numbered before the call (after the empty first one)
    uint64_t watermark;
    uint64_t want_next;
    uint64_t want_floor;
  };
  const Case cases[] = {
      {"successor inside the block", 3, 9, 10, 1001},
      {"successor at the block's end", 3, 1000, 1001, 2001},
      {"beyond the floor", 3, 5000, 5001, 6001},
      {"below the numbers in use", 3, 2, 5, 1001},
      {"just below 2^63", 3, (1ull << 63) - 1, 1ull << 63, (1ull << 63) + 1000},
      {"at 2^63", 3, 1ull << 63, (1ull << 63) + 1, (1ull << 63) + 1001},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    auto s = Open({"a"});
    Resync(*s, "a", 0);
    for (int i = 0; i < c.handed_out; ++i) {
      ASSERT_TRUE(s->Append("a", Rows(1)));
      ASSERT_FALSE(s->Ack("a", Next(*s, "a").Seq));
    }
    ASSERT_FALSE(s->FastForward(c.watermark)) << c.name;
    if (c.watermark >= 1001) {
      EXPECT_NE(State().find(fmt::format("\"next_seq\":{}", c.watermark + 1)), std::string::npos)
          << c.name;
    }
    ASSERT_TRUE(s->Append("a", Rows(1)));
    EXPECT_EQ(Next(*s, "a").Seq, c.want_next) << c.name;
    EXPECT_NE(State().find(fmt::format("\"next_seq\":{}", c.want_floor)), std::string::npos)
        << c.name << ": " << State();
  }
  // The floor can run out.
  Write(dir_ + "/state.json", fmt::format(R"({{"v":2,"next_seq":{},"next_gid":1}})", kMax - 999));
  auto s = Open({"a"});
  ASSERT_TRUE(s->Append("a", Rows(1)));
  EXPECT_EQ(s->NextBatch("a", 500).error().text(),
            fmt::format("wal: next_seq {} cannot reserve a block of 1000", kMax - 999));
}

// A server that has stored the last numbers there are: its acknowledgement still takes the
// packet out, a batch already in flight goes out again under its own number, and nothing newer
// gets a number, not even after a restart: numbering never starts again from the bottom.
TEST_F(StoreTest, AWatermarkAtTheTopAcknowledgesAndNumberingStops) {
  const std::string exhausted = fmt::format("wal: next_seq {} cannot reserve a block of 1000", kMax);
  for (uint64_t watermark : {kMax - 1, kMax}) {
    SCOPED_TRACE(watermark);
    fs::remove_all(dir_);
    auto s = Open();
    Resync(*s, "a", 0);
    Resync(*s, "b", 0);
    ASSERT_TRUE(s->Append("a", Rows(2, 1)));
    ASSERT_TRUE(s->Append("b", Rows(3, 10)));
    ASSERT_FALSE(s->Flush());  // both batches come from a segment file
    Batch a = Next(*s, "a");
    Batch b = Next(*s, "b");

    ASSERT_FALSE(s->FastForward(watermark));
    ASSERT_FALSE(s->Ack("a", a.Seq));
    EXPECT_EQ(s->Pending("a"), 0);
    EXPECT_NE(State().find(fmt::format("\"next_seq\":{}", kMax)), std::string::npos) << State();
    ASSERT_TRUE(s->Append("a", Rows(1, 100)));
    auto none = s->NextBatch("a", 500);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), exhausted);

    ASSERT_FALSE(s->Close());
    s.reset();
    s = Open();
    Batch again = Next(*s, "b");
    EXPECT_EQ(again.Seq, b.Seq);
    EXPECT_EQ(Values(again.Records), (std::vector<int64_t>{10, 11, 12}));
    ASSERT_FALSE(s->Ack("b", again.Seq));
    EXPECT_EQ(s->Pending("b"), 0);
    auto still = s->NextBatch("a", 500);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().text(), exhausted);
    EXPECT_EQ(s->Pending("a"), 1);  // kept, not sent under a used number
  }

  // An outbox that started afresh learns it from the acknowledgement of its empty first batch.
  fs::remove_all(dir_);
  auto s = Open({"a"});
  Resync(*s, "a", kMax);
  ASSERT_TRUE(s->Append("a", Rows(1)));
  auto none = s->NextBatch("a", 500);
  ASSERT_FALSE(none) << "sent again under sequence " << (*none ? (**none).Seq : 0);
  EXPECT_EQ(none.error().text(), exhausted);
}

TEST_F(StoreTest, BatchesTakeTheOldestGroupsUntilAcknowledged) {
  auto s = Open();
  Resync(*s, "a", 0);
  Resync(*s, "b", 0);
  ASSERT_TRUE(s->Append("a", Rows(800, 1)));
  ASSERT_TRUE(s->Append("b", Rows(3, 5000)));  // another server's group does not stop a batch
  ASSERT_TRUE(s->Append("a", Rows(300, 801)));
  ASSERT_TRUE(s->Append("a", Rows(300, 1101)));
  EXPECT_EQ(s->Pending("a"), 1400);

  Batch big = Next(*s, "a");  // a single group above the limit goes alone
  EXPECT_EQ(big.Records.Metrics.size(), 800u);
  EXPECT_FALSE(s->Ack("a", big.Seq + 7));
  Batch again = Next(*s, "a");
  EXPECT_EQ(again.Seq, big.Seq);
  EXPECT_EQ(Values(again.Records), Values(big.Records));
  EXPECT_EQ(s->Pending("a"), 1400);  // claimed rows count until acknowledged
  ASSERT_FALSE(s->Ack("a", big.Seq));
  EXPECT_EQ(s->Pending("a"), 600);

  Batch second = Next(*s, "a");  // 300 + 300 exceeds 500: the second group waits
  EXPECT_GT(second.Seq, big.Seq);
  EXPECT_EQ(Values(second.Records).front(), 801);
  EXPECT_EQ(second.Records.Metrics.size(), 300u);
  ASSERT_FALSE(s->Ack("a", second.Seq));
  Batch third = Next(*s, "a", 1000);
  EXPECT_EQ(Values(third.Records).front(), 1101);
  ASSERT_FALSE(s->Ack("a", third.Seq));
  auto none = s->NextBatch("a", 500);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(s->Pending("b"), 3);

  // The same from disk, with the nine lists flattened group by group.
  Records mixed = Rows(2, 1);
  mixed.Events = {{.ID = "e1", .Type = "t"}};
  ASSERT_TRUE(s->Append("a", std::move(mixed)));
  Records more = Rows(1, 3);
  more.Events = {{.ID = "e2", .Type = "t"}};
  ASSERT_TRUE(s->Append("a", std::move(more)));
  ASSERT_FALSE(s->Flush());
  s.reset();
  s = Open();
  Batch disk = Next(*s, "a");
  EXPECT_EQ(Values(disk.Records), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_EQ(disk.Records.Events.size(), 2u);
  EXPECT_EQ(disk.Records.Events[1].ID, "e2");
  ASSERT_FALSE(s->Ack("a", disk.Seq));
  EXPECT_EQ(s->Pending("a"), 0);
  EXPECT_EQ(Segments(), 1u);  // b's group keeps the segment
  ASSERT_FALSE(s->Ack("b", Next(*s, "b").Seq));
  EXPECT_EQ(Segments(), 0u);
}

TEST_F(StoreTest, SpillThresholds) {
  struct Case {
    const char* name;
    int64_t buffered;
    int64_t age_s;
    bool spills;
  };
  const Case cases[] = {
      {"19999 rows, 89 s", 19999, 89, true},
      {"19998 rows, 89 s", 19998, 89, false},
      {"one row, 90 s", 1, 90, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    auto s = Open({"a"});
    ASSERT_TRUE(s->Append("a", Rows(c.buffered)));
    now_ = now_.Add(Second * c.age_s);
    ASSERT_TRUE(s->Append("a", Rows(1)));
    EXPECT_EQ(Segments(), c.spills ? 1u : 0u) << c.name;
    EXPECT_EQ(s->Pending("a"), c.buffered + 1) << c.name;
  }
}

TEST_F(StoreTest, OpenMemoryBatchIsFlushedWithItsClaim) {
  uint64_t seq = 0;
  {
    auto s = Open({"a"});
    Resync(*s, "a", 0);
    ASSERT_TRUE(s->Append("a", Rows(3)));
    seq = Next(*s, "a").Seq;
    ASSERT_TRUE(s->Append("a", Rows(2, 10)));
    ASSERT_FALSE(s->Flush());
  }
  auto s = Open({"a"});
  Batch b = Next(*s, "a");
  EXPECT_EQ(b.Seq, seq);
  EXPECT_EQ(Values(b.Records), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_FALSE(s->Ack("a", seq));
  EXPECT_EQ(Values(Next(*s, "a").Records), (std::vector<int64_t>{10, 11}));
}

// The server side of one agent: a ledger by sequence that stores a packet once.
struct Ledger {
  std::map<uint64_t, std::vector<int64_t>> stored;
  uint64_t Highest() const { return stored.empty() ? 0 : stored.rbegin()->first; }
  // Stores the batch unless its sequence is known; gives the acknowledgement's watermark.
  uint64_t Ingest(const Batch& b) {
    stored.emplace(b.Seq, Values(b.Records));
    return Highest();
  }
  std::vector<int64_t> Rows() const {
    std::vector<int64_t> out;
    for (const auto& [seq, rows] : stored) out.insert(out.end(), rows.begin(), rows.end());
    return out;
  }
};

// Ships everything pending for the server as the session runner does: next batch, packet,
// fast-forward to the acknowledgement's watermark, acknowledgement.
void Drain(Store& s, const std::string& server, Ledger& ledger) {
  for (;;) {
    auto b = s.NextBatch(server, 500);
    ASSERT_TRUE(b);
    if (!*b) return;
    uint64_t watermark = ledger.Ingest(**b);
    ASSERT_FALSE(s.FastForward(watermark));
    ASSERT_FALSE(s.Ack(server, (*b)->Seq));
  }
}

TEST_F(StoreTest, FreshStartTakesOverTheServersWatermark) {
  struct Case {
    const char* name;
    std::function<void(const std::string& state)> damage;
    std::vector<int64_t> want;  // rows the server holds at the end
    const char* log;
  };
  const Case cases[] = {
      {"state.json missing", [](const std::string& st) { fs::remove(st); },
       {1, 2, 3, 4, 5, 6}, nullptr},
      {"state.json of version 1",
       [](const std::string& st) { std::ofstream(st, std::ios::trunc) << R"({"v":1,"next_seq":9})"; },
       {1, 2, 3, 6}, "wal: unreadable state.json (state format 1, want 2); discarding the durable "
                     "backlog and starting fresh"},
      {"state.json unreadable", [](const std::string& st) { std::ofstream(st, std::ios::trunc) << "{"; },
       {1, 2, 3, 6}, "wal: unreadable state.json ("},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    Ledger ledger;
    {
      auto s = Open({"a"});
      Drain(*s, "a", ledger);
      for (int64_t v = 1; v <= 3; ++v) {
        ASSERT_TRUE(s->Append("a", Rows(1, v)));
        Drain(*s, "a", ledger);
      }
      ASSERT_FALSE(s->FastForward(1500));  // the server has stored up to 1500 by now
      ledger.stored[1500] = {};
      ASSERT_TRUE(s->Append("a", Rows(2, 4)));
      ASSERT_FALSE(s->Flush());
    }
    c.damage(dir_ + "/state.json");
    {
      auto s = Open({"a"});
      // The mark outlives a restart that comes before the server's acknowledgement.
      auto first = s->NextBatch("a", 500);
      ASSERT_TRUE(first && *first);
      EXPECT_EQ(rowsOf((*first)->Records), 0) << c.name;
      EXPECT_EQ((*first)->Seq, 1u) << c.name;
      EXPECT_FALSE(s->Ack("a", 1));  // not fast-forwarded: the mark stays
    }
    auto s = Open({"a"});
    ASSERT_TRUE(s->Append("a", Rows(1, 6)));
    Drain(*s, "a", ledger);
    EXPECT_EQ(ledger.Rows(), c.want) << c.name;
    EXPECT_GT(ledger.Highest(), 1500u) << c.name;
    EXPECT_EQ(State().find("resync"), std::string::npos) << c.name;
    if (c.log) {
      EXPECT_NE(Log().find(c.log), std::string::npos) << c.name << "\n" << Log();
    }
  }
}

// A packet the server stored whose acknowledgement was lost, and then lost part of its rows in the
// outbox: what is left of it goes out again under its own sequence, which the server drops, through
// any number of restarts; never under a new sequence, which the server would store a second time.
TEST_F(StoreTest, SurvivorsOfASentBatchKeepItsSequence) {
  struct Case {
    const char* name;
    // Loses part of the sent batch; may replace the store, as a restart does.
    std::function<void(std::unique_ptr<Store>& s, Ledger& ledger)> lose;
    std::vector<int64_t> survivors;
    const char* log;  // nullptr: no line about the claim
  };
  const Time start = now_;
  const Case cases[] = {
      {"older group expired, re-sent, restarted",
       [&](std::unique_ptr<Store>& s, Ledger& ledger) {
         now_ = start.Add(Hour * 72 + Second * 50);
         Batch b = Next(*s, "a");
         EXPECT_EQ(b.Seq, 2u);
         EXPECT_EQ(Values(b.Records), (std::vector<int64_t>{4, 5, 6}));
         ledger.Ingest(b);
         s.reset();
         s = Open({"a"});
       },
       {4, 5, 6}, nullptr},
      {"newer group torn off its segment by a crash",
       [&](std::unique_ptr<Store>& s, Ledger&) {
         s.reset();  // no Close: what a crash leaves, the claim saved with its groups on disk
         auto segs = listSegments(dir_);
         ASSERT_TRUE(segs && segs->size() == 1);
         const std::string path = segPath(dir_, (*segs)[0]);
         scanResult scan = scanSegment(path, (*segs)[0]);
         ASSERT_EQ(scan.entries.size(), 2u);
         fs::resize_file(path, uint64_t(scan.entries[1].off + scan.entries[1].size / 2));
         s = Open({"a"});
       },
       {1, 2, 3},
       "wal: claim 2 for \"a\" covers 2 groups but 1 survived; sending those again under sequence 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::resize_file(root_ + "/test.log", 0);  // the log opened for appending
    now_ = start;
    Ledger ledger;
    auto s = Open({"a"});
    Resync(*s, "a", 0);  // sequence 1
    ASSERT_TRUE(s->Append("a", Rows(3, 1)));
    now_ = now_.Add(Second * 100);
    ASSERT_TRUE(s->Append("a", Rows(3, 4)));  // the first group is 100 s old: both are spilled
    ASSERT_EQ(Segments(), 1u);
    Batch sent = Next(*s, "a");
    ASSERT_EQ(sent.Seq, 2u);
    ASSERT_EQ(Values(sent.Records), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
    ledger.Ingest(sent);  // stored; the acknowledgement never arrives

    c.lose(s, ledger);
    ASSERT_TRUE(s);
    for (int restart = 0; restart < 2; ++restart) {
      Batch again = Next(*s, "a");
      EXPECT_EQ(again.Seq, 2u) << "after restart " << restart;
      EXPECT_EQ(Values(again.Records), c.survivors) << "after restart " << restart;
      ledger.Ingest(again);
      s.reset();
      s = Open({"a"});
    }
    Drain(*s, "a", ledger);
    EXPECT_EQ(s->Pending("a"), 0);
    ASSERT_TRUE(s->Append("a", Rows(1, 7)));
    Drain(*s, "a", ledger);
    EXPECT_EQ(ledger.Rows(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ledger.stored.size(), 2u);
    std::string log = Log();
    EXPECT_EQ(log.find("dropping the claim"), std::string::npos) << log;
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("wal: claim"), std::string::npos) << log;
    }
  }
}

TEST_F(StoreTest, ServerNoLongerConfigured) {
  {
    auto s = Open({"a", "b"});
    ASSERT_TRUE(s->Append("b", Rows(2)));
    ASSERT_FALSE(s->Flush());
    ASSERT_TRUE(s->Append("a", Rows(1)));
    ASSERT_TRUE(s->Append("b", Rows(1)));
    ASSERT_FALSE(s->Flush());
  }
  EXPECT_EQ(Segments(), 2u);
  auto s = Open({"a"});
  EXPECT_NE(Log().find("wal: server \"b\" is no longer configured; discarding what it had not "
                       "acknowledged"),
            std::string::npos);
  EXPECT_EQ(Segments(), 1u);  // the segment with only b's groups is gone
  EXPECT_EQ(s->Pending("a"), 1);
}

TEST_F(StoreTest, RowCapSparesClaimsOfEveryServer) {
  auto s = Open();
  Resync(*s, "a", 0);
  Resync(*s, "b", 0);
  ASSERT_TRUE(s->Append("a", Rows(10000, 1)));
  ASSERT_TRUE(s->Append("b", Rows(10000, 1)));
  ASSERT_TRUE(s->Append("a", Rows(10000, 10001)));
  ASSERT_TRUE(s->Append("b", Rows(10000, 10001)));
  uint64_t seq_a = Next(*s, "a").Seq;  // claims the oldest group of each server
  uint64_t seq_b = Next(*s, "b").Seq;
  ASSERT_FALSE(s->Flush());
  ASSERT_TRUE(s->Append("a", Rows(10000, 20001)));
  ASSERT_FALSE(s->Flush());
  auto dropped = s->Append("b", Rows(15000, 20001));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 0);  // not spilled yet
  ASSERT_FALSE(s->Flush());
  // 65000 rows: the two claimed groups stay, a's second group (the oldest unclaimed) goes, and
  // with it b's second one, which is next: 45000 remain.
  EXPECT_NE(Log().find("WAL over capacity while flushing: dropped 20000 oldest samples (data gap)"),
            std::string::npos)
      << Log();
  EXPECT_EQ(s->Pending("a"), 20000);
  EXPECT_EQ(s->Pending("b"), 25000);
  Batch a = Next(*s, "a");
  EXPECT_EQ(a.Seq, seq_a);
  EXPECT_EQ(Values(a.Records).front(), 1);
  EXPECT_EQ(Next(*s, "b").Seq, seq_b);
  ASSERT_FALSE(s->Ack("a", seq_a));
  EXPECT_EQ(Values(Next(*s, "a").Records).front(), 20001);
}

TEST_F(StoreTest, ExpiryDropsAClaimWhoseGroupsAreGone) {
  auto s = Open({"a"});
  Resync(*s, "a", 0);
  ASSERT_TRUE(s->Append("a", Rows(2, 1)));
  ASSERT_FALSE(s->Flush());
  uint64_t old_seq = Next(*s, "a").Seq;
  now_ = now_.Add(Hour * 72);
  ASSERT_TRUE(s->Append("a", Rows(1, 3)));
  now_ = now_.Add(Second);
  Batch b = Next(*s, "a");
  EXPECT_NE(b.Seq, old_seq);
  EXPECT_EQ(Values(b.Records), (std::vector<int64_t>{3}));
  EXPECT_EQ(s->Pending("a"), 1);
  EXPECT_EQ(State().find("claim"), std::string::npos);
}

// A claimed batch whose lines are gone or damaged fails every NextBatch of its server with the
// read error, sends nothing else for it, keeps its rows counted, and leaves the other servers
// alone; expiry then removes the groups and the claim with them.
TEST_F(StoreTest, AClaimThatCannotBeReadBackFailsUntilItExpires) {
  struct Case {
    const char* name;
    std::function<void(const std::string& segment)> damage;
  };
  std::vector<Case> cases = {
      {"segment missing", [](const std::string& seg) { fs::remove(seg); }},
      {"segment damaged",
       [this](const std::string& seg) { Write(seg, std::string(Read(seg).size(), 'x')); }},
      {"segment cut short", [](const std::string& seg) { fs::resize_file(seg, fs::file_size(seg) / 2); }},
  };
  const Time start = now_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = start;
    auto s = Open({"a", "b"});
    Resync(*s, "a", 0);
    Resync(*s, "b", 0);
    ASSERT_TRUE(s->Append("a", Rows(2, 1)));
    ASSERT_FALSE(s->Flush());
    auto segs = listSegments(dir_);
    ASSERT_TRUE(segs && segs->size() == 1);
    Batch first = Next(*s, "a");  // a disk batch: its claim is saved
    ASSERT_EQ(Values(first.Records), (std::vector<int64_t>{1, 2}));

    c.damage(segPath(dir_, (*segs)[0]));
    for (int i = 0; i < 2; ++i) {
      auto again = s->NextBatch("a", 500);
      EXPECT_FALSE(again) << "attempt " << i << " gave a batch";
    }
    EXPECT_EQ(s->Pending("a"), 2);
    ASSERT_TRUE(s->Append("b", Rows(1, 7)));
    EXPECT_EQ(Values(Next(*s, "b").Records), (std::vector<int64_t>{7}));

    now_ = now_.Add(Hour * 72 + Second);
    auto expired = s->NextBatch("a", 500);
    ASSERT_TRUE(expired) << expired.error().text();
    EXPECT_FALSE(*expired);
    EXPECT_EQ(s->Pending("a"), 0);
    ASSERT_TRUE(s->Append("a", Rows(1, 3)));
    Batch fresh = Next(*s, "a");
    EXPECT_NE(fresh.Seq, first.Seq);
    EXPECT_EQ(Values(fresh.Records), (std::vector<int64_t>{3}));
    s.reset();
    fs::remove_all(dir_);
  }
}

TEST_F(StoreTest, FailedSpillsKeepRecordsAndEvictAbove40000) {
  bool fail = true;
  files_.write = [&](int fd, const std::string& path, std::string_view data) {
    if (fail && path.find("wal-") != std::string::npos && data.find("\"gid\"") != std::string::npos)
      return base::errors::New("write: no space left on device");
    return RealWrite(fd, path, data);
  };
  auto s = Open({"a"});
  Resync(*s, "a", 0);
  ASSERT_TRUE(s->Append("a", Rows(5000, 1)));
  uint64_t seq = Next(*s, "a").Seq;  // claimed: spared by the eviction
  int64_t dropped = 0;
  for (int64_t i = 0; i < 8; ++i) {
    auto d = s->Append("a", Rows(5000, 5001 + 5000 * i));
    ASSERT_TRUE(d);
    dropped += *d;
  }
  // 45000 buffered after the last append: the oldest unclaimed groups go until 20000 remain.
  EXPECT_EQ(dropped, 25000);
  EXPECT_EQ(s->Pending("a"), 20000);
  EXPECT_NE(Log().find("wal: spill failed, 20000 rows still buffered: write: no space left on device"),
            std::string::npos);
  EXPECT_EQ(Segments(), 0u);
  EXPECT_EQ(s->Flush().text(), "write: no space left on device");
  fail = false;
  Batch b = Next(*s, "a");
  EXPECT_EQ(b.Seq, seq);
  EXPECT_EQ(Values(b.Records).front(), 1);
  ASSERT_FALSE(s->Ack("a", seq));
  EXPECT_EQ(Values(Next(*s, "a").Records).front(), 30001);
  ASSERT_FALSE(s->Flush());
}

TEST_F(StoreTest, FailedRenameRollsBackAndACrashThereDropsTheClaim) {
  std::string crashed_state;
  bool fail = true;
  int state_writes = 0;
  files_.rename = [&](const std::string& from, const std::string& to) {
    if (to.ends_with("/state.json")) ++state_writes;
    if (fail && to.ends_with(".seg")) {
      crashed_state = Read(dir_ + "/state.json");  // what a crash at this point leaves
      return base::errors::New("rename: injected");
    }
    return RealRename(from, to);
  };
  {
    auto s = Open({"a"});
    Resync(*s, "a", 0);
    ASSERT_TRUE(s->Append("a", Rows(3)));
    uint64_t seq = Next(*s, "a").Seq;
    int writes_before = state_writes;
    EXPECT_EQ(s->Flush().text(), "rename: injected");
    EXPECT_NE(crashed_state.find("\"claim_n\":1"), std::string::npos) << crashed_state;
    EXPECT_EQ(state_writes, writes_before + 2);  // the spill's state, then the one rolled back
    EXPECT_EQ(Segments(), 0u);
    fail = false;
    ASSERT_FALSE(s->Flush());  // nothing was lost in memory
    EXPECT_EQ(Next(*s, "a").Seq, seq);
  }
  // The crash: the state names a claim whose groups never reached a segment.
  fs::remove_all(dir_);
  fail = true;
  {
    auto s = Open({"a"});
    Resync(*s, "a", 0);
    ASSERT_TRUE(s->Append("a", Rows(3)));
    ASSERT_TRUE(s->Append("a", Rows(2, 10)));
    Next(*s, "a");
    EXPECT_TRUE(s->Flush());
  }
  Write(dir_ + "/state.json", crashed_state);
  fail = false;
  auto s = Open({"a"});
  EXPECT_NE(Log().find("wal: claim 2 for \"a\" covers 2 groups but 0 survived; dropping the claim"),
            std::string::npos)
      << Log();
  auto none = s->NextBatch("a", 500);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(StoreTest, NonFiniteMetricValuesAreDroppedAndCounted) {
  auto s = Open({"a"});
  Resync(*s, "a", 0);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  Records r = Rows(3);
  r.Metrics[0].Value = nan;
  r.Metrics[2].Value = -inf;
  auto d = s->Append("a", std::move(r));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 0);
  Records only_bad = Rows(1);
  only_bad.Metrics[0].Value = inf;
  ASSERT_TRUE(s->Append("a", std::move(only_bad)));
  EXPECT_EQ(s->Pending("a"), 1);
  ASSERT_FALSE(s->Flush());  // the spill is not held up by a value it cannot write
  EXPECT_EQ(Values(Next(*s, "a").Records), (std::vector<int64_t>{2}));
  for (int i = 0; i < 600; ++i) {
    Records bad = Rows(1);
    bad.Metrics[0].Value = nan;
    ASSERT_TRUE(s->Append("a", std::move(bad)));
  }
  std::string log = Log();
  EXPECT_NE(log.find("wal: dropped 2 non-finite metric value(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("wal: dropped 600 non-finite metric value(s)"), std::string::npos) << log;
  EXPECT_EQ(log.find("wal: dropped 3 non-finite"), std::string::npos) << log;
}

TEST_F(StoreTest, ConcurrentProducersAndSessionsDeliverEveryRowOnce) {
  auto s = Open();
  constexpr int kProducers = 4, kGroups = 400;
  std::atomic<int> producing{kProducers};
  std::map<std::string, Ledger> ledgers = {{"a", {}}, {"b", {}}};
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kProducers; ++p)
      threads.emplace_back([&, p] {
        const std::string server = p % 2 ? "b" : "a";
        for (int g = 0; g < kGroups; ++g) {
          auto d = s->Append(server, Rows(5, (p * kGroups + g) * 5));
          EXPECT_TRUE(d && *d == 0);
          if (g % 97 == 0) {
            EXPECT_FALSE(s->Flush());
          }
        }
        --producing;
      });
    for (const std::string server : {"a", "b"})
      threads.emplace_back([&, server] {
        Ledger& ledger = ledgers.at(server);
        for (;;) {
          bool last = producing == 0;
          Drain(*s, server, ledger);
          if (last) return;
          std::this_thread::yield();
        }
      });
  }
  std::vector<int64_t> all;
  for (auto& [name, ledger] : ledgers) {
    std::vector<int64_t> rows = ledger.Rows();
    all.insert(all.end(), rows.begin(), rows.end());
    EXPECT_EQ(s->Pending(name), 0);
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kProducers * kGroups * 5));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], int64_t(i));
}

}  // namespace
}  // namespace quorvin::agent::wal
