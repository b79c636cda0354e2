/*
 * Exercises the agent registry service against the fixture's database, clock and event bus. It
 * covers liveness touches and the stale sweep, status history, console reads beside an open write
 * transaction, reported facts and permissions, operator fields, revocation and deletion. Each test
 * seeds rows through fixture helpers or raw SQL and moves the fixture clock now_ where timing
 * matters. It then calls the service through svc_ with ctx_ and checks tables by query and events
 * captured in published_. Tests that count events clear published_ just before the call under
 * test, so only that call's events are counted.
 */
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"

#include "server-core/registry/testing_fixture.h"

namespace quorvin::servercore::registry {
namespace {

using eventbus::AgentLivenessChanged;
using eventbus::kTopicAgentLivenessChanged;
using eventbus::kTopicTargetStatusChanged;
using eventbus::TargetStatusChanged;
using store::ErrNoRows;

// Adds two shorthands over the registry fixture: the liveness events captured so far, and the
// number of history rows one agent has in one status.
class AgentsTest : public RegistryTest {
 protected:
  std::vector<AgentLivenessChanged> Liveness() const {
    return Published<AgentLivenessChanged>(kTopicAgentLivenessChanged);
  }
  // The touch tests use this count to show that a transition was recorded exactly once and that a
  // non-transition was not recorded at all.
  int64_t History(const std::string& id, const std::string& status) {
    return QueryInt("SELECT COUNT(*) FROM agent_status_history WHERE agent_id = ? AND status = ?", {id, status});
  }
};

// Each case touches one agent. An offline agent gains one online history row and one event, an
// agent already online gains neither, and an unknown id is no error and creates no row.
TEST_F(AgentsTest, TouchRecordsOnlyTransitions) {
  AddAgent("agent_off", kSite, "offline", now_.Add(-Second * 100));
  AddAgent("agent_on", kSite, "online", now_.Add(-Second * 5));
  // Advancing the clock by one second makes now_ differ from every seeded last_seen_at, so the
  // final count shows exactly which rows the touches stamped.
  now_ = now_.Add(Second);

  struct Case {
    const char* id;
    int64_t online_rows;
    size_t events;
  };
  // Each case holds the id, its expected number of online history rows and its expected number of
  // liveness events.
  const Case cases[] = {{"agent_off", 1, 1}, {"agent_on", 0, 0}, {"agent_none", 0, 0}};
  for (const Case& c : cases) {
    // Cleared per case so each case's event count stands alone.
    published_.clear();
    // TouchLastSeen returns an Error that converts to false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(svc_->TouchLastSeen(ctx_, c.id)) << c.id;
    EXPECT_EQ(History(c.id, "online"), c.online_rows) << c.id;
    ASSERT_EQ(Liveness().size(), c.events) << c.id;
    if (c.events) {
      EXPECT_EQ(Liveness()[0], (AgentLivenessChanged{kSite, c.id, "online"}));
    }
  }
  // Both known agents end online and stamped with the advanced now_. agent_none was never
  // inserted, so the table still holds two rows.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents WHERE status = 'online' AND last_seen_at = ?", {now_}), 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents"), 2);

  // The second touch of the agent that just came online is online -> online.
  published_.clear();
  ASSERT_FALSE(svc_->TouchLastSeen(ctx_, "agent_off"));
  // Still one row: the second touch finds the agent already online and records nothing.
  EXPECT_EQ(History("agent_off", "online"), 1);
  EXPECT_TRUE(published_.empty());
}

// The single-touch rules applied to one batch that mixes offline, unknown and online ids.
TEST_F(AgentsTest, TouchOfSeveralAgentsAtOnce) {
  AddAgent("agent_off", kSite, "offline", now_.Add(-Second * 100));
  AddAgent("agent_stale", kSite, "offline", now_.Add(-Second * 50));
  AddAgent("agent_on", kSite, "online", now_.Add(-Second * 5));
  now_ = now_.Add(Second);

  const std::vector<std::string> ids = {"agent_off", "agent_none", "agent_on", "agent_stale"};
  ASSERT_FALSE(svc_->TouchLastSeenAll(ctx_, ids));
  // Every known agent is online and seen now; each one that was not online has its transition
  // recorded and published once, the others nothing.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents WHERE status = 'online' AND last_seen_at = ?", {now_}), 3);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents"), 3);
  EXPECT_EQ(History("agent_off", "online"), 1);
  EXPECT_EQ(History("agent_stale", "online"), 1);
  EXPECT_EQ(History("agent_on", "online"), 0);
  // agent_off comes before agent_stale, matching their order in ids. The unknown id and the
  // already-online id between them produce nothing.
  EXPECT_EQ(Liveness(), (std::vector<AgentLivenessChanged>{{kSite, "agent_off", "online"},
                                                          {kSite, "agent_stale", "online"}}));

  published_.clear();
  // An empty batch is no error and publishes nothing.
  ASSERT_FALSE(svc_->TouchLastSeenAll(ctx_, {}));
  // Repeating the batch finds every known agent online. Nothing is published, and the online
  // history count stays at the two rows from the first batch.
  ASSERT_FALSE(svc_->TouchLastSeenAll(ctx_, ids));
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_status_history WHERE status = 'online'"), 2);
}

// Only agent_stale is expected to go offline. The others stay as they are because they are listed
// as connected, have no last_seen_at or an empty one, are revoked, are within or exactly at the
// window, or are already offline.
TEST_F(AgentsTest, SweepStale) {
  // With a ten-second window the cutoff is now_ minus 10 s. A sighting 11 s ago is past it;
  // sightings 9 s ago and exactly 10 s ago are not, so the cutoff itself counts as fresh.
  const base::time::Duration window = Second * 10;
  struct Case {
    const char* id;
    const char* status;
    std::optional<Time> last_seen;
    bool connected;
    bool revoked;
    const char* want;
  };
  const Case cases[] = {
      {"agent_stale", "online", now_.Add(-Second * 11), false, false, "offline"},
      {"agent_connected", "online", now_.Add(-Second * 3600), true, false, "online"},
      {"agent_never_seen", "online", std::nullopt, false, false, "online"},
      {"agent_seen_empty", "online", std::nullopt, false, false, "online"},  // last_seen_at '' below
      {"agent_fresh", "online", now_.Add(-Second * 9), false, false, "online"},
      {"agent_at_cutoff", "online", now_.Add(-window), false, false, "online"},
      {"agent_revoked", "online", now_.Add(-Second * 11), false, true, "online"},
      {"agent_offline", "offline", now_.Add(-Second * 11), false, false, "offline"},
  };
  std::vector<std::string> connected;
  for (const Case& c : cases) {
    // The 'clean' passed here is what the offline history row's reason is checked against below.
    AddAgent(c.id, kSite, c.status, c.last_seen, "clean");
    // Revocation is set by raw SQL after the insert.
    if (c.revoked) Exec("UPDATE agents SET revoked = 1 WHERE id = ?", {c.id});
    if (c.connected) connected.push_back(c.id);
  }
  // An empty text is distinct from NULL in the column, and both must leave the agent online.
  Exec("UPDATE agents SET last_seen_at = '' WHERE id = 'agent_seen_empty'");

  // The connected ids stand for live connections. agent_connected was last seen an hour ago but
  // stays online because it is in the list.
  Service::SweepResult r = svc_->SweepStale(ctx_, window, connected);
  ASSERT_FALSE(r.Err) << r.Err.text();
  // Marked counts the agents switched to offline.
  EXPECT_EQ(r.Marked, 1);
  for (const Case& c : cases)
    EXPECT_EQ(Text("SELECT status FROM agents WHERE id = ?", {c.id}), c.want) << c.id;
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_status_history"), 1);
  // The single history row is stamped with now_ and carries the 'clean' reason.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_status_history WHERE agent_id = 'agent_stale' AND status = 'offline' "
                  "AND reason = 'clean' AND changed_at = ?",
                  {now_}),
            1);
  EXPECT_EQ(Liveness(), (std::vector<AgentLivenessChanged>{{kSite, "agent_stale", "offline"}}));

