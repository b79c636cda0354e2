/*
 * Exercises the snapshot flow against the fixture's database, recording pusher and controllable
 * clock. Open writes a base for two agents, OnIncidentOpened pushes requests, IngestSnapshot
 * stores replies, and Advance plus Tick drive deadlines and finalisation. Further cases cover the
 * sample window, frozen targets, clock skew, re-pushes on reconnect, the base and payload size
 * caps, the order in which truncateBase cuts, retention, and the snapshot view.
 */
#include <gtest/gtest.h>

#include "server-core/incidentops/base_internal.h"
#include "server-core/incidentops/fixture_test.h"
#include "server-core/settings/service.h"

namespace quorvin::servercore::incidentops {
namespace {

namespace tel = protocol::telemetry;
using base::time::Millisecond;
using base::time::Second;

// Every listed group gets the same collection time. Network and resources data are always filled,
// so tests can see whether a group's data was kept or dropped.
tel::IncidentSnapshot Reply(const std::string& req, const std::string& incident, Time collected,
                            std::vector<std::pair<std::string, std::string>> groups) {
  tel::IncidentSnapshot r{.RequestID = req, .IncidentID = incident, .CollectedAt = collected};
  r.Groups.emplace();
  for (auto& [g, s] : groups) r.Groups->push_back({.Group = g, .Status = s, .CollectedAt = collected});
  r.Network = tel::SnapshotNetwork{.Interfaces = {{.Name = "eth0", .Up = true}}};
  r.Resources = tel::SnapshotResources{.CPUPercent = 12.5};
  return r;
}

class SnapshotTest : public EvidenceTest {
 protected:
  // An incident with a signal of a1 on m1 and of a2 on m2, its base written now.
  void Open(const std::string& id = "inc_1") {
    AddIncident(id);
    AddSignal("sig_1" + id, id, "a1", "m1", "tcp", "t.example");
    AddSignal("sig_2" + id, id, "a2", "m2", "gateway", "192.168.1.1");
    // The base goes through its own committed transaction, standing in for the opening
    // transaction.
    Result<store::Tx> tx = db_->Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_FALSE(svc_->WriteIncidentBase(ctx_, *tx, id, now_));
    ASSERT_FALSE(tx->Commit());
  }
  std::string Status(const std::string& incident = "inc_1") {
    return QueryText("SELECT status FROM incident_snapshots WHERE incident_id = ?", {incident}).value_or("");
  }
  // Returns status and reason joined by a slash, so an empty reason reads as "collecting/".
  std::string EntryStatus(const std::string& agent) {
    return QueryText("SELECT status || '/' || reason FROM incident_snapshot_entries WHERE agent_id = ?", {agent})
        .value_or("");
  }
};

// Desk comes from a display name and host-two from the hostname fallback. Port 443 is read from
// m1's params, and the interface only from the gateway monitor m2. No cap is set, so total_bytes
// equals the base's length.
TEST_F(SnapshotTest, BaseFreezesIncidentMembersAgentsAndTargets) {
  Open();
  std::optional<std::string> text = QueryText("SELECT base FROM incident_snapshots WHERE incident_id = 'inc_1'");
  ASSERT_TRUE(text);
  SnapshotBase b;
  ASSERT_FALSE(json::Unmarshal(*text, b)) << *text;
  EXPECT_EQ(b.Group.Name, "Office");
  ASSERT_EQ(b.Members.size(), 2u);
  ASSERT_EQ(b.Agents.size(), 2u);
  EXPECT_EQ(b.Agents[0].Name, "Desk");
  EXPECT_EQ(b.Agents[1].Name, "host-two");
  ASSERT_EQ(b.Targets.size(), 2u);
  EXPECT_EQ(b.Targets[0].Port, 443);
  EXPECT_EQ(b.Targets[1].Iface, "eth0");
  EXPECT_EQ(QueryInt("SELECT total_bytes FROM incident_snapshots"), static_cast<int64_t>(text->size()));
}

TEST_F(SnapshotTest, BaseHoldsTheNewestSamplesOfTheWindow) {
  // Rebuilds the service with a metrics store sharing the test clock, so the base can query
  // samples.
  metrics::Store ms(db_.get(), [this] { return now_; });
  svc_ = std::make_unique<Service>(Deps{.db = *db_, .metrics = &ms, .clock = [this] { return now_; }});
  std::vector<tel::Metric> pts;
  // Thirty points from 295 s to 5 s ago, with values 1 to 30, all lie in the five-minute window;
  // keeping the newest 12 leaves values 19 through 30.
  for (int i = 29; i >= 0; --i) {
    pts.push_back({.TS = now_.Add(-Second * (10 * i + 5)), .Kind = "probe.tcp.success", .Layer = "internet",
                   .Value = static_cast<double>(30 - i), .MonitorID = "m1"});
  }
  Result<metrics::SeriesIDs> ids = ms.EnsureSeries(ctx_, "a1", "site_default", pts);
  ASSERT_TRUE(ids) << ids.error().text();
  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  ASSERT_FALSE(ms.InsertSamples(ctx_, *tx, "a1", *ids, pts));
  ASSERT_FALSE(tx->Commit());
  Open();
  SnapshotBase b;
  ASSERT_FALSE(json::Unmarshal(QueryText("SELECT base FROM incident_snapshots").value_or(""), b));
  ASSERT_FALSE(b.Members.empty());
  // Members are ordered by confirmation time, so the test picks the one whose metric kind was
  // seeded.
  const auto& samples = b.Members[0].Evidence.MetricKind == "probe.tcp.success" ? b.Members[0].Evidence.RecentSamples
                                                                                : b.Members[1].Evidence.RecentSamples;
  ASSERT_EQ(samples.size(), 12u);
  EXPECT_EQ(samples.front().Value, 19);
  EXPECT_EQ(samples.back().Value, 30);
}

TEST_F(SnapshotTest, RequestsUseTheFrozenTargetsAndReplyCompletesTheSnapshot) {
  Open();
  // An edit after the base was written does not change what is asked.
  Exec("UPDATE probe_tasks SET target = 'other.example' WHERE id = 'm1'");
  ASSERT_FALSE(svc_->OnIncidentOpened(ctx_, {.IncidentID = "inc_1"}));
  ASSERT_EQ(pusher_.pushes.size(), 2u);
  const auto& p1 = pusher_.pushes[0].AgentID == "a1" ? pusher_.pushes[0] : pusher_.pushes[1];
  ASSERT_EQ(p1.Req.Targets.size(), 1u);
  EXPECT_EQ(p1.Req.Targets[0].Target, "t.example");
  // This is the full 10000 ms budget, since the base was written at now_ and the clock has not
  // moved.
  EXPECT_EQ(p1.Req.BudgetMs, 10000);
  EXPECT_EQ(Status(), "collecting");

  // Replies that do not match their entry are dropped.
  tel::IncidentSnapshot good = Reply(p1.Req.RequestID, "inc_1", now_.Add(-Second * 6),
                                     {{"network", "collected"}, {"resources", "failed"}, {"bogus", "collected"}});
  // a2 answering a1's request is ignored, and so is the right agent naming another incident; the
  // entry stays collecting with no reason.
  ASSERT_FALSE(svc_->IngestSnapshot(ctx_, "a2", good));
  tel::IncidentSnapshot other = good;
  other.IncidentID = "inc_x";
  ASSERT_FALSE(svc_->IngestSnapshot(ctx_, "a1", other));
  EXPECT_EQ(EntryStatus("a1"), "collecting/");

  // Network and resources are kept and only network is collected, so the entry is partial and
  // bogus is discarded. Collected 6 s ago gives a skew of 6000, above 5000, so skewed is 1.
  ASSERT_FALSE(svc_->IngestSnapshot(ctx_, "a1", good));
  EXPECT_EQ(EntryStatus("a1"), "partial/");
  EXPECT_EQ(QueryInt("SELECT clock_skew_ms FROM incident_snapshot_entries WHERE agent_id = 'a1'"), 6000);
  EXPECT_EQ(QueryInt("SELECT skewed FROM incident_snapshot_entries WHERE agent_id = 'a1'"), 1);
  std::string payload = QueryText("SELECT payload FROM incident_snapshot_entries WHERE agent_id = 'a1'").value_or("");
  EXPECT_NE(payload.find("\"network\""), std::string::npos);
  // The failed resources group keeps its group result but not its data object.
  EXPECT_EQ(payload.find("\"resources\":{"), std::string::npos) << payload;
  EXPECT_EQ(payload.find("bogus"), std::string::npos);
  EXPECT_EQ(Status(), "collecting");  // a2 has not answered

  // A second reply to a finished entry changes nothing; the deadline ends a2's entry.
  ASSERT_FALSE(svc_->IngestSnapshot(ctx_, "a1", Reply(p1.Req.RequestID, "inc_1", now_, {{"network", "collected"}})));
  EXPECT_EQ(EntryStatus("a1"), "partial/");
  // 11 s passes the 10 s deadline, so Tick times out a2, and with a1 partial the snapshot settles
  // on partial.
  Advance(Second * 11);
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(EntryStatus("a2"), "failed/timeout");
  EXPECT_EQ(Status(), "partial");
}

TEST_F(SnapshotTest, SkewFromAFarFutureClockSaturates) {
  Open();
  ASSERT_FALSE(svc_->OnIncidentOpened(ctx_, {.IncidentID = "inc_1"}));
  const auto& p = pusher_.pushes[0];
  ASSERT_FALSE(svc_->IngestSnapshot(ctx_, p.AgentID,
                                    Reply(p.Req.RequestID, "inc_1", Time::Date(9999, 1, 1, 0, 0, 0, 0), {{"agent", "collected"}})));
  EXPECT_GT(QueryInt("SELECT clock_skew_ms FROM incident_snapshot_entries WHERE agent_id = ?", {p.AgentID}), 0);
}

TEST_F(SnapshotTest, DeadlineAlreadyPastSendsNothingAndFails) {
  AddIncident("inc_1");
  AddSignal("sig_1", "inc_1", "a1", "m1", "tcp", "t.example");
  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx);
  // Received 20 s ago with a 10 s deadline, the deadline is already past, so nothing is pushed and
  // opening itself times the entry out.
  ASSERT_FALSE(svc_->WriteIncidentBase(ctx_, *tx, "inc_1", now_.Add(-Second * 20)));
  ASSERT_FALSE(tx->Commit());
  ASSERT_FALSE(svc_->OnIncidentOpened(ctx_, {.IncidentID = "inc_1"}));
  EXPECT_TRUE(pusher_.pushes.empty());
  EXPECT_EQ(EntryStatus("a1"), "failed/timeout");
  EXPECT_EQ(Status(), "failed");
}

TEST_F(SnapshotTest, ReconnectRepushesWithTheSameRequestAndRemainingBudget) {
  Open();
  ASSERT_FALSE(svc_->OnIncidentOpened(ctx_, {.IncidentID = "inc_1"}));
  std::string req = pusher_.pushes[0].AgentID == "a1" ? pusher_.pushes[0].Req.RequestID : pusher_.pushes[1].Req.RequestID;
  pusher_.pushes.clear();
  // At 4 s in, 6000 ms of the 10 s budget remain; the re-push reuses the request ID and the one
  // stored target.
  Advance(Millisecond * 4000);
  svc_->OnAgentConnected(ctx_, "a1");
  ASSERT_EQ(pusher_.pushes.size(), 1u);
  EXPECT_EQ(pusher_.pushes[0].Req.RequestID, req);
  EXPECT_EQ(pusher_.pushes[0].Req.BudgetMs, 6000);
  ASSERT_EQ(pusher_.pushes[0].Req.Targets.size(), 1u);
  // At 11 s the deadline has passed, so reconnecting pushes nothing more.
  Advance(Second * 7);
  svc_->OnAgentConnected(ctx_, "a1");
  EXPECT_EQ(pusher_.pushes.size(), 1u);
}

TEST_F(SnapshotTest, EntriesOfASnapshotBornFailedStillTimeOut) {
  AddIncident("inc_1");
  AddSignal("sig_1", "inc_1", "a1", "m1", "tcp", "t.example");
  // A snapshot already marked failed and holding no base still gets an entry that waits for its
  // deadline.
  Exec("INSERT INTO incident_snapshots(id, incident_id, status, deadline_at, created_at) "
       "VALUES('isnap_f', 'inc_1', 'failed', ?, ?)",
       {now_.Add(Second * 10), now_});
  ASSERT_FALSE(svc_->OnIncidentOpened(ctx_, {.IncidentID = "inc_1"}));
  EXPECT_EQ(EntryStatus("a1"), "collecting/");
  Advance(Second * 11);
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(EntryStatus("a1"), "failed/timeout");
  EXPECT_EQ(Status(), "failed");
}

TEST_F(SnapshotTest, SizeCapDropsTargetListsInAgentOrderUntilItFits) {
  settings::Service settings(db_.get());
  // Lowers the base cap to 65536 bytes through a real settings service.
  ASSERT_FALSE(settings.Set(ctx_, "incident_snapshot_max_bytes", "65536"));
  svc_ = std::make_unique<Service>(Deps{.db = *db_, .settings = &settings, .clock = [this] { return now_; }});
  Open();
  ASSERT_FALSE(svc_->OnIncidentOpened(ctx_, {.IncidentID = "inc_1"}));
  AddAgent({.id = "a3"});
  // A third entry, for agent a3, is inserted directly rather than pushed.
  Exec("INSERT INTO incident_snapshot_entries(id, snapshot_id, request_id, agent_id, status, requested_at) "
       "SELECT 'isne_3', id, 'isnapreq_3', 'a3', 'collecting', ? FROM incident_snapshots",
       {now_});
  entryPayload p;
  p.Groups = std::vector<tel::SnapshotGroupResult>{{.Group = "targets", .Status = "collected"}};
  for (int i = 0; i < 300; ++i) p.Targets.push_back({.MonitorID = "m" + std::string(80, 'x')});
  p.Network = tel::SnapshotNetwork{};
  for (int i = 0; i < 100; ++i) p.Network->Interfaces.push_back({.Name = std::string(60, 'i')});
  p.Resources = tel::SnapshotResources{.CPUPercent = 1};
  Result<std::string> text = json::Marshal(p);
  ASSERT_TRUE(text);
  ASSERT_GT(text->size(), 35000u);
  // Every entry gets the same payload of over 35000 bytes, together more than 65536. Dropping the
  // targets lists of a1 and a2 is enough to fit, leaving a3's list and every interfaces and
  // resources block.
  Exec("UPDATE incident_snapshot_entries SET payload = ?, status = 'complete'", {*text});
  Advance(Second * 11);
  ASSERT_FALSE(svc_->Tick(ctx_));
  EXPECT_EQ(Status(), "complete");
  EXPECT_EQ(QueryInt("SELECT truncated FROM incident_snapshots"), 1);
  EXPECT_LE(QueryInt("SELECT total_bytes FROM incident_snapshots"), 65536);
  auto has = [&](const char* agent, const char* key) {
    std::string pl = QueryText("SELECT payload FROM incident_snapshot_entries WHERE agent_id = ?", {agent}).value_or("");
    return pl.find(key) != std::string::npos;
  };
  EXPECT_FALSE(has("a1", "\"targets\":["));
  EXPECT_FALSE(has("a2", "\"targets\":["));
  EXPECT_TRUE(has("a3", "\"targets\":["));
  EXPECT_TRUE(has("a1", "\"interfaces\""));
  EXPECT_TRUE(has("a1", "\"resources\""));
}

TEST(TruncateBase, CutsSamplesThenListsThenMembers) {
  // Five members with 12 samples each, plus long agent and target entries, give a base whose cuts
  // can be measured exactly.
  SnapshotBase b{.IncidentID = "inc"};
  for (int i = 0; i < 5; ++i) {
    baseMember m{.SignalID = "sig" + std::to_string(i), .Severity = "warn"};
    for (int k = 0; k < 12; ++k) m.Evidence.RecentSamples.push_back({Time::Unix(k), 1.5});
    b.Members.push_back(m);
  }
  b.Agents.push_back({.AgentID = "a1", .Name = std::string(200, 'n')});
  b.Targets.push_back({.MonitorID = "m1", .Target = std::string(200, 't')});
  std::string full = *json::Marshal(b);

  // A cap equal to the full size cuts nothing.
  auto [same, cut0] = truncateBase(full, static_cast<int64_t>(full.size()));
  EXPECT_FALSE(cut0);
  EXPECT_EQ(same, full);

  SnapshotBase noSamples = b;
  for (auto& m : noSamples.Members) m.Evidence.RecentSamples.clear();
  std::string want1 = *json::Marshal(noSamples);
  // A cap of exactly the size without samples strips every member's samples and nothing else.
  auto [t1, cut1] = truncateBase(full, static_cast<int64_t>(want1.size()));
  EXPECT_TRUE(cut1);
  EXPECT_EQ(t1, want1);

  SnapshotBase noLists = noSamples;
  noLists.Agents.clear();
  noLists.Targets.clear();
  std::string want2 = *json::Marshal(noLists);
  // Next the agent and target lists go, marshalled as null.
  auto [t2, cut2] = truncateBase(full, static_cast<int64_t>(want2.size()));
  EXPECT_EQ(t2, want2);
  EXPECT_NE(t2.find("\"agents\":null"), std::string::npos);

  // One byte less drops a member, leaving 4 of 5.
  auto [t3, cut3] = truncateBase(full, static_cast<int64_t>(want2.size()) - 1);
  SnapshotBase got;
  ASSERT_FALSE(json::Unmarshal(t3, got));
  EXPECT_EQ(got.Members.size(), 4u);

  // Text that is not JSON comes back unchanged and unflagged, even when it is over the cap.
  auto [t4, cut4] = truncateBase("not json at all", 3);
  EXPECT_FALSE(cut4);
  EXPECT_EQ(t4, "not json at all");
}

TEST_F(SnapshotTest, RetentionRemovesOnlyExpiredEvidence) {
  AddIncident("inc_old", "resolved");
  AddIncident("inc_new", "resolved");
  // Only inc_old has its resolved time moved 31 days back; inc_new keeps the fixture's.
  Exec("UPDATE incidents SET resolved_at = ? WHERE id = 'inc_old'", {now_.Add(-base::time::Hour * 24 * 31)});
  for (const char* inc : {"inc_old", "inc_new"}) {
    Exec("INSERT INTO incident_snapshots(id, incident_id, status, base, deadline_at, created_at) "
         "VALUES(?, ?, 'complete', '{}', ?, ?)",
         {std::string("isnap_") + inc, inc, now_, now_});
    Exec("INSERT INTO incident_snapshot_entries(id, snapshot_id, request_id, agent_id, status, requested_at) "
         "VALUES(?, ?, ?, 'a1', 'complete', ?)",
         {std::string("isne_") + inc, std::string("isnap_") + inc, std::string("req_") + inc, now_});
  }
  // An old report linked only to the expiring incident loses its hops; an unlinked old one goes.
  Exec("INSERT INTO trace_reports(id, site_id, agent_id, dest_key, dest_host, mode, status, max_hops, attempts, "
       "received_at) VALUES('tr_l', 'site_default', 'a1', 'host:x', 'x', 'icmp', 'failed', 5, 1, ?), "
       "('tr_u', 'site_default', 'a1', 'host:x', 'x', 'icmp', 'failed', 5, 1, ?)",
       {now_.Add(-base::time::Hour * 48), now_.Add(-base::time::Hour * 48)});
  Exec("INSERT INTO trace_hops(report_id, ttl, attempt) VALUES('tr_l', 1, 0)");
  Exec("INSERT INTO trace_report_refs(report_id, incident_id, signal_id, created_at) VALUES('tr_l', 'inc_old', 's', ?)",
       {now_});
  // Retention marks only inc_old expired and deletes its entry but keeps both snapshot rows. It
  // empties tr_l's hops while keeping tr_l, and removes tr_u.
  ASSERT_FALSE(svc_->Retention(ctx_));
  EXPECT_EQ(QueryInt("SELECT evidence_expired FROM incidents WHERE id = 'inc_old'"), 1);
  EXPECT_EQ(QueryInt("SELECT evidence_expired FROM incidents WHERE id = 'inc_new'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_snapshot_entries"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM incident_snapshots"), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_hops"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_reports"), 1);

  // A run that expires nothing leaves old unreferenced reports alone.
  Exec("INSERT INTO trace_reports(id, site_id, agent_id, dest_key, dest_host, mode, status, max_hops, attempts, "
       "received_at) VALUES('tr_u2', 'site_default', 'a1', 'host:x', 'x', 'icmp', 'failed', 5, 1, ?)",
       {now_.Add(-base::time::Hour * 48)});
  // tr_u2 is just as old and unreferenced but survives, because this run expires no incident.
  ASSERT_FALSE(svc_->Retention(ctx_));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM trace_reports"), 2);
}

TEST_F(SnapshotTest, ViewOfAMissingSnapshotIsNotFound) {
  // A missing snapshot is a successful empty result, not an error.
  Result<std::optional<SnapshotView>> v = svc_->Snapshot(ctx_, "inc_none");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->has_value());
  Open();
  ASSERT_FALSE(svc_->OnIncidentOpened(ctx_, {.IncidentID = "inc_1"}));
  v = svc_->Snapshot(ctx_, "inc_1");
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ((*v)->Entries.size(), 2u);
  Result<std::string> text = json::Marshal(**v);
  ASSERT_TRUE(text);
  // Unanswered entries serialise received_at as null and leave out the payload key entirely.
  EXPECT_NE(text->find("\"received_at\":null"), std::string::npos) << *text;
  EXPECT_EQ(text->find("\"payload\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace quorvin::servercore::incidentops
