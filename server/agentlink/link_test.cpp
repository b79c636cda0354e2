// The worker against the real agent hub over the in-process pipe: the registry checks the
// enrolment proof, ingest stores the packets in a temporary database.
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agentrt/worker.h"
#include "agent/internal/admission/admission.h"
#include "agent/internal/guard/guard.h"
#include "agent/internal/identity/identity.h"
#include "server-core/agentws/hub_test.h"

namespace quorvin::agent::agentrt {
namespace {

namespace ctxns = base::context;
namespace errors = base::errors;
namespace hubns = servercore::agentws;
using base::time::Millisecond;
using base::time::Second;

// Stands in for the hub's OpIssue dependency. The two monitor-evaluation calls succeed and do
// nothing. Each monitor status the hub applies increments reports, which the first test waits on
// to see that the pushed state was answered.
struct recordingOpIssue final : hubns::OpIssue {
  // This is atomic because hub threads increment it while the test thread reads it.
  std::atomic<int> reports{0};
  Error ReevaluateHostMonitors(const Context&, std::string_view) override { return Error(); }
  Error PredictProbeMonitorsForAgent(const Context&, std::string_view) override { return Error(); }
  Error ApplyMonitorStatus(const Context&, std::string_view, std::string_view,
                           const protocol::frame::MonitorStatus&) override {
    reports++;
    return Error();
  }
};

// One agent process: its data directory, outbox and events.
struct agentSide {
  std::string dir;
  // Owned here and handed to serverLink as a raw pointer, so it must outlive every worker started
  // on it.
  std::unique_ptr<wal::Store> outbox;
  // Holds the key, config and subprotocol that start passes to runServer. Its OnEvent appends to
  // events under mu.
  runEnv env;
  std::mutex mu;
  std::vector<Event> events;

  // Creates a fresh directory, loads or creates the identity key in it, and opens the outbox for
  // the given server names.
  explicit agentSide(const std::vector<std::string>& servers) {
    char tmpl[] = "/tmp/agentrt-link-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    env.key = *identity::LoadOrCreateKey(dir);
    env.cfg.DataDir = dir;
    env.subprotocol = "quorvin.v1.json";
    env.cfg.OnEvent = [this](const Event& e) {
      std::lock_guard l(mu);
      events.push_back(e);
    };
    open(servers);
  }
  // Closes the outbox before removing the directory that holds its files.
  ~agentSide() {
    if (outbox) (void)outbox->Close();
    std::filesystem::remove_all(dir);
  }
  void open(const std::vector<std::string>& servers) {
    // Opens the store with the given server names. Because this replaces outbox, any link built
    // before a reopen must be pointed at the new one.
    auto s = wal::Store::Open(dir + "/wal", servers, false, Duration());
    ASSERT_TRUE(s) << s.error().text();
    outbox = std::move(*s);
  }
  // Returns the event kinds for one server, in arrival order.
  std::vector<EventKind> kinds(const std::string& server) {
    std::lock_guard l(mu);
    std::vector<EventKind> k;
    for (const Event& e : events)
      if (e.Server == server) k.push_back(e.Kind);
    return k;
  }
  // Scans from the back, so it returns the agent ID of the most recent event of that kind.
  std::string lastAgentID(EventKind kind) {
    std::lock_guard l(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->Kind == kind) return it->AgentID;
    return "";
  }
};

// n CPU samples, each at a second of its own (samples are keyed by series and time).
wal::Records cpu(int n) {
  // Shared across calls so that no two samples from any call reuse an offset. For example, cpu(5)
  // then cpu(2) take offsets 0–4 and then 5–6, each added to an hour-ago base.
  static std::atomic<int64_t> next{0};
  const base::time::Time base = base::time::Now().UTC().Add(-Second * 3600);
  wal::Records r;
  for (int i = 0; i < n; i++)
    r.Metrics.push_back({.TS = base.Add(Second * next++), .Kind = "host.cpu.percent", .Target = "host", .Value = 1.0 * i});
  return r;
}

// Polls every 10 ms for up to 3000 tries, about 30 s plus the predicate's own time. After the last
// sleep it returns false without checking once more.
template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 3000; i++) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class LinkTest : public hubns::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // Stops before the hub is built if the base fixture's setup already failed fatally.
    if (HasFatalFailure()) return;
    hubns::Deps d = HubDeps();
    // The hub receives a pointer to a fixture member, so it stays valid for the fixture's whole
    // life.
    d.OpIssue = &opissue_;
    hub_ = std::make_unique<hubns::Hub>(d, Fast());
    // Routes the registry's reinstall disconnect to this hub with the revoked close code, so the
    // registry can end a live session.
    regSvc_->DisconnectSession = [this](const Context&, std::string_view id) {
      hub_->Disconnect(id, protocol::wire::kCloseAgentRevoked, "agent reinstalled");
      return Error();
    };
  }

  serverLink linkFor(agentSide& a, const std::string& name) {
    serverLink l;
    l.cfg.Name = name;
    // Each token is minted by the registry for site A and is valid for an hour.
    l.cfg.TokenSource = [this](const Context& c) { return regSvc_->CreateEnrollmentToken(c, hubns::kSiteA, "t", Second * 3600); };
    l.cfg.Enroller = [this](const Context& c, const protocol::enroll::EnrollRequest& r) { return regSvc_->Enroll(c, r); };
    // Dials the hub's in-process pipe rather than a network socket.
    l.cfg.Dialer = [this](const Context& c, const std::string& tok) { return hub_->DialLocal(c, tok); };
    l.deps.Outbox = a.outbox.get();
    // A short drain interval lets queued batches ship within the tests' polling windows.
    l.deps.DrainInterval = Millisecond * 50;
    // Counts configuration pushes that reach the worker.
    l.deps.Configurables.push_back([this](const std::vector<protocol::config::ProbeTarget>&) { applied_++; });
    return l;
  }
  // Runs the worker until the scope's end; its error lands in *err.
  std::jthread start(const Context& ctx, serverLink l, agentSide& a, Error* err,
                     identity::Credential cred = {}) {
    // Copies l and cred into the thread. The agentSide and *err are captured by reference, so both
    // must outlive the thread.
    return std::jthread([=, &a, this]() mutable {
      (void)this;
      *err = runServer(ctx, l, cred.AgentID, cred.SiteID, cred.AgentToken, a.env);
    });
  }
  int64_t ledgerRows(const std::string& agent) {
    return QueryInt("SELECT COUNT(*) FROM agent_packets WHERE agent_id=?", {agent});
  }
  int64_t maxLedger(const std::string& agent) {
    // COALESCE yields 0 for an agent with no packets yet.
    return QueryInt("SELECT COALESCE(MAX(sequence), 0) FROM agent_packets WHERE agent_id=?", {agent});
  }

  recordingOpIssue opissue_;
  std::atomic<int> applied_{0};
};