  // StatusHistory returns that same row as an event of status, time and reason.
  Result<std::vector<StatusEvent>> h = svc_->StatusHistory(ctx_, "agent_stale");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (std::vector<StatusEvent>{{"offline", now_, "clean"}}));
}

// A subscriber on the liveness topic touches the other agent from inside the first offline event,
// while the sweep is still running. The sweep must then leave that agent online, so exactly one
// agent is marked.
TEST_F(AgentsTest, TouchBetweenSelectAndUpdateWins) {
  AddAgent("agent_a", kSite, "online", now_.Add(-Second * 60));
  AddAgent("agent_b", kSite, "online", now_.Add(-Second * 60));
  // Whichever agent the sweep marks first, the other one is touched before the sweep gets to it.
  bus_.Subscribe(kTopicAgentLivenessChanged, [this](const eventbus::Message& m) {
    // any_cast on a pointer yields null for a payload of another type, so unrelated messages are
    // ignored.
    const auto* ev = std::any_cast<AgentLivenessChanged>(&m.Payload);
    if (ev && ev->Status == "offline") {
      // The ternary picks whichever agent has not been marked yet.
      EXPECT_FALSE(svc_->TouchLastSeen(ctx_, ev->AgentID == "agent_a" ? "agent_b" : "agent_a"));
    }
  });
  // Both agents were last seen 60 s ago, past the 10 s window, and no agent is listed as
  // connected.
  Service::SweepResult r = svc_->SweepStale(ctx_, Second * 10, {});
  ASSERT_FALSE(r.Err) << r.Err.text();
  EXPECT_EQ(r.Marked, 1);
  // The agent touched during the sweep stays online.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents WHERE status = 'online'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_status_history"), 1);
  EXPECT_EQ(Liveness().size(), 1u);
}

