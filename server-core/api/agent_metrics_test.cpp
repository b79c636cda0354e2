/*
 * Exercises the agent metrics, summary, latest, series, status-history and interfaces endpoints
 * through the HTTP API, using a fixture with one agent, agent_1. It also tests the pure wifi
 * staleness helpers directly. Sample writes data the way ingest would: it ensures the series,
 * inserts inside a committed transaction and updates the latest values. The tests then check the
 * JSON replies by counting or finding substrings instead of parsing them.
 */
#include "server-core/api/endpoints_fixture_test.h"
#include "server-core/api/interfaces_view.h"

namespace quorvin::servercore::api::testing {
namespace {

using base::time::Second;

class MetricsTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // Returns early after a fatal failure in the base fixture, so AddAgent does not run on a
    // half-built fixture.
    if (HasFatalFailure()) return;
    AddAgent({.id = "agent_1", .created_at = now_});
  }
  // Stores one sample of the agent, as ingest would.
  void Sample(const std::string& kind, const std::string& target, double value, base::time::Time ts) {
    // A failed ASSERT returns only from Sample, so the calling test keeps running after a failed
    // write.
    std::vector<protocol::telemetry::Metric> ms(1);
    ms[0].TS = ts;
    ms[0].Kind = kind;
    ms[0].Target = target;
    ms[0].Value = value;
    base::Result<metrics::SeriesIDs> ids = metrics_->EnsureSeries(ctx_, "agent_1", "site_default", ms);
    ASSERT_TRUE(ids) << ids.error().text();
    base::Result<store::Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(metrics_->InsertSamples(ctx_, *tx, "agent_1", *ids, ms));
    ASSERT_FALSE(tx->Commit());
    metrics_->UpdateLatest("agent_1", *ids, ms);
  }
  static size_t Count(const std::string& body, const std::string& needle) {
    size_t n = 0;
    // Overlapping matches are counted too, because each search restarts one character after the
    // previous hit.
    for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) n++;
    return n;
  }
};

TEST_F(MetricsTest, MetricsQuery) {
  const base::time::Time now = base::time::Now();
  // Seven samples for each of two targets, one second apart and about a minute old, giving 14
  // points in all.
  for (int i = 0; i < 7; i++) {
    Sample("icmp.rtt_ms", "a.example", i, now.Add(Second * (i - 60)));
    Sample("icmp.rtt_ms", "b.example", i, now.Add(Second * (i - 60)));
  }
  StartLoggedIn();
  const std::string base = "/agents/agent_1/metrics?kind=icmp.rtt_ms";
  const std::string until_err = "{\"error\":\"until must be a positive unix timestamp (seconds)\"}\n";
  // All five must be rejected: zero, non-numeric text, a negative number, a leading encoded space,
  // and trailing junk.
  for (const char* until : {"0", "abc", "-1", "%205", "5x"})
    EXPECT_EQ(Api("GET", base + "&until=" + until).body, until_err) << until;

  const std::string all = Api("GET", base).body;
  EXPECT_EQ(Count(all, "\"kind\":\"icmp.rtt_ms\""), 14u);
  // An until in the future reads as if absent; limit applies per series.
  const std::string future = std::to_string(now.UnixSec() + 3600);
  EXPECT_EQ(Api("GET", base + "&until=" + future).body, all);
  // limit=5 keeps five points per series, 2 × 5 = 10; an unparseable limit means no limit, giving
  // all 14.
  EXPECT_EQ(Count(Api("GET", base + "&limit=5").body, "\"kind\""), 10u);
  EXPECT_EQ(Count(Api("GET", base + "&limit=5x").body, "\"kind\""), 14u);  // ignored
  EXPECT_EQ(Count(Api("GET", base + "&target=a.example").body, "\"kind\""), 7u);
  // A request without kind returns nothing, and an unknown agent gives an empty array rather than
  // an error.
  EXPECT_EQ(Api("GET", "/agents/agent_1/metrics").body, "[]\n");
  EXPECT_EQ(Api("GET", "/agents/nobody/metrics?kind=icmp.rtt_ms").body, "[]\n");
}