TEST_F(LinkTest, EnrolsShipsResumesAndAnswersThePushedState) {
  agentSide a({"local"});
  // Five samples are queued before the worker starts, so they ship only after enrolment.
  ASSERT_TRUE(a.outbox->Append("local", cpu(5)));
  guard::Guard g = guard::Guard::New({}, true);
  admission::Tracker tracker({}, {}, {}, g, nullptr, "hash", Second, Second * 30);
  serverLink l = linkFor(a, "local");
  l.deps.Tracker = &tracker;
  std::string agentID;
  {
    auto scope = ctxns::WithCancel(Context());
    Error err;
    auto t = start(scope.ctx, l, a, &err);
    // Waits until the outbox has nothing pending for local and a Connected event has arrived.
    ASSERT_TRUE(eventually([&] { return a.outbox->Pending("local") == 0 && !a.lastAgentID(EventKind::Connected).empty(); }));
    agentID = a.lastAgentID(EventKind::Enrolled);
    ASSERT_FALSE(agentID.empty());
    EXPECT_TRUE(eventually([&] { return opissue_.reports.load() >= 1; })) << "the pushed state is answered";
    EXPECT_GE(applied_.load(), 1);
    // Samples can sit in either samples or recent_samples, so both are unioned before the join to
    // series keeps only this agent's rows. The expected 5 is the cpu(5) batch.
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM (SELECT series_id, ts, value FROM samples UNION ALL SELECT series_id, ts, value FROM recent_samples) s JOIN series r ON r.id = s.series_id WHERE r.agent_id=?",
                       {agentID}),
              5);
    scope.cancel();
    t.join();
    EXPECT_FALSE(err) << err.text();
  }
  // The first run enrols once, connects once, and disconnects when its scope is cancelled.
  EXPECT_EQ(a.kinds("local"), (std::vector<EventKind>{EventKind::Enrolled, EventKind::Connected, EventKind::Disconnected}));

  // A restart resumes the stored credential: no enrolment, and more rows stored.
  auto creds = identity::LoadCredentials(a.dir);
  ASSERT_TRUE(creds);
  // at throws if no credential is stored under local, which fails the test.
  const identity::Credential cred = creds->at("local");
  EXPECT_EQ(cred.AgentID, agentID);
  ASSERT_TRUE(a.outbox->Append("local", cpu(2)));
  {
    auto scope = ctxns::WithCancel(Context());
    Error err;
    // Passing the stored credential makes the worker resume. The event list below shows no second
    // Enrolled.
    auto t = start(scope.ctx, l, a, &err, cred);
    ASSERT_TRUE(eventually([&] { return a.outbox->Pending("local") == 0; }));
    scope.cancel();
    t.join();
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(a.kinds("local"), (std::vector<EventKind>{EventKind::Enrolled, EventKind::Connected, EventKind::Disconnected,
                                                      EventKind::Connected, EventKind::Disconnected}));
}