// Twenty-five history rows are inserted one second apart, alternating between online and offline.
// StatusHistory is expected to return the twenty newest, newest first.
TEST_F(AgentsTest, StatusHistoryKeepsTheNewestTwenty) {
  AddAgent("agent_a", kSite, "online", now_);
  for (int i = 0; i < 25; ++i)
    Exec("INSERT INTO agent_status_history (id, agent_id, status, changed_at) VALUES (?, 'agent_a', ?, ?)",
         {"ash_" + std::to_string(i), i % 2 ? "offline" : "online", now_.Add(Second * i)});
  Result<std::vector<StatusEvent>> h = svc_->StatusHistory(ctx_, "agent_a");
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->size(), 20u);
  // The newest row is i = 24 at now_ + 24 s. The twentieth from the top is i = 5 at now_ + 5 s, so
  // rows 0 to 4 are left out.
  EXPECT_EQ(h->front().ChangedAt, now_.Add(Second * 24));
  EXPECT_EQ(h->back().ChangedAt, now_.Add(Second * 5));
  // An unknown agent gives an empty list, not an error.
  Result<std::vector<StatusEvent>> none = svc_->StatusHistory(ctx_, "agent_none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The registry's reads for the console answer while a write holds the writer (here the test's own
// thread holds it, so a read queued behind it could never answer), show what was committed and
// nothing of the write in progress, and show that write as soon as it commits.
TEST_F(AgentsTest, ConsoleReadsAnswerBesideAWriteAndSeeItOnceCommitted) {
  // The starting state holds one of each thing the console reads, an agent, a group and an
  // enrollment token, with no history yet.
  AddAgent("agent_a", kSite, "online", now_);
  ASSERT_TRUE(svc_->CreateGroup(ctx_, kSite, "committed"));
  MintToken();
  struct Seen {
    size_t agents = 0, history = 0, tokens = 0, groups = 0;
    int64_t count = 0;
    bool operator==(const Seen&) const = default;
  };
  // Runs the five console reads and records the four list sizes and the agent count. Any failed
  // read fails the test.
  auto look = [&](Seen& out) {
    Result<std::vector<Agent>> agents = svc_->List(ctx_);
    Result<std::vector<StatusEvent>> history = svc_->StatusHistory(ctx_, "agent_a");
    Result<std::vector<EnrollmentToken>> tokens = svc_->ListEnrollmentTokens(ctx_);
    Result<std::vector<AgentGroup>> groups = svc_->ListGroups(ctx_, kSite);
    Result<int64_t> count = svc_->AgentCount(ctx_);
    ASSERT_TRUE(agents) << agents.error().text();
    ASSERT_TRUE(history) << history.error().text();
    ASSERT_TRUE(tokens) << tokens.error().text();
    ASSERT_TRUE(groups) << groups.error().text();
    ASSERT_TRUE(count) << count.error().text();
    out = Seen{agents->size(), history->size(), tokens->size(), groups->size(), *count};
  };
  Seen before;
  look(before);
  // One agent, no history, one token, one group and a count of one.
  ASSERT_EQ(before, (Seen{1, 0, 1, 1, 1}));

  // Opens a write transaction on the test's own thread and keeps it open across the next look.
  Result<store::Tx> tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx) << tx.error().text();
  // Inserts one row into each table the reads cover, so every field of Seen would change if the
  // uncommitted write were visible.
  for (auto [sql, args] : std::vector<std::pair<const char*, std::vector<store::Arg>>>{
           {"INSERT INTO agents (id, site_id, public_key, token_hash) VALUES ('agent_b', ?, x'00', 'h')", {kSite}},
           {"INSERT INTO agent_status_history (id, agent_id, status, changed_at) VALUES ('ash_1', 'agent_a', "
            "'offline', ?)",
            {now_}},
           {"INSERT INTO enrollment_tokens (token_hash, site_id, expires_at) VALUES ('t2', ?, ?)",
            {kSite, now_.Add(Second * 60)}},
           {"INSERT INTO agent_groups (id, site_id, name) VALUES ('grp_held', ?, 'held')", {kSite}},
       }) {
    // The span views args, which stays alive for this loop iteration.
    Result<store::ExecResult> r = tx->Exec(ctx_, sql, std::span<const store::Arg>(args));
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  Seen during;
  // Reads made while the transaction holds the writer must return, and they must match before,
  // showing nothing uncommitted.
  look(during);
  EXPECT_EQ(during, before);
  // Commit returns an Error that is false on success.
  ASSERT_FALSE(tx->Commit());
  Seen after;
  look(after);
  // After the commit every read sees its new row: two agents, one history row, two tokens, two
  // groups and a count of two.
  EXPECT_EQ(after, (Seen{2, 1, 2, 2, 2}));
}

// The connection and report setters write onto the agent row, and Get reads the values back.
TEST_F(AgentsTest, ReportedFacts) {
  AddAgent("agent_a", kSite, "online", now_);
  const Time first = now_;
  // The first call stamps FirstConnectedAt with now_. The second call, thirty seconds later, must
  // leave it unchanged.
  ASSERT_FALSE(svc_->MarkFirstConnected(ctx_, "agent_a"));
  now_ = now_.Add(Second * 30);
  ASSERT_FALSE(svc_->MarkFirstConnected(ctx_, "agent_a"));
  ASSERT_FALSE(svc_->RecordDisconnect(ctx_, "agent_a", "superseded"));
  ASSERT_FALSE(svc_->UpdateReportedInfo(ctx_, "agent_a", "host", "windows", "2.0.0"));
  ASSERT_FALSE(svc_->SetReportedConfigVersion(ctx_, "agent_a", 42));
  Result<Agent> a = svc_->Get(ctx_, "agent_a");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->FirstConnectedAt, first);
  EXPECT_EQ(a->LastDisconnectKind, "superseded");
  EXPECT_EQ(a->Hostname, "host");
  EXPECT_EQ(a->Platform, "windows");
  EXPECT_EQ(a->AgentVersion, "2.0.0");
  EXPECT_EQ(QueryInt("SELECT reported_config_version FROM agents"), 42);

  // Unknown agents change nothing and are no error.
  EXPECT_FALSE(svc_->MarkFirstConnected(ctx_, "agent_none"));
  EXPECT_FALSE(svc_->RecordDisconnect(ctx_, "agent_none", "clean"));
  EXPECT_FALSE(svc_->UpdateReportedInfo(ctx_, "agent_none", "h", "p", "v"));
  EXPECT_FALSE(svc_->SetReportedConfigVersion(ctx_, "agent_none", 1));
}

