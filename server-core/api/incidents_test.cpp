/*
 * Exercises the incident, fault-signal, fluctuation and availability endpoints end to end against
 * a fixture database. SetUp adds a second site, alert storms on both sites, incident i1 on the
 * default site and x1 on the other, plus one timeline row for x1. It then wires the incident,
 * incidentops, notifypolicy and metrics services into deps_ before starting the server and logging
 * in. Each test sends authenticated GETs through Get and compares either a whole error body built
 * by Err or a fragment of a successful reply.
 */
#include "server-core/api/incidents.h"

#include "server-core/api/testing_fixture_test.h"
#include "server-core/fault/titles.h"
#include "server-core/incident/service.h"
#include "server-core/incidentops/service.h"
#include "server-core/metrics/store.h"
#include "server-core/notifypolicy/service.h"
#include "server-core/notifytext/details.h"

namespace quorvin::servercore::api::testing {
namespace {

using base::time::Second;

class IncidentApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp leaves the fixture unusable, so nothing more is seeded.
    if (HasFatalFailure()) return;
    AddSite({.id = "site_other", .name = "Other"});
    // Every seeded row is timed from this fixed instant rather than the clock, so the since and
    // until cases in ListFilterAndStorms depend only on where it falls between their bounds.
    const Time t = Time::Unix(1'780'000'000);
    // The one open storm, on the default site; ListFilterAndStorms expects it to be listed before
    // any resolved storm.
    Exec("INSERT INTO alert_storms (id, site_id, agent_id, agent_name, state, severity, suspected_layer, opened_at) "
         "VALUES ('st_open', 'site_default', 'a1', 'Desk', 'open', 'error', 'wan', ?)",
         {t});
    // Two resolved storms, one per site, each resolved 50 s after opening; st_far belongs to
    // site_other, so naming it from the default site must not show it.
    Exec("INSERT INTO alert_storms (id, site_id, agent_id, state, opened_at, resolved_at) VALUES "
         "('st_done', 'site_default', 'a2', 'resolved', ?, ?), ('st_far', 'site_other', 'a9', 'resolved', ?, ?)",
         {t, t.Add(Second * 50), t, t.Add(Second * 50)});
    // i1 is the default site's only incident, which is why totals and the open summary come out as
    // 1.
    Incident("i1", "site_default", t);
    Incident("x1", "site_other", t.Add(Second * 10));
    // A timeline row for the other site's incident, used to show that the timeline endpoint does
    // not check ownership.
    Exec("INSERT INTO incident_timeline (id, incident_id, ts, kind, message, ref) VALUES "
         "('tl1', 'x1', ?, 'incident.opened', '', NULL)",
         {t});
    // The fixture's unique_ptrs own the services and deps_ only borrows them, so they must outlive
    // the server; they are wired before Start, and OwnershipByTheRequestsSite relies on a later
    // Start picking up a changed deps_.
    incidents_ = std::make_unique<incident::Service>(db_.get());
    ops_ = std::make_unique<incidentops::Service>(incidentops::Deps{.db = *db_});
    policies_ = std::make_unique<notifypolicy::Service>(db_.get());
    metrics_ = std::make_unique<metrics::Store>(db_.get());
    deps_.Incident = incidents_.get();
    deps_.IncidentOps = ops_.get();
    deps_.NotifyPolicy = policies_.get();
    deps_.Metrics = metrics_.get();
    Start();
    token_ = Login();
  }
  // Seeds an open error incident in the wan layer; open_key is "sig:" plus the id, so each seeded
  // incident gets its own key.
  void Incident(const std::string& id, const std::string& site, Time at) {
    Exec("INSERT INTO incidents (id, site_id, group_id, group_name, open_key, title, suspected_layer, state, "
         "severity, summary, opened_at) VALUES (?, ?, 'g1', 'Group', ?, 'Router down', 'wan', 'open', 'error', '', ?)",
         {id, site, "sig:" + id, at});
  }
  // Every request carries the login cookie and is prefixed with /api/v1.
  Reply Get(const std::string& path) { return Do("GET", "/api/v1" + path, {Cookie(token_)}); }
  // The exact body of an error reply, a JSON object with one "error" field followed by a newline;
  // msg is pasted unescaped, so it must hold no quotes.
  static std::string Err(const std::string& msg) { return R"({"error":")" + msg + "\"}\n"; }

  std::unique_ptr<incident::Service> incidents_;
  std::unique_ptr<incidentops::Service> ops_;
  std::unique_ptr<notifypolicy::Service> policies_;
  std::unique_ptr<metrics::Store> metrics_;
  std::string token_;
};