TEST_F(LinkTest, RevocationReEnrolsAndSupersessionEndsOnlyThatWorker) {
  // The outbox gets queues for both link names, since two workers run under one and two.
  agentSide a({"one", "two"});
  auto scope = ctxns::WithCancel(Context());
  Error err1, err2;
  auto t1 = start(scope.ctx, linkFor(a, "one"), a, &err1);
  // Two events for one means both Enrolled and Connected have been seen.
  ASSERT_TRUE(eventually([&] { return a.kinds("one").size() >= 2; }));
  const std::string first = a.lastAgentID(EventKind::Enrolled);
  // The agent is up once its greeting is written; the hub counts it once it has read it.
  ASSERT_TRUE(eventually([&] { return hub_->IsConnected(first); }));

  // 4004: the credential goes and a new enrolment follows at once.
  hub_->Disconnect(first, protocol::wire::kCloseAgentRevoked, "agent deleted");
  // Waits for a second enrolment followed by a reconnect, showing that the revoked credential was
  // replaced rather than retried.
  ASSERT_TRUE(eventually([&] {
    auto k = a.kinds("one");
    return std::count(k.begin(), k.end(), EventKind::Enrolled) == 2 && k.back() == EventKind::Connected;
  }));
  const std::string second = a.lastAgentID(EventKind::Enrolled);
  EXPECT_NE(second, first);
  // The credential stored under one now carries the new agent ID.
  EXPECT_EQ(identity::LoadCredentials(a.dir)->at("one").AgentID, second);
  // As above: the first worker's new session must be the hub's before another one comes, or
  // that one would be the older and superseded instead.
  ASSERT_TRUE(eventually([&] { return hub_->IsConnected(second); }));

  // Another worker on the same credential supersedes the first, which ends; the second runs on.
  const identity::Credential cred = identity::LoadCredentials(a.dir)->at("one");
  // The second worker runs under link name two but on one's credential, so the hub sees the same
  // agent connect twice.
  auto t2 = start(scope.ctx, linkFor(a, "two"), a, &err2, cred);
  t1.join();
  // Only the older worker ends, and it ends with ErrAgentSuperseded.
  EXPECT_TRUE(errors::Is(err1, ErrAgentSuperseded())) << err1.text();
  // The agent stays connected, now through the second worker.
  EXPECT_TRUE(eventually([&] { return hub_->IsConnected(second); }));
  scope.cancel();
  t2.join();
  EXPECT_FALSE(err2) << err2.text();
}

TEST_F(LinkTest, AnOutboxStartedAfreshLearnsTheWatermarkFirst) {
  auto a = std::make_unique<agentSide>(std::vector<std::string>{"local"});
  serverLink l = linkFor(*a, "local");
  // Three appends of two samples each; the ledger check below expects at least two packets from
  // them.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(a->outbox->Append("local", cpu(2)));
  std::string agentID;
  {
    auto scope = ctxns::WithCancel(Context());
    Error err;
    auto t = start(scope.ctx, l, *a, &err);
    ASSERT_TRUE(eventually([&] { return a->outbox->Pending("local") == 0 && !a->lastAgentID(EventKind::Connected).empty(); }));
    scope.cancel();
    t.join();
  }
  agentID = a->lastAgentID(EventKind::Enrolled);
  // The server's highest accepted sequence before the outbox loses its state.
  const int64_t before = maxLedger(agentID);
  const int64_t samplesBefore = QueryInt(
      "SELECT COUNT(*) FROM (SELECT series_id, ts, value FROM samples UNION ALL SELECT series_id, ts, value FROM recent_samples) s JOIN series r ON r.id = s.series_id WHERE r.agent_id=?", {agentID});
  EXPECT_GE(ledgerRows(agentID), 2);

  // The outbox loses its state: its numbering starts again below the server's ledger.
  ASSERT_FALSE(a->outbox->Close());
  a->outbox.reset();
  // Removing the outbox's state file makes the reopened store number its packets from scratch.
  std::filesystem::remove(a->dir + "/wal/state.json");
  a->open({"local"});
  ASSERT_TRUE(a->outbox->Append("local", cpu(4)));
  // Points the link at the reopened outbox, since l still holds the pointer to the closed one.
  l.deps.Outbox = a->outbox.get();
  {
    auto scope = ctxns::WithCancel(Context());
    Error err;
    auto t = start(scope.ctx, l, *a, &err, identity::LoadCredentials(a->dir)->at("local"));
    ASSERT_TRUE(eventually([&] { return a->outbox->Pending("local") == 0; }));
    scope.cancel();
    t.join();
  }
  // A higher maximum shows the server accepted packets after the restart, despite the outbox's
  // numbering starting over.
  EXPECT_GT(maxLedger(agentID), before);
  // Exactly the four samples of cpu(4) are added, so the first batch after the restart is stored.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM (SELECT series_id, ts, value FROM samples UNION ALL SELECT series_id, ts, value FROM recent_samples) s JOIN series r ON r.id = s.series_id WHERE r.agent_id=?",
                     {agentID}),
            samplesBefore + 4)
      << "the first data batch after the restart is stored";
}

}  // namespace
}  // namespace quorvin::agent::agentrt