// UpdatePermissions is expected to write only when the texts it would store differ from the stored
// ones. A trigger counts UPDATEs on agents to prove this.
TEST_F(AgentsTest, UpdatePermissionsWritesOnlyChanges) {
  AddAgent("agent_a", kSite, "online", now_);
  // The counter table and trigger exist only for this test; each UPDATE on the agent row adds one
  // to n.
  Exec("CREATE TABLE test_writes (n INTEGER NOT NULL)");
  Exec("INSERT INTO test_writes VALUES (0)");
  Exec("CREATE TRIGGER test_count_writes AFTER UPDATE ON agents BEGIN UPDATE test_writes SET n = n + 1; END");
  auto writes = [this] { return QueryInt("SELECT n FROM test_writes"); };

  using Strings = std::optional<std::vector<std::string>>;
  protocol::permission::PermissionReport base;
  base.Supported = Strings{{"net.icmp", "host.basic"}};
  base.Granted = Strings{{"host.basic"}};
  base.Source = "server_config";
  base.PolicyHash = "abc";
  base.UnsupportedReasons = {{"wifi.scan", "no_wlan"}};

  // Same contents as base with the supported list reversed. Lists are stored in reported order, so
  // the stored text differs and one write follows.
  auto reordered = base;
  reordered.Supported = Strings{{"host.basic", "net.icmp"}};
  // Stores the same texts as reordered: a reason for a supported permission is dropped.
  auto same_stored = reordered;
  // net.icmp is supported, so its reason is dropped on storage. The stored reasons stay wifi.scan:
  // no_wlan, the same as for reordered.
  same_stored.UnsupportedReasons["net.icmp"] = "stale";
  auto new_hash = same_stored;
  new_hash.PolicyHash = "def";

  struct Case {
    const char* name;
    protocol::permission::PermissionReport report;
    int64_t writes;
  };
  // The cases run in order against the same row, and each expected write count depends on what the
  // previous case stored.
  const Case cases[] = {
      {"first report", base, 1},     {"equal report", base, 0},         {"list order differs", reordered, 1},
      {"equal once stored", same_stored, 0}, {"policy hash differs", new_hash, 1},
  };
  for (const Case& c : cases) {
    int64_t before = writes();
    ASSERT_FALSE(svc_->UpdatePermissions(ctx_, "agent_a", c.report)) << c.name;
    EXPECT_EQ(writes() - before, c.writes) << c.name;
  }
  Result<Agent> a = svc_->Get(ctx_, "agent_a");
  ASSERT_TRUE(a);
  // The final state comes from the last writing case: the reordered supported list, only the
  // wifi.scan reason, and hash def.
  EXPECT_EQ(a->Supported, (std::vector<std::string>{"host.basic", "net.icmp"}));
  EXPECT_EQ(a->UnsupportedReasons, (std::map<std::string, std::string>{{"wifi.scan", "no_wlan"}}));
  EXPECT_EQ(a->PolicyHash, "def");
}