TEST_F(MetricsTest, Summary) {
  const base::time::Time now = base::time::Now();
  Sample("icmp.loss_pct", "a", 0.5, now.Add(Second * -20));
  Sample("icmp.loss_pct", "a", 0.3, now.Add(Second * -10));
  StartLoggedIn();
  struct Case {
    std::string query;
    int status;
    std::string want;  // a part of the reply
  };
  // since_seconds=172801 is one second past the 172800 s of raw retention and fails, while exactly
  // 172800 passes. A negative window falls back to 7200. An unknown kind such as "other" still
  // gets an entry, with null values and a count of 0.
  const Case cases[] = {
      {"kinds=,%20,", 400, "{\"error\":\"kinds required\"}\n"},
      {"kinds=icmp.loss_pct&since_seconds=172801", 400,
       "{\"error\":\"metrics: summary window exceeds raw retention (2d)\"}\n"},
      {"kinds=icmp.loss_pct&since_seconds=172800", 200, "{\"window_seconds\":172800,"},
      {"kinds=icmp.loss_pct&since_seconds=-5", 200, "{\"window_seconds\":7200,"},
      {"kinds=icmp.loss_pct&reduce=best", 400, "{\"error\":\"metrics: unknown summary reduce mode\"}\n"},
      {"kinds=icmp.loss_pct,,other", 200, "\"other\":{\"latest\":null,\"latest_nonzero\":null,\"p95\":null,"
                                          "\"avg\":null,\"count\":0}"},
      {"kinds=icmp.loss_pct", 200, "\"latest\":{\"ts\":"},
  };
  for (const Case& c : cases) {
    Reply r = Api("GET", "/agents/agent_1/metrics/summary?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.query << ": " << r.body;
  }
  const std::string body = Api("GET", "/agents/agent_1/metrics/summary?kinds=icmp.loss_pct").body;
  // With 0.5 at -20 s and 0.3 at -10 s, latest carries the newer 0.3, and latest_nonzero, the
  // object just before p95, carries 0.5.
  EXPECT_NE(body.find("\"value\":0.3},\"latest_nonzero\":{"), std::string::npos) << body;
  EXPECT_NE(body.find("\"value\":0.5},\"p95\""), std::string::npos) << body;
}

TEST_F(MetricsTest, LatestSeriesAndHistory) {
  const base::time::Time now = base::time::Now();
  Sample("host.cpu.percent", "", 12, now.Add(Second * -5));
  Sample("wifi.signal_dbm", "wlan0", -60, now.Add(Second * -5));
  Sample("probe.round.ok", "", 1, now.Add(Second * -5));
  Sample("host.mem.percent", "", 40, now.Add(Second * -600));
  StartLoggedIn();
  Reply r = Api("GET", "/agents/agent_1/latest");
  // Only the two host kinds count, since the wifi and probe.round.ok kinds stay out of latest.
  // With since_seconds=60, host.mem.percent at -600 s drops out, leaving one.
  EXPECT_EQ(Count(r.body, "\"kind\""), 2u) << r.body;
  EXPECT_EQ(r.body.find("wifi."), std::string::npos);
  EXPECT_EQ(r.body.find("probe.round.ok"), std::string::npos);
  r = Api("GET", "/agents/agent_1/latest?since_seconds=60");
  EXPECT_EQ(Count(r.body, "\"kind\""), 1u) << r.body;
  EXPECT_NE(Api("GET", "/agents/agent_1/series").body.find("\"kind\":\"host.cpu.percent\""), std::string::npos);
  EXPECT_EQ(Api("GET", "/agents/nobody/series").body, "[]\n");
  EXPECT_EQ(Api("GET", "/agents/agent_1/status-history").body, "[]\n");
  // Inserts the history row directly with SQL, so the endpoint is checked on its own.
  Exec("INSERT INTO agent_status_history (id, agent_id, status, changed_at) VALUES ('h1', 'agent_1', 'online', ?)",
       {now_});
  EXPECT_NE(Api("GET", "/agents/agent_1/status-history").body.find("[{\"status\":\"online\",\"changed_at\":"),
            std::string::npos);
}

TEST(WifiStaleTest, LimitAndBounds) {
  // The limit is max(3 × regular, 90 s), with a non-positive regular treated as 30.
  EXPECT_EQ(wifiStaleLimit(10), Second * 90);
  EXPECT_EQ(wifiStaleLimit(60), Second * 180);
  EXPECT_EQ(wifiStaleLimit(30), Second * 90);
  EXPECT_EQ(wifiStaleLimit(0), Second * 90);
  EXPECT_EQ(wifiStaleLimit(-4), Second * 90);
  const base::time::Time now = base::time::Time::Unix(1'800'000'000, 0);
  struct Case {
    int64_t regular;
    base::time::Duration age;
    bool stale;
  };
  // An age exactly at the limit is fresh and one second past it is stale, in both directions; -600
  // s is a sample ten minutes in the future.
  const Case cases[] = {
      {10, Second * 90, false}, {10, Second * 91, true},   {10, -Second * 90, false}, {10, -Second * 91, true},
      {60, Second * 180, false}, {60, Second * 181, true}, {60, -Second * 600, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wifiStale(now.Add(-c.age), now, wifiStaleLimit(c.regular)), c.stale) << c.regular << " " << c.age.Seconds();
  EXPECT_TRUE(wifiStale(std::nullopt, now, wifiStaleLimit(10)));
}

TEST_F(MetricsTest, Interfaces) {
  StartLoggedIn();
  // With no wifi data, sampled_at is null, so stale is true and default_route is omitted.
  EXPECT_EQ(Api("GET", "/agents/agent_1/interfaces").body,
            "{\"wifi\":{\"state\":\"\",\"sampled_at\":null,\"stale\":true},\"interfaces\":[]}\n");

  // The desired state's regular interval is 30 s, so the limit is 90 s.
  struct Case {
    int64_t age_seconds;
    bool stale;
  };
  // Ages 10 and 85 fall within 90 s, 95 exceeds it, and -600 lies too far in the future.
  for (const Case& c : {Case{10, false}, Case{85, false}, Case{95, true}, Case{-600, true}}) {
    Exec("INSERT OR REPLACE INTO agent_wifi (agent_id, state, sampled_at, default_gateway, default_interface) "
         "VALUES ('agent_1', 'connected', ?, '192.168.1.1', 'wlan0')",
         {base::time::Now().Add(-Second * c.age_seconds)});
    Reply r = Api("GET", "/agents/agent_1/interfaces");
    EXPECT_NE(r.body.find(c.stale ? "\"stale\":true" : "\"stale\":false"), std::string::npos)
        << c.age_seconds << " " << r.body;
    // The gateway and interface stored with each row must come back as default_route in every
    // round.
    EXPECT_NE(r.body.find("\"default_route\":{\"gateway\":\"192.168.1.1\",\"interface\":\"wlan0\"}"),
              std::string::npos)
        << r.body;
  }
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
