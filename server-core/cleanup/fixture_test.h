// Test fixture of the cleanup service: the store's test kit (a real database file in a temporary
// directory), the real metric store fed the way ingest feeds it, a hand-moved clock, and a site with one present agent
// ("desk"), one named monitor and series of each status:
//   live     agent_desk / probe_home / probe.icmp.rtt_ms / 192.168.1.1
//   system   agent_desk / ""         / agent.uptime_s    / ""
//   deleted  agent_desk / probe_gone / probe.dns.ms      / example.com   (monitor deleted)
//   deleted  agent_old  / ""         / agent.uptime_s    / ""            (agent deleted)
// Each holds 90 one-minute samples from 10:00 to 11:29 with the minute and hour rollups built.
#pragma once

#include <sqlite3.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/cleanup/service.h"
#include "server-core/store/conn_internal.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::cleanup {

namespace errors = base::errors;
using protocol::telemetry::Metric;

inline constexpr char kSite[] = "site_default";
// 2024-05-01 00:00:00 UTC.
inline constexpr int64_t kDay = 1714521600;
inline constexpr int64_t kHour = 3600;
inline constexpr int64_t kMin = 60;
// Samples lie in [kFirst, kFirst + 90 min).
inline constexpr int64_t kFirst = kDay + 10 * kHour;
inline constexpr int64_t kSamples = 90;
// 90 minute rows and the hour rows of 10:00 and 11:00.
inline constexpr int64_t kRollups = 92;

inline const ItemKey kLive{"agent_desk", "probe_home", "probe.icmp.rtt_ms", "192.168.1.1"};
inline const ItemKey kSystem{"agent_desk", "", "agent.uptime_s", ""};
inline const ItemKey kGoneMonitor{"agent_desk", "probe_gone", "probe.dns.ms", "example.com"};
inline const ItemKey kGoneAgent{"agent_old", "", "agent.uptime_s", ""};

class CleanupTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    base::time::Clock clock = [this] { return base::time::Time::Unix(now_); };
    metrics_ = std::make_unique<metrics::Store>(db_.get(), clock);
    svc_ = std::make_unique<Service>(db_.get(), metrics_.get(), clock);

    AddSite({.id = kSite, .name = "Default"});
    AddMonitorGroup({.id = "mg_1", .name = "g", .is_default = true});
    AddAgent({.id = "agent_desk", .hostname = "desk-host", .display_name = "desk"});
    AddMonitor({.id = "probe_home", .group_id = "mg_1", .target = "t", .name = "Home router"});
  }
  void TearDown() override {
    svc_.reset();
    metrics_.reset();
  }

  // The four series of the header, with samples and rollups.
  void Populate() {
    for (const ItemKey& k : {kLive, kSystem, kGoneMonitor, kGoneAgent}) AddSeries(k);
    ASSERT_FALSE(metrics_->Rollup(ctx_));
  }

  // n samples (kSamples by default) of one generation of k, from first, step seconds apart.
  void AddSeries(const ItemKey& k, int64_t serial = 0, int64_t first = kFirst, int64_t n = kSamples,
                 int64_t step = kMin) {
    std::vector<Metric> ms;
    for (int64_t i = 0; i < n; ++i) {
      Metric m;
      m.TS = base::time::Time::Unix(first + i * step);
      m.Kind = k.Kind;
      m.Target = k.Target;
      m.MonitorID = k.MonitorID;
      m.ConfigSerial = serial;
      m.Layer = "internet";
      m.Unit = "ms";
      m.Value = static_cast<double>(i);
      ms.push_back(std::move(m));
    }
    Result<metrics::SeriesIDs> ids = metrics_->EnsureSeries(ctx_, k.AgentID, kSite, ms);
    ASSERT_TRUE(ids) << ids.error().text();
    Result<store::Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_FALSE(metrics_->InsertSamples(ctx_, *tx, k.AgentID, *ids, ms));
    ASSERT_FALSE(tx->Commit());
    metrics_->UpdateLatest(k.AgentID, *ids, ms);
  }

  std::vector<int64_t> IDs(const ItemKey& k) {
    Result<std::vector<int64_t>> ids = metrics_->ResolveSeriesIDs(ctx_, kSite, k.AgentID, k.MonitorID, k.Kind, k.Target);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids.value_or(std::vector<int64_t>{});
  }
  // Sample and rollup rows of every generation of k.
  metrics::RangeCounts Rows(const ItemKey& k) {
    metrics::RangeCounts rc;
    EXPECT_FALSE(metrics_->CountRange(ctx_, IDs(k), 0, 0, rc));
    return rc;
  }

  // Creates a job and expects it to be queued.
  std::string Create(CreateRequest req) {
    CreateResult out;
    Error e = svc_->CreateJob(ctx_, kSite, req, out);
    EXPECT_FALSE(e) << e.text();
    EXPECT_TRUE(out.Created);
    return out.ID;
  }
  static CreateRequest Request(std::string mode, std::vector<ItemKey> items = {}, int64_t from = 0, int64_t to = 0,
                               bool allowLive = false, std::string token = "") {
    CreateRequest r;
    r.Selection = Selection{std::move(mode), std::move(items), from, to, allowLive};
    r.ClientToken = std::move(token);
    return r;
  }
  cleanup::Job Load(const std::string& id) {
    Result<cleanup::Job> j = svc_->Job(ctx_, id);
    EXPECT_TRUE(j) << j.error().text();
    return j.value_or(cleanup::Job{});
  }

  // Calls f whenever a row of one series' rollup_1m is deleted on the writer connection.
  void OnMinuteRowDelete(int64_t seriesID, std::function<void()> f) {
    hook_ = std::move(f);
    Result<store::Lease> lease = db_->Writer().Acquire(ctx_);
    ASSERT_TRUE(lease) << lease.error().text();
    int rc = sqlite3_create_function_v2(
        lease->conn()->handle(), "test_hook", 0, SQLITE_UTF8, &hook_,
        [](sqlite3_context* c, int, sqlite3_value**) {
          (*static_cast<std::function<void()>*>(sqlite3_user_data(c)))();
          sqlite3_result_null(c);
        },
        nullptr, nullptr, nullptr);
    ASSERT_EQ(rc, SQLITE_OK);
    lease->Release();
    Exec("CREATE TEMP TRIGGER test_hook_1m AFTER DELETE ON main.rollup_1m WHEN OLD.series_id = " +
         std::to_string(seriesID) + " BEGIN SELECT test_hook(); END");
  }
  // Makes every deletion of one series' samples fail with text.
  void FailSampleDeletes(int64_t seriesID, const std::string& text) {
    // Raw samples are in samples or, until moved, in recent_samples.
    for (const char* table : {"samples", "recent_samples"})
      Exec(std::string("CREATE TEMP TRIGGER test_fail_") + table + " BEFORE DELETE ON main." + table +
           " WHEN OLD.series_id = " + std::to_string(seriesID) + " BEGIN SELECT RAISE(ABORT, '" + text + "'); END");
  }

  int64_t now_ = kDay + 12 * kHour;
  std::unique_ptr<metrics::Store> metrics_;
  std::unique_ptr<Service> svc_;
  std::function<void()> hook_;
};

}  // namespace quorvin::servercore::cleanup