// List leaves out revoked agents and orders oldest first, and damaged permission texts read as
// empty. Name and mute updates, as well as Get, need a known, unrevoked agent.
TEST_F(AgentsTest, RecordsAndOperatorFields) {
  AddAgent("agent_b", kSite, "online", std::nullopt);
  // agent_a is expected first in the list because it is added with the clock one second earlier
  // than agent_b.
  now_ = now_.Add(-Second);
  AddAgent("agent_a", kOtherSite, "offline", now_);
  AddAgent("agent_gone", kSite, "online", now_);
  Exec("UPDATE agents SET revoked = 1 WHERE id = 'agent_gone'");
  // Damaged or missing stored texts read as empty rather than failing the listing.
  Exec("UPDATE agents SET perm_supported = 'garbage', perm_unsupported_reasons = '[1]' WHERE id = 'agent_b'");

  // agent_gone is revoked and absent, which leaves two agents.
  Result<std::vector<Agent>> list = svc_->List(ctx_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "agent_a");  // oldest first
  EXPECT_EQ((*list)[1].ID, "agent_b");
  EXPECT_TRUE((*list)[1].Supported.empty());
  EXPECT_EQ((*list)[1].LastSeenAt, std::nullopt);
  // The empty lists marshal as [] rather than null.
  Result<std::string> json = base::json::Marshal((*list)[1]);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("supported":[],"granted":[],"effective":[],"policy_source")"), std::string::npos) << *json;

  struct Case {
    const char* id;
    bool found;
  };
  const Case cases[] = {{"agent_a", true}, {"agent_gone", false}, {"agent_none", false}};
  for (const Case& c : cases) {
    for (int round = 0; round < 2; ++round) {  // storing the same value again still succeeds
      // An Error converts to false on success, so !name is true exactly when the agent was found.
      Error name = svc_->UpdateAgent(ctx_, c.id, "Front desk");
      Error mute = svc_->SetConnectivityMuted(ctx_, c.id, true);
      EXPECT_EQ(!name, c.found) << c.id;
      EXPECT_EQ(!mute, c.found) << c.id;
      if (!c.found) {
        // Revoked and unknown agents both fail with ErrNoRows.
        EXPECT_TRUE(errors::Is(name, ErrNoRows()) && errors::Is(mute, ErrNoRows())) << c.id;
      }
    }
    Result<Agent> got = svc_->Get(ctx_, c.id);
    EXPECT_EQ(static_cast<bool>(got), c.found) << c.id;
    if (!c.found) {
      EXPECT_TRUE(errors::Is(got.error(), ErrNoRows())) << c.id;
    }
  }
  Result<Agent> a = svc_->Get(ctx_, "agent_a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->DisplayName, "Front desk");
  EXPECT_TRUE(a->ConnectivityAlertsMuted);
  // Unmuting writes 0 back to the column.
  ASSERT_FALSE(svc_->SetConnectivityMuted(ctx_, "agent_a", false));
  EXPECT_EQ(QueryInt("SELECT connectivity_alerts_muted FROM agents WHERE id = 'agent_a'"), 0);
}

// A revoked agent's token stops authenticating and Get treats the agent as absent, yet DeleteAgent
// still removes its row.
TEST_F(AgentsTest, RevokedAgentNoLongerAuthenticatesButCanBeDeleted) {
  // The stored hash is the SHA-256 hex of the raw token that AuthenticateAgent is later given.
  DBTest::AddAgent({.id = "agent_x", .site_id = kSite, .token_hash = base::crypto::SHA256Hex("tok-x")});
  ASSERT_TRUE(svc_->AuthenticateAgent(ctx_, "tok-x"));
  EXPECT_FALSE(svc_->RevokeAgent(ctx_, "agent_x"));
  // Revoking an unknown id is no error.
  EXPECT_FALSE(svc_->RevokeAgent(ctx_, "agent_unknown"));
  EXPECT_TRUE(base::errors::Is(svc_->AuthenticateAgent(ctx_, "tok-x").error(), ErrUnauthorized()));
  EXPECT_TRUE(base::errors::Is(svc_->Get(ctx_, "agent_x").error(), ErrNoRows()));
  EXPECT_FALSE(svc_->DeleteAgent(ctx_, "agent_x"));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents WHERE id = 'agent_x'"), 0);
}

// Seeds one row per dependent table for each of two agents, then deletes one agent. Only that
// agent's rows may go, one target-status change is published for the site, and no liveness event
// is published.
TEST_F(AgentsTest, DeleteAgentRemovesDependentRows) {
  // Foreign keys are enforced on this connection, so a dependent row left behind would block
  // deleting the agent row.
  ASSERT_EQ(QueryInt("PRAGMA foreign_keys"), 1);
  Exec("INSERT INTO monitor_groups (id, site_id, name) VALUES ('mg_1', ?, 'g')", {kSite});
  Exec("INSERT INTO probe_tasks (id, site_id, group_id, kind) VALUES ('mon_1', ?, 'mg_1', 'icmp')", {kSite});
  Exec("INSERT INTO agent_groups (id, site_id, name) VALUES ('grp_1', ?, 'g')", {kSite});
  // A site token bound to no agent, which must survive the deletion.
  Result<std::string> token = svc_->CreateEnrollmentToken(ctx_, kSite, "", base::time::Hour);
  ASSERT_TRUE(token);

  const std::vector<std::string> tables = {
      "interfaces", "agent_wifi", "agent_status_history", "agent_group_members", "monitor_status",
      "operational_issues", "agent_packets", "events", "detector_state", "game_buckets", "game_run_gaps",
      "game_runs", "game_host_seconds", "enrollment_tokens"};
  for (const std::string id : {"agent_victim", "agent_keep"}) {
    AddAgent(id, kSite, "online", now_);
    const std::string run = "run_" + id;
    Exec("INSERT INTO interfaces (id, agent_id, name) VALUES (?, ?, 'eth0')", {"if_" + id, id});
    Exec("INSERT INTO agent_wifi (agent_id, state, sampled_at) VALUES (?, 'connected', ?)", {id, now_});
    Exec("INSERT INTO agent_status_history (id, agent_id, status, changed_at) VALUES (?, ?, 'online', ?)",
         {"ash_" + id, id, now_});
    Exec("INSERT INTO agent_group_members (group_id, agent_id) VALUES ('grp_1', ?)", {id});
    Exec("INSERT INTO monitor_status (agent_id, monitor_id, status, config_version, updated_at) "
         "VALUES (?, 'mon_1', 'ok', 1, ?)",
         {id, now_});
    Exec("INSERT INTO operational_issues (id, site_id, agent_id, reason, dedupe_key, first_seen_at, last_seen_at) "
         "VALUES (?, ?, ?, 'r', ?, ?, ?)",
         {"iss_" + id, kSite, id, "key_" + id, now_, now_});
    Exec("INSERT INTO agent_packets (agent_id, sequence, received_at) VALUES (?, 1, ?)", {id, now_});
    Exec("INSERT INTO events (id, agent_id, site_id, ts, type) VALUES ('ev_1', ?, ?, ?, 't')", {id, kSite, now_});
    Exec("INSERT INTO detector_state (target_id, agent_id, updated_at) VALUES ('mon_1', ?, ?)", {id, now_});
    // Each agent gets its own run, which its game bucket and gap rows point to.
    Exec("INSERT INTO game_runs (id, agent_id, site_id, started_at, last_seen_at) VALUES (?, ?, ?, 1, 2)",
         {run, id, kSite});
    Exec("INSERT INTO game_buckets (run_id, ts, presented, ft_avg, ft_p50, ft_p95, ft_p99, ft_max, ft_sd, "
         "hist_layout, hist) VALUES (?, 1, 60, 1, 1, 1, 1, 1, 1, 'log24_v1', x'00')",
         {run});
    Exec("INSERT INTO game_run_gaps (id, run_id, reason, started_at, ended_at) VALUES (?, ?, 'r', 1, 2)",
         {"gap_" + id, run});
    Exec("INSERT INTO game_host_seconds (agent_id, site_id, ts) VALUES (?, ?, 1)", {id, kSite});
  }
  // Each reinstall token adds an enrollment_tokens row bound to its agent, giving that table one
  // row per agent to check.
  Result<std::string> reinstall = svc_->CreateReinstallToken(ctx_, "agent_victim", base::time::Hour);
  Result<std::string> keep_token = svc_->CreateReinstallToken(ctx_, "agent_keep", base::time::Hour);
  ASSERT_TRUE(reinstall && keep_token);
  // game_buckets and game_run_gaps have no agent_id column, so they are counted through the
  // agent's run id.
  auto rows_of = [&](const std::string& table, const std::string& id) {
    if (table == "game_buckets" || table == "game_run_gaps")
      return QueryInt("SELECT COUNT(*) FROM " + table + " WHERE run_id = ?", {"run_" + id});
    return QueryInt("SELECT COUNT(*) FROM " + table + " WHERE agent_id = ?", {id});
  };
  // Every table starts with exactly one row for the victim, so a zero afterwards shows that a real
  // deletion took place.
  for (const std::string& t : tables) ASSERT_EQ(rows_of(t, "agent_victim"), 1) << t;

  published_.clear();
  ASSERT_FALSE(svc_->DeleteAgent(ctx_, "agent_victim"));
  for (const std::string& t : tables) {
    EXPECT_EQ(rows_of(t, "agent_victim"), 0) << t;
    EXPECT_EQ(rows_of(t, "agent_keep"), 1) << t;
  }
  // The site token, whose agent_id is NULL, is the only token left without an agent.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM enrollment_tokens WHERE agent_id IS NULL"), 1);  // the site token
  // DeleteAgent publishes a single target-status change for the agent's site.
  EXPECT_EQ(Published<TargetStatusChanged>(kTopicTargetStatusChanged),
            (std::vector<TargetStatusChanged>{{kSite, {}}}));
  EXPECT_TRUE(Liveness().empty());
  Result<Agent> gone = svc_->Get(ctx_, "agent_victim");
  EXPECT_TRUE(!gone && errors::Is(gone.error(), ErrNoRows()));

  published_.clear();
  // A second delete reports ErrNoRows and publishes nothing.
  Error again = svc_->DeleteAgent(ctx_, "agent_victim");
  EXPECT_TRUE(errors::Is(again, ErrNoRows())) << again.text();
  EXPECT_TRUE(published_.empty());
}

// A foreign key reference in a table the deletion does not know about makes the agent row's delete
// fail, and the whole deletion must roll back.
TEST_F(AgentsTest, DeleteAgentRollsBackWhenARowCannotGo) {
  AddAgent("agent_a", kSite, "online", now_);
  Exec("INSERT INTO agent_packets (agent_id, sequence, received_at) VALUES ('agent_a', 1, ?)", {now_});
  // A reference the deletion does not clear keeps the agent row, and so everything else.
  Exec("CREATE TABLE test_refs (agent_id TEXT REFERENCES agents(id))");
  Exec("INSERT INTO test_refs VALUES ('agent_a')");
  published_.clear();
  // DeleteAgent returns an error here.
  EXPECT_TRUE(svc_->DeleteAgent(ctx_, "agent_a"));
  // The packet row is still present, so no dependent delete stayed committed.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents"), 1);
  EXPECT_TRUE(published_.empty());
}

}  // namespace
}  // namespace quorvin::servercore::registry
