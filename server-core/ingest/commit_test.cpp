// Group commit on a real SQLite file: packets held back by a busy writer share one transaction.
#include "server-core/ingest/commit_internal.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::ingest {
namespace {

class GroupCommitTest : public store::testing::DBTest {
 protected:
  GroupCommitTest()
      : DBTest(store::OpenOptions{std::vector<store::MigrationFile>{{"0001_t.sql", "CREATE TABLE t(k INTEGER PRIMARY KEY);"}},
                                  {}}) {}

  // Starts a packet whose work holds the writer until Release; returns once it is under way.
  void HoldWriter() {
    holder_ = std::thread([this] {
      held_result_ = gc_->Run([this](const Context& ctx, store::Tx& tx) -> Error {
        if (auto r = tx.Exec(ctx, "INSERT INTO t(k) VALUES(1)"); !r) return r.error();
        base::MutexLock lock(mu_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return released_; });
        return Error();
      });
    });
    base::MutexLock lock(mu_);
    cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return entered_; });
  }
  void Release() {
    {
      base::MutexLock lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    holder_.join();
  }
  // Waits until n callers queue behind the holder.
  void WaitQueued(size_t n) {
    while (gc_->waitingForTest() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string Keys() { return QueryText("SELECT group_concat(k, ',') FROM (SELECT k FROM t ORDER BY k)").value_or(""); }

  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    gc_ = std::make_unique<GroupCommit>(*db_);
  }

  std::unique_ptr<GroupCommit> gc_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool entered_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  std::thread holder_;
  Error held_result_;
};

// A packet that inserts key k, notes its callback in seen, and fails with fail when set.
struct Packet {
  int64_t k;
  std::string fail;  // empty: succeeds
  bool endTransaction = false;  // ends the transaction itself before failing
  std::atomic<int> applied{0};
  Error result;
};

TEST_F(GroupCommitTest, WaitingPacketsShareATransactionAndFailAlone) {
  struct Case {
    const char* name;
    bool endTransaction;  // the failing packet makes SQLite drop the whole transaction
  };
  for (const Case& c : {Case{"statement error", false}, Case{"transaction ended", true}}) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM t");
    gc_ = std::make_unique<GroupCommit>(*db_);
    {
      base::MutexLock lock(mu_);
      entered_ = released_ = false;
    }
    HoldWriter();
    base::Mutex seenMu;
    std::vector<int64_t> seen;
    std::vector<std::unique_ptr<Packet>> packets;
    for (int64_t k : {2, 3, 4}) {
      packets.push_back(std::make_unique<Packet>());
      packets.back()->k = k;
      if (k == 3) {
        packets.back()->fail = "refused";
        packets.back()->endTransaction = c.endTransaction;
      }
    }
    std::vector<std::thread> runs;
    for (size_t i = 0; i < packets.size(); ++i) {
      Packet* p = packets[i].get();
      runs.emplace_back([&, p] {
        p->result = gc_->Run([&, p](const Context& ctx, store::Tx& tx) -> Error {
          ++p->applied;
          if (auto r = tx.Exec(ctx, "INSERT INTO t(k) VALUES(?)", {p->k}); !r) return r.error();
          tx.AfterCommit([&, p] {
            base::MutexLock lock(seenMu);
            seen.push_back(p->k);
          });
          if (p->endTransaction) (void)tx.Exec(ctx, "ROLLBACK");
          if (!p->fail.empty()) return base::errors::New(p->fail);
          return Error();
        });
      });
      WaitQueued(i + 1);  // in this order
    }
    Release();
    for (auto& t : runs) t.join();
    EXPECT_FALSE(held_result_);
    EXPECT_FALSE(packets[0]->result) << packets[0]->result.text();
    EXPECT_EQ(packets[1]->result.text(), "refused");
    EXPECT_FALSE(packets[2]->result) << packets[2]->result.text();
    EXPECT_EQ(Keys(), "1,2,4");
    base::MutexLock lock(seenMu);
    EXPECT_EQ(seen, (std::vector<int64_t>{2, 4}));
    GroupCommit::Stats st = gc_->stats();
    EXPECT_EQ(st.Packets, 3u);
    // The holder's transaction, then one for the three that waited together.
    EXPECT_EQ(st.Transactions, 2u);
    // A packet that went down with the ended transaction is applied again; the failing one not.
    EXPECT_EQ(packets[0]->applied.load(), c.endTransaction ? 2 : 1);
    EXPECT_EQ(packets[1]->applied.load(), 1);
  }
}

// The writer takes whatever is queued when it is free, however few threads hand packets in: one
// thread hands in 200 without waiting, and they share one transaction.
TEST_F(GroupCommitTest, EverythingQueuedSharesTheNextTransactionWhateverThreadHandedItIn) {
  HoldWriter();
  constexpr int kPackets = 200;
  base::Mutex doneMu;
  std::condition_variable_any doneCv;
  int done = 0;
  std::vector<std::string> failures;
  for (int k = 2; k < 2 + kPackets; ++k) {
    gc_->Submit(
        [k](const Context& ctx, store::Tx& tx) -> Error {
          auto r = tx.Exec(ctx, "INSERT INTO t(k) VALUES(?)", {int64_t{k}});
          return r ? Error() : r.error();
        },
        [&](Error err) {
          base::MutexLock lock(doneMu);
          if (err) failures.push_back(err.text());
          ++done;
          doneCv.notify_all();
        });
  }
  EXPECT_EQ(gc_->waitingForTest(), size_t{kPackets});
  Release();
  {
    base::MutexLock lock(doneMu);
    doneCv.wait(lock, [&]() NO_THREAD_SAFETY_ANALYSIS { return done == kPackets; });
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
  EXPECT_EQ(QueryText("SELECT count(*) FROM t").value_or(""), std::to_string(kPackets + 1));
  GroupCommit::Stats st = gc_->stats();
  EXPECT_EQ(st.Packets, uint64_t{kPackets + 1});
  EXPECT_EQ(st.Transactions, 2u);
}

TEST_F(GroupCommitTest, FailedCommitFailsEveryPacketOfTheBatch) {
  ASSERT_FALSE(db_->ExecScript(ctx_,
                               "CREATE TABLE p(id TEXT PRIMARY KEY);"
                               "CREATE TABLE c(pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  HoldWriter();
  Error good, bad;
  std::thread g([&] {
    good = gc_->Run([](const Context& ctx, store::Tx& tx) -> Error {
      auto r = tx.Exec(ctx, "INSERT INTO t(k) VALUES(5)");
      return r ? Error() : r.error();
    });
  });
  WaitQueued(1);
  // A deferred foreign key breaks only at the commit.
  std::thread b([&] {
    bad = gc_->Run([](const Context& ctx, store::Tx& tx) -> Error {
      auto r = tx.Exec(ctx, "INSERT INTO c(pid) VALUES('missing')");
      return r ? Error() : r.error();
    });
  });
  WaitQueued(2);
  Release();
  g.join();
  b.join();
  EXPECT_TRUE(good.text().starts_with("ingest: commit: ")) << good.text();
  EXPECT_EQ(bad.text(), good.text());
  EXPECT_EQ(Keys(), "1");
  EXPECT_EQ(gc_->stats().Packets, 1u);
}

}  // namespace
}  // namespace quorvin::servercore::ingest