// The /incidents list uses a default size of 15 and a maximum of 100. So "?page=-3" becomes page
// 1, "?page_size=0" becomes 15, and "?page_size=500" is capped at 100.
TEST_F(IncidentApiTest, PageParams) {
  struct Case {
    std::string query;
    std::string page, size;
  } cases[] = {
      {"", "1", "15"},           {"?page=0", "1", "15"},     {"?page=-3", "1", "15"},
      {"?page=abc", "1", "15"},  {"?page=4", "4", "15"},     {"?page_size=0", "1", "15"},
      {"?page_size=abc", "1", "15"}, {"?page_size=500", "1", "100"}, {"?page=2&page_size=7", "2", "7"},
  };
  for (const Case& c : cases) {
    Reply r = Get("/incidents" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    // The trailing comma keeps a size such as 1 from matching the start of a longer number.
    EXPECT_NE(r.body.find(R"("page":)" + c.page + R"(,"page_size":)" + c.size + ","), std::string::npos)
        << c.query << " " << r.body;
  }
  // Page 2 of size 1 is past the one incident of the site.
  Reply r = Get("/incidents?page=2&page_size=1");
  // rfind at position 0 tests for a prefix: page 2 has no items, yet total still counts the site's
  // single incident.
  EXPECT_EQ(r.body.rfind(R"({"items":[],"total":1,)", 0), 0u) << r.body;
}

// Malformed since or until timestamps answer 400 with the exact message, while a fractional second
// with a +08:00 offset ("%2B" decodes to "+") is accepted.
TEST_F(IncidentApiTest, ListFilterAndStorms) {
  struct Case {
    std::string query;
    int status;
    std::string want;  // error message, or a piece of the reply
  } cases[] = {
      {"?since=yesterday", 400, "since must be an RFC3339 timestamp"},
      {"?until=2026-01-01", 400, "until must be an RFC3339 timestamp"},
      {"?since=2026-01-01T00:00:00.5%2B08:00&until=2030-01-01T00:00:00Z", 200, R"("total":1,)"},
      {"?since=2027-01-01T00:00:00Z", 200, R"("total":0,)"},
      {"?state=closed", 200, R"("total":1,)"},
      // A resolved storm of the site named by the filter comes after the open ones.
      {"?storm=st_done", 200, R"("storms":[{"id":"st_open",)"},
      {"?storm=st_far", 200, R"("storms":[{"id":"st_open",)"},
  };
  for (const Case& c : cases) {
    Reply r = Get("/incidents" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, Err(c.want)) << c.query;
    } else {
      EXPECT_NE(r.body.find(c.want), std::string::npos) << c.query << " " << r.body;
    }
  }
  // Ordering check: the open storm must come before the resolved storm named by the filter.
  Reply r = Get("/incidents?storm=st_done");
  const size_t open = r.body.find(R"({"id":"st_open")"), done = r.body.find(R"({"id":"st_done")");
  ASSERT_NE(done, std::string::npos) << r.body;
  EXPECT_LT(open, done);
  // A storm of another site stays hidden even when the filter names it.
  EXPECT_EQ(Get("/incidents?storm=st_far").body.find("st_far"), std::string::npos);
  // An unknown storm id is no error.
  EXPECT_EQ(Get("/incidents?storm=nope").status, 200);
  // The summary counts only the request's site, so x1 on site_other is left out.
  EXPECT_NE(Get("/incidents").body.find(R"("summary":{"open":1,)"), std::string::npos);
}

TEST_F(IncidentApiTest, OwnershipByTheRequestsSite) {
  // x1 is an incident of another site: its ownership is checked before anything else.
  const std::pair<const char*, const char*> cases[] = {
      {"/incidents/x1", "incident not found"},
      {"/incidents/x1/snapshot", "incident not found"},
      {"/incidents/x1/traces", "incident not found"},
      {"/incidents/x1/notifications", "incident not found"},
      {"/incidents/nope", "incident not found"},
      {"/trace-reports/nope", "trace report not found"},
  };
  for (const auto& [path, text] : cases) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, Err(text)) << path;
  }
  // The other site sees it; the timeline has no site check at all.
  Reply r = Get("/incidents/x1?site=site_other");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("members":[],"abnormal_target_count":0})"), std::string::npos) << r.body;
  // The owner gets past the ownership check but finds no stored snapshot, so the reply is a
  // different not-found message.
  EXPECT_EQ(Get("/incidents/x1/snapshot?site=site_other").body, Err("snapshot not found"));
  EXPECT_EQ(Get("/incidents/x1/traces?site=site_other").body, "[]\n");
  EXPECT_EQ(Get("/incidents/x1/notifications?site=site_other").body, "[]\n");
  // No site parameter is given, yet x1's timeline row comes back.
  r = Get("/incidents/x1/timeline");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("kind":"incident.opened")"), std::string::npos) << r.body;
  EXPECT_EQ(Get("/incidents/nope/timeline").body, "[]\n");

  // With IncidentOps cleared and the server restarted, the snapshot, trace, trace-report and
  // agent-status endpoints each answer with their own "not available" error.
  deps_.IncidentOps = nullptr;
  Start();
  EXPECT_EQ(Get("/incidents/i1/snapshot").body, Err("incident snapshots not available"));
  EXPECT_EQ(Get("/incidents/i1/traces").body, Err("diagnostics not available"));
  EXPECT_EQ(Get("/trace-reports/r1").body, Err("diagnostics not available"));
  EXPECT_EQ(Get("/sites/site_default/agent-statuses").body, Err("agent status not available"));
}

