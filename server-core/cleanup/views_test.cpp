/*
 * Checks the read-only views against the fixture's populated site. Preview is tested for blocking
 * of protected items and its effect on totals, the exact JSON of a ranged preview, and the
 * validation errors it shares with CreateJob. Inventory is tested on an empty site and for the
 * folding of generations and the orphan summary. The preview tests also confirm that nothing is
 * written.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "server-core/cleanup/fixture_test.h"

namespace quorvin::servercore::cleanup {
namespace {

TEST_F(CleanupTest, PreviewBlocksLiveAndSystemUnlessAllowed) {
  Populate();
  // Selection fields run mode, items, from, to and allow-live; a 0..0 range counts all of each
  // series.
  Result<PreviewResponse> blocked = svc_->Preview(ctx_, kSite, Selection{"all", {}, 0, 0, false});
  ASSERT_TRUE(blocked) << blocked.error().text();
  ASSERT_EQ(blocked->Items.size(), 4u);
  std::vector<std::pair<std::string, std::string>> flags;
  for (const PreviewItem& p : blocked->Items) {
    flags.emplace_back(p.Status, p.BlockedReason);
    // Blocked holds exactly when a reason is given.
    EXPECT_EQ(p.Blocked, !p.BlockedReason.empty());
    EXPECT_EQ(p.Samples, kSamples);
    EXPECT_EQ(p.Rollup1m + p.Rollup1h + p.Rollup1d, kRollups);
  }
  EXPECT_THAT(flags, ::testing::ElementsAre(std::pair{"system", "live_protected"}, std::pair{"deleted", ""},
                                            std::pair{"live", "live_protected"}, std::pair{"deleted", ""}));
  // Only the two deleted items count toward the totals of series, samples and rollups.
  EXPECT_EQ(blocked->Totals, (Totals{2, 2 * kSamples, 2 * kRollups}));
  EXPECT_THAT(blocked->NotCascaded, ::testing::ElementsAre("incidents", "alerts", "snapshots", "audit"));

  Result<PreviewResponse> allowed = svc_->Preview(ctx_, kSite, Selection{"all", {}, 0, 0, true});
  ASSERT_TRUE(allowed);
  for (const PreviewItem& p : allowed->Items) EXPECT_FALSE(p.Blocked) << p.Label;
  // With allow-live, nothing is blocked and all four items count.
  EXPECT_EQ(allowed->Totals, (Totals{4, 4 * kSamples, 4 * kRollups}));
  // Nothing was written.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM cleanup_jobs"), 0);
  EXPECT_EQ(Rows(kLive).Samples, kSamples);
}

TEST_F(CleanupTest, PreviewOfARangeAndItsJSON) {
  Populate();
  Result<PreviewResponse> got =
      svc_->Preview(ctx_, kSite, Selection{"selection", {kGoneMonitor}, kFirst, kFirst + 10 * kMin, false});
  ASSERT_TRUE(got) << got.error().text();
  Result<std::string> text = base::json::Marshal(*got);
  ASSERT_TRUE(text);
  metrics::RangeCounts want;
  // The rollup figures come from CountRange, so the expected JSON does not hard-code them.
  ASSERT_FALSE(metrics_->CountRange(ctx_, IDs(kGoneMonitor), kFirst, kFirst + 10 * kMin, want));
  EXPECT_EQ(want.Samples, 10);
  // Braces are doubled for fmt. An unblocked item carries no blocked_reason field.
  EXPECT_EQ(*text, fmt::format(R"({{"items":[{{"agent_id":"agent_desk","monitor_id":"probe_gone",)"
                               R"("kind":"probe.dns.ms","target":"example.com",)"
                               R"("label":"example.com · probe.dns.ms @ desk","status":"deleted",)"
                               R"("series":1,"samples":10,"rollup_1m":{},"rollup_1h":{},"rollup_1d":{},)"
                               R"("blocked":false}}],"totals":{{"series":1,"samples":10,"rollups":{}}},)"
                               R"("not_cascaded":["incidents","alerts","snapshots","audit"]}})",
                               want.Rollup1m, want.Rollup1h, want.Rollup1d, want.Rollups()));

  // Preview refuses an empty range and an empty selection with the same messages CreateJob uses.
  Result<PreviewResponse> bad = svc_->Preview(ctx_, kSite, Selection{"selection", {kGoneMonitor}, 100, 100, false});
  const ValidationError* v = base::errors::As<ValidationError>(bad.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Msg, "to_ts must be greater than from_ts");
  Result<PreviewResponse> none = svc_->Preview(ctx_, kSite, Selection{"selection", {}, 0, 0, false});
  ASSERT_NE(base::errors::As<ValidationError>(none.error()), nullptr);
  EXPECT_EQ(none.error().text(), "no series selected");
}

TEST_F(CleanupTest, InventoryOfAnEmptySite) {
  Result<cleanup::Inventory> inv = svc_->Inventory(ctx_, kSite);
  ASSERT_TRUE(inv) << inv.error().text();
  // An empty site yields a default Inventory rather than an error; its empty agent list marshals
  // as null.
  EXPECT_EQ(*inv, cleanup::Inventory{});
  Result<std::string> text = base::json::Marshal(*inv);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"agents":null,"orphans":{"series":0,"monitors":0,"est_samples":0}})");
}

TEST_F(CleanupTest, InventoryFoldsGenerationsAndCountsOrphans) {
  Populate();
  // Two more generations of the live series: one later and shorter, one without data.
  AddSeries(kLive, 1, kFirst + 100 * kMin, 10);
  Exec("INSERT INTO series(agent_id, site_id, monitor_id, kind, target, layer, unit, config_serial) "
       "VALUES('agent_desk', ?, 'probe_home', 'probe.icmp.rtt_ms', '192.168.1.1', 'internet', 'ms', 2)",
       {kSite});
  // A second series of the deleted monitor.
  const ItemKey rcode{"agent_desk", "probe_gone", "probe.dns.rcode", "example.com"};
  AddSeries(rcode);
  // Without a display name the agent is known by its host name.
  Exec("UPDATE agents SET display_name = '' WHERE id = 'agent_desk'");

  Result<cleanup::Inventory> inv = svc_->Inventory(ctx_, kSite);
  ASSERT_TRUE(inv) << inv.error().text();

  // Every fixture series has layer "internet" and unit "ms", so only the key, generation count,
  // bounds and estimate vary.
  auto series = [](const ItemKey& k, int64_t gens, int64_t first, int64_t last, int64_t est) {
    return InventorySeries{k.Kind, k.Target, "internet", "ms", gens, first, last, est};
  };
  // The timestamp of a full series' last per-minute sample.
  const int64_t last = kFirst + (kSamples - 1) * kMin;
  cleanup::Inventory want;
  want.Agents = {
      InventoryAgent{"agent_desk", "desk-host", true,
                     {
                         InventoryGroup{"", "", "system", {series(kSystem, 1, kFirst, last, kSamples)}},
                         InventoryGroup{"probe_gone", "", "deleted",
                                        {series(kGoneMonitor, 1, kFirst, last, kSamples),
                                         series(rcode, 1, kFirst, last, kSamples)}},
                         InventoryGroup{"probe_home", "Home router", "live",
                                        {series(kLive, 3, kFirst, kFirst + 109 * kMin, kSamples + 10)}},
                     }},
      InventoryAgent{"agent_old", "", false,
                     {InventoryGroup{"", "", "deleted", {series(kGoneAgent, 1, kFirst, last, kSamples)}}}},
  };
  // Three orphan series, one named monitor between them, and three series' worth of estimated
  // samples.
  want.Orphans = OrphanSummary{3, 1, 3 * kSamples};
  EXPECT_EQ(*inv, want);
}

}  // namespace
}  // namespace quorvin::servercore::cleanup