// Both seeded signals belong to i1: the agent_connectivity one is described by its title, and the
// dns one by its detail sentence.
TEST_F(IncidentApiTest, SignalDescriptions) {
  Exec("INSERT INTO fault_signals (id, site_id, agent_id, target_id, detector_key, probe_kind, agent_name, "
       "target_name, target_addr, state, observed_at, confirmed_at, metric_kind, comparator, value, threshold, incident_id) "
       "VALUES "
       "('s_conn', 'site_default', 'a1', '', 'agent_connectivity', '', 'Desk', '', '', 'firing', ?, ?, '', '', 0, 0, 'i1'), "
       "('s_dns', 'site_default', 'a1', 't1', 'availability', 'dns', 'Desk', 'Resolver', '1.1.1.1', 'firing', ?, ?, "
       "'probe.dns.success', 'lt', 0, 1, 'i1')",
       {now_, now_.Add(Second), now_, now_});
  // A large limit ensures both seeded rows are in the reply.
  Reply r = Get("/fault-signals?limit=1000");
  ASSERT_EQ(r.status, 200) << r.body;
  fault::Signal conn{.AgentID = "a1", .AgentName = "Desk", .DetectorKey = "agent_connectivity"};
  // The closing brace right after desc_en shows that the description fields come after the
  // embedded signal's fields.
  const std::string conn_en = R"("desc_zh":"Agent「Desk」已离线","desc_en":"Agent \"Desk\" is offline"})";
  EXPECT_NE(r.body.find(conn_en), std::string::npos) << r.body;
  EXPECT_EQ(fault::SignalTitleLang("en", conn), "Agent \"Desk\" is offline");

  // An in-memory copy of the dns row. The detail it yields takes AgentHost from AgentName and
  // Target from TargetAddr, not TargetName.
  fault::Signal dns{.AgentName = "Desk", .TargetName = "Resolver", .TargetAddr = "1.1.1.1", .ProbeKind = "dns",
                    .Severity = "warn", .MetricKind = "probe.dns.success", .Comparator = "lt", .Threshold = 1};
  const std::vector<signalView> views = describeSignals({dns});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].DescEn, notifytext::DescribeDetail("en", detailFromSignal(dns)));
  EXPECT_EQ(detailFromSignal(dns).AgentHost, "Desk");
  EXPECT_EQ(detailFromSignal(dns).Target, "1.1.1.1");
  // The expected sentence is JSON-encoded first, so its quotes and escapes match how the reply
  // spells it.
  base::Result<std::string> desc = base::json::Marshal(views[0].DescEn);
  ASSERT_TRUE(desc);
  EXPECT_NE(r.body.find(R"("desc_en":)" + *desc), std::string::npos) << r.body;

  // With no fluctuations seeded, even a negative since gives an empty page.
  EXPECT_EQ(Get("/fluctuations?since=-5&limit=1000").body, "{\"items\":[],\"total\":0}\n");
}

// The site endpoint takes one window, which may be empty and is matched exactly, so "7D" and " 7d"
// are rejected. The target endpoint trims spaces in its list, keeps duplicates, rejects empty
// elements and, when no list is given, returns all three windows.
TEST_F(IncidentApiTest, AvailabilityWindows) {
  struct Case {
    std::string path;
    int status;
    std::string want;
  } cases[] = {
      {"/sites/site_default/availability", 200, R"({"window":"","targets":{}})"},
      {"/sites/site_default/availability?window=30d", 200, R"({"window":"30d","targets":{}})"},
      {"/sites/site_default/availability?window=7D", 400, "window must be 24h, 7d or 30d"},
      {"/sites/site_default/availability?window=%207d", 400, "window must be 24h, 7d or 30d"},
      {"/targets/m1/availability?windows=%207d", 200, R"({"target_id":"m1","windows":[{"window":"7d",)"},
      {"/targets/m1/availability?windows=24h,24h", 200, R"("agents":[]},{"window":"24h",)"},
      {"/targets/m1/availability?windows=24h,", 400, "windows must be a comma-separated subset of 24h,7d,30d"},
      {"/targets/m1/availability?windows=1h", 400, "windows must be a comma-separated subset of 24h,7d,30d"},
  };
  for (const Case& c : cases) {
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, Err(c.want)) << c.path;
    } else {
      EXPECT_NE(r.body.find(c.want), std::string::npos) << c.path << " " << r.body;
    }
  }
  Reply r = Get("/targets/m1/availability");
  EXPECT_NE(r.body.find(R"("window":"24h")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("window":"7d")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("window":"30d")"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
