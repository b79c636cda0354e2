// The hub through DialLocal pipes on a temporary database.
#include "server-core/agentws/hub_test.h"
#include "server-core/agentws/workpool_internal.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "base/log/log.h"
#include "protocol/wire/pipe.h"
#include "server-core/eventbus/events.h"
#include "server-core/hostlive/store.h"

namespace quorvin::servercore::agentws {
namespace {

using protocol::wire::NewCloseError;

TEST_F(HubTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::optional<Frame> first;  // none: say nothing
    // The close's code and reason as plain values: g++ 12 warns falsely of uninitialised
    // strings in the clean-up of a table whose rows hold a CloseError.
    protocol::wire::CloseCode code;
    const char *reason, *kind;
  };
  std::vector<Case> cases = {
      {"silent", std::nullopt, 4003, "first frame must be hello", "error"},
      {"packet first", PacketFrame(1), 4003, "first frame must be hello", "error"},
      {"schema 4", HelloFrame(4), 4001, "unsupported schema", "unsupported_schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent agent waits out the hello's limit; a frame sent must be read before it.
    Timing t = Fast();
    if (!c.first) t.Hello = Millisecond * 300;
    MakeHub(t);
    Exec("UPDATE agents SET last_disconnect_kind='', hostname=NULL WHERE id='agent_a1'", {});
    auto conn = Dial("agent_a1");
    if (c.first) {
      ASSERT_FALSE(conn->WriteFrame(ctx_, *c.first));
    }
    EXPECT_EQ(ReadClose(*conn), (CloseError{c.code, c.reason}));
    EXPECT_EQ(Kind("agent_a1"), c.kind);
    // Nothing of the hello is recorded before the schema check passes.
    EXPECT_EQ(QueryText("SELECT hostname FROM agents WHERE id='agent_a1'"), std::nullopt);
  }
  EXPECT_FALSE(hub_->IsConnected("agent_a1"));
  EXPECT_TRUE(incidents_.Connected().empty());
}

TEST_F(HubTest, SessionRecordsHelloSendsDesiredStateAndAcksPackets) {
  MakeHub(Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame(5, 3)));
  ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.DesiredState != nullptr; }));
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
  EXPECT_EQ(hub_->ConnectedIDs(), std::vector<std::string>{"agent_a1"});
  EXPECT_EQ(QueryText("SELECT hostname || ' ' || platform || ' ' || agent_version FROM agents WHERE id='agent_a1'"),
            "pc-1 linux 1.0.0");
  EXPECT_EQ(QueryInt("SELECT reported_config_version FROM agents WHERE id='agent_a1'"), 3);
  EXPECT_EQ(QueryText("SELECT status FROM agents WHERE id='agent_a1'"), "online");
  EXPECT_EQ(QueryInt("SELECT first_connected_at IS NOT NULL FROM agents WHERE id='agent_a1'"), 1);

  // Packets 1 and 2, then 1 again: the duplicate is acknowledged with the watermark.
  std::vector<uint64_t> acks;
  int64_t stored = 0;
  for (uint64_t seq : {1, 2, 1}) {
    ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(seq, 3, 2)));
    ASSERT_TRUE(ReadUntil(*conn, [&](const Frame& f) {
      if (f.Ack) acks.push_back(f.Ack->HighestSequence);
      return f.Ack != nullptr;
    }));
    if (acks.size() == 2) stored = QueryInt("SELECT COUNT(*) FROM agent_packets");
  }
  EXPECT_EQ(acks, (std::vector<uint64_t>{1, 2, 2}));
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 2);  // the duplicate stored nothing
  // Told before the read loop began.
  EXPECT_EQ(incidents_.Connected(), std::vector<std::string>{"agent_a1"});

  // The agent closes normally.
  ASSERT_FALSE(conn->Close(1000, "shutdown"));
  EXPECT_TRUE(WaitKind("agent_a1", "clean"));
}

TEST_F(HubTest, SequencesOfTheWholeUnsignedRangeAreAcknowledged) {
  MakeHub(Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.DesiredState != nullptr; }));
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> acks;
  for (uint64_t seq : {top, top, uint64_t(1) << 63}) {
    ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(seq)));
    ASSERT_TRUE(ReadUntil(*conn, [&](const Frame& f) {
      if (f.Ack) acks.push_back(f.Ack->HighestSequence);
      return f.Ack != nullptr;
    })) << last_err_.text();
  }
  EXPECT_EQ(acks, (std::vector<uint64_t>{top, top, top}));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 2);
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
}

TEST_F(HubTest, ReportedVersionIsWrittenOnlyWhenItChanges) {
  MakeHub(Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame(5, 3)));
  ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.DesiredState != nullptr; }));
  int after_hello = counting_->versionWrites.load();
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(seq, 3)));
    ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.Ack != nullptr; }));
  }
  EXPECT_EQ(counting_->versionWrites.load(), after_hello);
  ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(4, 7)));
  ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.Ack != nullptr; }));
  EXPECT_EQ(counting_->versionWrites.load(), after_hello + 1);
  EXPECT_EQ(QueryInt("SELECT reported_config_version FROM agents WHERE id='agent_a1'"), 7);
}

TEST_F(HubTest, PacketsTouchTheAgentAtMostOncePerPingInterval) {
  MakeHub(Fast());  // pings every 15 s
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.DesiredState != nullptr; }));
  int after_hello = counting_->touches.load();
  for (uint64_t seq = 1; seq <= 5; ++seq) {
    ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(seq)));
    ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.Ack != nullptr; }));
  }
  // The hello's touch stands for the packets that follow within the interval.
  EXPECT_LE(counting_->touches.load() - after_hello, 1);
  EXPECT_EQ(QueryText("SELECT status FROM agents WHERE id='agent_a1'"), "online");
}

TEST(WorkPoolTest, WorkPostedFirstGoesAheadOfWorkNotStarted) {
  WorkPool pool(1);
  std::promise<void> busy;
  std::shared_future<void> release = busy.get_future().share();
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(what);
    };
  };
  ASSERT_TRUE(pool.Post([release] { release.wait(); }));  // the only thread is busy
  ASSERT_TRUE(pool.Post(note("new 1")));
  ASSERT_TRUE(pool.PostFirst(note("end 1")));
  ASSERT_TRUE(pool.Post(note("new 2")));
  ASSERT_TRUE(pool.PostFirst(note("end 2")));
  busy.set_value();
  pool.Stop();  // runs what is queued
  EXPECT_EQ(ran, (std::vector<std::string>{"end 1", "end 2", "new 1", "new 2"}));
  EXPECT_FALSE(pool.PostFirst(note("late")));
  EXPECT_FALSE(pool.Post(note("late")));
}

// The registry whose last-seen touches, once held, wait until released.
struct HeldTouches final : ForwardingRegistry {
  using ForwardingRegistry::ForwardingRegistry;
  base::Mutex mu;
  std::condition_variable_any cv;
  bool held GUARDED_BY(mu) = false;
  int waiting GUARDED_BY(mu) = 0;
  int mostWaiting GUARDED_BY(mu) = 0;

  void Hold(bool on) {
    base::MutexLock lock(mu);
    held = on;
    cv.notify_all();
  }
  bool WaitWaiting(int n) {
    base::MutexLock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&]() NO_THREAD_SAFETY_ANALYSIS { return waiting >= n; });
  }
  int MostWaiting() {
    base::MutexLock lock(mu);
    return mostWaiting;
  }
  Error TouchLastSeen(const Context& c, std::string_view a) override {
    {
      base::MutexLock lock(mu);
      ++waiting;
      mostWaiting = std::max(mostWaiting, waiting);
      cv.notify_all();
      cv.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return !held; });
      --waiting;
    }
    return ForwardingRegistry::TouchLastSeen(c, a);
  }
};

TEST_F(HubTest, AcksDoNotWaitForLastSeenTouches) {
  HeldTouches held(*counting_);
  // The hub goes first, with the touches let go, whichever way the test ends.
  struct End {
    HeldTouches& held;
    std::unique_ptr<Hub>& hub;
    ~End() {
      held.Hold(false);
      hub.reset();
    }
  } end{held, hub_};
  Deps d = HubDeps();
  d.Registry = &held;
  Timing t = Fast();
  t.PingEvery = Millisecond * 20;  // every packet and pong is due a touch
  hub_ = std::make_unique<Hub>(d, t);
  std::vector<std::shared_ptr<Conn>> conns;
  for (const char* id : {"agent_a1", "agent_a2"}) {
    conns.push_back(Dial(id));
    ASSERT_FALSE(conns.back()->WriteFrame(ctx_, HelloFrame()));
    ASSERT_TRUE(ReadUntil(*conns.back(), [](const Frame& f) { return f.DesiredState != nullptr; }));
  }
  held.Hold(true);
  ASSERT_TRUE(held.WaitWaiting(1));
  const base::time::Time held_at = base::time::Now().UTC();
  // Packets of both agents are acknowledged while the touches cannot be written.
  for (uint64_t seq = 1; seq <= 4; ++seq) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (auto& c : conns) {
      ASSERT_FALSE(c->WriteFrame(ctx_, PacketFrame(seq)));
      ASSERT_TRUE(ReadUntil(*c, [seq](const Frame& f) { return f.Ack && f.Ack->HighestSequence == seq; })) << seq;
    }
  }
  // The touches wanted meanwhile wait together: one is being written, no thread waits with another.
  EXPECT_EQ(held.MostWaiting(), 1);
  held.Hold(false);
  // Then every agent's touch is written.
  for (int i = 0; i < 500; ++i) {
    if (QueryInt("SELECT COUNT(*) FROM agents WHERE id IN ('agent_a1', 'agent_a2') AND last_seen_at > ?",
                 {held_at}) == 2)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents WHERE id IN ('agent_a1', 'agent_a2') AND last_seen_at > ?",
                     {held_at}),
            2);
}

TEST_F(HubTest, NewerSessionSupersedesTheOlder) {
  MakeHub(Fast());
  auto first = Dial("agent_a1");
  ASSERT_FALSE(first->WriteFrame(ctx_, HelloFrame()));
  ASSERT_TRUE(ReadUntil(*first, [](const Frame& f) { return f.DesiredState != nullptr; }));
  auto second = Dial("agent_a1");
  ASSERT_FALSE(second->WriteFrame(ctx_, HelloFrame()));
  ASSERT_TRUE(ReadUntil(*second, [](const Frame& f) { return f.DesiredState != nullptr; }));
  EXPECT_EQ(ReadClose(*first), (CloseError{4000, "superseded"}));
  // The old session's end writes its word and leaves the newer session in place.
  EXPECT_TRUE(WaitKind("agent_a1", "superseded"));
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
  ASSERT_FALSE(second->WriteFrame(ctx_, PacketFrame(1)));
  EXPECT_TRUE(ReadUntil(*second, [](const Frame& f) { return f.Ack != nullptr; }));
  EXPECT_TRUE(hub_->PushSnapshotRequest("agent_a1", "snap_1", {"host.process.basic.read"}));
  EXPECT_TRUE(ReadUntil(*second, [](const Frame& f) { return f.SnapshotRequest != nullptr; }));
}

TEST_F(HubTest, UnexpectedFrameAndRevokedToken) {
  MakeHub(Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  EXPECT_EQ(ReadClose(*conn), (CloseError{4003, "unexpected frame"}));
  EXPECT_TRUE(WaitKind("agent_a1", "error"));

  Exec("UPDATE agents SET revoked=1 WHERE id='agent_a2'", {});
  Result<std::shared_ptr<Conn>> refused = hub_->DialLocal(ctx_, Token("agent_a2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "authenticate agent: unauthorized");
  EXPECT_TRUE(base::errors::Is(refused.error(), registry::ErrUnauthorized()));
}

TEST_F(HubTest, PeerThatNeverReadsIsClosedWithOverflow) {
  MakeHub(Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  // Wait for the session, then fill its queue while the agent reads nothing.
  for (int i = 0; i < 3000 && !hub_->IsConnected("agent_a1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(hub_->IsConnected("agent_a1"));
  int queued = 0;
  while (hub_->PushSnapshotRequest("agent_a1", "snap_" + std::to_string(queued), {})) ++queued;
  // The pipe (8), the writer (1) and the queue (32), less the desired state already queued.
  EXPECT_GE(queued, 32);
  EXPECT_LE(queued, 41);
  EXPECT_EQ(ReadClose(*conn), (CloseError{1008, "write queue overflow"}));
  EXPECT_TRUE(WaitKind("agent_a1", "error"));
  EXPECT_FALSE(hub_->PushSnapshotRequest("agent_a1", "late", {}));
}

TEST_F(HubTest, DisconnectRecordsRevokedBeforeReturning) {
  MakeHub(Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.DesiredState != nullptr; }));
  hub_->Disconnect("agent_a1", 4004, "agent deleted");
  EXPECT_EQ(Kind("agent_a1"), "revoked");
  EXPECT_FALSE(hub_->IsConnected("agent_a1"));
  EXPECT_EQ(ReadClose(*conn), (CloseError{4004, "agent deleted"}));
  // An agent without a session: nothing to wait for.
  hub_->Disconnect("agent_b1", 4004, "agent deleted");
}

// The server's end of a pipe that tells when the hub first waits for a frame on it: its serve
// has begun and the connection is handshaking.
struct FirstReadSignal final : Conn {
  explicit FirstReadSignal(std::shared_ptr<Conn> c) : inner(std::move(c)) {}
  std::shared_ptr<Conn> inner;
  std::promise<void> reading;
  std::once_flag once;
  Error Close(CloseCode code, std::string_view reason) override { return inner->Close(code, reason); }
  Error Ping(const Context& ctx) override { return inner->Ping(ctx); }
  Result<Frame> ReadFrame(const Context& ctx) override {
    std::call_once(once, [this] { reading.set_value(); });
    return inner->ReadFrame(ctx);
  }
  Error WriteFrame(const Context& ctx, const Frame& f) override { return inner->WriteFrame(ctx, f); }
};

TEST_F(HubTest, CloseAllEndsLiveAndHandshakingConnections) {
  Timing t = Fast();
  t.Hello = Second * 30;  // the handshaking one must still be waiting when CloseAll comes
  MakeHub(t);
  auto live = Dial("agent_a1");
  ASSERT_FALSE(live->WriteFrame(ctx_, HelloFrame()));
  ASSERT_TRUE(ReadUntil(*live, [](const Frame& f) { return f.DesiredState != nullptr; }));
  auto [shaking, serverEnd] = protocol::wire::Pipe();
  auto watched = std::make_shared<FirstReadSignal>(serverEnd);
  std::future<void> reading = watched->reading.get_future();
  std::thread serve([&] { hub_->Serve(Context::Background(), "agent_a2", kSiteA, watched); });
  EXPECT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  hub_->CloseAll("server shutting down");
  serve.join();
  // Both serves have returned: their records are there without waiting.
  EXPECT_EQ(Kind("agent_a1"), "server_shutdown");
  EXPECT_EQ(Kind("agent_a2"), "server_shutdown");
  EXPECT_EQ(ReadClose(*live), (CloseError{1001, "server shutting down"}));
  EXPECT_EQ(ReadClose(*shaking), (CloseError{1001, "server shutting down"}));
  EXPECT_TRUE(hub_->IsClosed());
  EXPECT_TRUE(hub_->ConnectedIDs().empty());
  Result<std::shared_ptr<Conn>> after = hub_->DialLocal(ctx_, Token("agent_a1"));
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::errors::Is(after.error(), ErrHubClosed()));
  hub_->CloseAll("again");  // finds nothing, returns
}

TEST_F(HubTest, ConfigChangePushesOnlyToItsSite) {
  MakeHub(Fast());
  auto a1 = Dial("agent_a1"), b1 = Dial("agent_b1");
  for (auto* c : {a1.get(), b1.get()}) {
    ASSERT_FALSE(c->WriteFrame(ctx_, HelloFrame()));
    ASSERT_TRUE(ReadUntil(*c, [](const Frame& f) { return f.DesiredState != nullptr; }));
  }
  bus_.Publish(eventbus::kTopicConfigChanged, std::string("not a ConfigChanged"));
  bus_.Publish(eventbus::kTopicConfigChanged, eventbus::ConfigChanged{.SiteID = kSiteA});
  EXPECT_TRUE(ReadUntil(*a1, [](const Frame& f) { return f.DesiredState != nullptr; }));
  EXPECT_FALSE(ReadUntil(*b1, [](const Frame&) { return true; }, Millisecond * 300));
  EXPECT_TRUE(base::errors::Is(last_err_, base::context::DeadlineExceeded()));
  EXPECT_FALSE(hub_->PushSnapshotRequest("agent_a2", "snap_x", {}));
  protocol::config::IncidentSnapshotRequest req{.RequestID = "isr_1", .IncidentID = "inc_1"};
  EXPECT_TRUE(hub_->PushIncidentSnapshotRequest("agent_b1", req));
  EXPECT_TRUE(ReadUntil(*b1, [](const Frame& f) { return f.IncidentSnapshotRequest != nullptr; }));
  EXPECT_FALSE(hub_->PushIncidentSnapshotRequest("agent_a2", req));
}

// A desired-state source that is slow and counts how many calls overlap.
struct SlowConfig final : DesiredStater {
  explicit SlowConfig(DesiredStater& inner) : inner(inner) {}
  DesiredStater& inner;
  std::atomic<int> calls{0}, running{0}, maxRunning{0};
  Result<protocol::config::DesiredState> DesiredStateFor(const Context& ctx, std::string_view agent) override {
    ++calls;
    int now = ++running;
    int seen = maxRunning.load();
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --running;
    return inner.DesiredStateFor(ctx, agent);
  }
};

TEST_F(HubTest, ConfigChangeBurstIsCoalescedPerSite) {
  SlowConfig slow(*config_);
  Deps d = HubDeps();
  d.Config = &slow;
  hub_ = std::make_unique<Hub>(d, Fast());
  auto a1 = Dial("agent_a1");
  ASSERT_FALSE(a1->WriteFrame(ctx_, HelloFrame()));
  ASSERT_TRUE(ReadUntil(*a1, [](const Frame& f) { return f.DesiredState != nullptr; }));
  int before = slow.calls.load();
  for (int i = 0; i < 20; ++i) bus_.Publish(eventbus::kTopicConfigChanged, eventbus::ConfigChanged{.SiteID = kSiteA});
  // The last change is pushed after the burst.
  ASSERT_TRUE(ReadUntil(*a1, [](const Frame& f) { return f.DesiredState != nullptr; }));
  for (int i = 0; i < 3000 && slow.running.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slow.maxRunning.load(), 1);
  EXPECT_LE(slow.calls.load() - before, 2);
  EXPECT_GE(slow.calls.load() - before, 1);
}

// The process log written to a file of the test while it lives.
class LogFile {
 public:
  LogFile() : path_(dir_.Path("test.log")) { EXPECT_FALSE(base::log::Open(path_)); }
  ~LogFile() { base::log::Close(); }
  std::string Text() const {
    std::stringstream ss;
    ss << std::ifstream(path_).rdbuf();
    return ss.str();
  }

 private:
  store::testing::TempDir dir_;
  std::string path_;
};

TEST_F(HubTest, IngestFailureClosesWithIngestFailed) {
  // The store refuses the packet, as a full disk or a broken file would.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_packets BEGIN SELECT RAISE(ABORT, 'disk refused'); END");
  LogFile log;
  MakeHub(Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.DesiredState != nullptr; }));
  ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(1, -1, 1)));
  bool acked = false;
  EXPECT_FALSE(ReadUntil(*conn, [&](const Frame& f) {
    acked = acked || f.Ack != nullptr;
    return false;
  }));
  EXPECT_FALSE(acked);
  const CloseError* ce = base::errors::As<CloseError>(last_err_);
  ASSERT_NE(ce, nullptr) << last_err_.text();
  EXPECT_EQ(*ce, (CloseError{1011, "ingest failed"}));
  EXPECT_TRUE(WaitKind("agent_a1", "error"));
  EXPECT_FALSE(hub_->IsConnected("agent_a1"));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("agentws: ingest from agent_a1: "));
}

// An ingest that keeps every packet until the test lets them go, holding no thread meanwhile,
// and counts the packets it has at once.
struct GatedIngest final : Ingester {
  explicit GatedIngest(Ingester& inner) : inner(inner) {}
  Ingester& inner;
  base::Mutex mu;
  std::condition_variable_any cv;
  bool open GUARDED_BY(mu) = false;
  size_t holding GUARDED_BY(mu) = 0;
  size_t most GUARDED_BY(mu) = 0;
  std::vector<std::function<void()>> held GUARDED_BY(mu);

  Result<protocol::frame::Ack> Ingest(const Context& ctx, std::string_view agent, std::string_view site,
                                      const protocol::telemetry::Packet& p) override {
    return inner.Ingest(ctx, agent, site, p);
  }
  void IngestAsync(const Context& ctx, std::string_view agent, std::string_view site,
                   std::shared_ptr<const protocol::telemetry::Packet> p, Post post,
                   std::function<void(Result<protocol::frame::Ack>)> done) override {
    auto run = [this, ctx, agent = std::string(agent), site = std::string(site), p, post, done] {
      inner.IngestAsync(ctx, agent, site, p, post, done);
    };
    {
      base::MutexLock lock(mu);
      if (!open) {
        held.push_back(std::move(run));
        most = std::max(most, ++holding);
        cv.notify_all();
        return;
      }
    }
    run();
  }
  bool WaitHolding(size_t n) {
    base::MutexLock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&]() NO_THREAD_SAFETY_ANALYSIS { return holding >= n; });
  }
  size_t Most() {
    base::MutexLock lock(mu);
    return most;
  }
  void Open() {
    std::vector<std::function<void()>> go;
    {
      base::MutexLock lock(mu);
      open = true;
      go.swap(held);
    }
    for (auto& f : go) f();
  }
};

TEST_F(HubTest, PacketsBeyondTheIngestWindowWaitTheirTurnInOrder) {
  // More agents than the window, each with a packet while the ingest holds every one it gets;
  // the first agent sends three packets at once.
  const size_t agents = kIngestWindow + 6;
  std::vector<std::string> ids;
  GatedIngest gated(*ingest_);
  std::vector<std::shared_ptr<Conn>> conns = ConnectAgents(agents, &gated, &ids);
  ASSERT_EQ(conns.size(), agents);
  for (uint64_t seq : {1, 2, 3}) ASSERT_FALSE(conns[0]->WriteFrame(ctx_, PacketFrame(seq, -1, 1)));
  for (size_t i = 1; i < agents; ++i) ASSERT_FALSE(conns[i]->WriteFrame(ctx_, PacketFrame(1, -1, 1)));

  // The window fills and nothing more reaches the ingest; the waiting agents stay connected.
  ASSERT_TRUE(gated.WaitHolding(kIngestWindow));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gated.Most(), kIngestWindow);
  EXPECT_EQ(hub_->ConnectedIDs().size(), agents);

  gated.Open();
  for (size_t i = 0; i < agents; ++i) {
    SCOPED_TRACE(ids[i]);
    std::vector<uint64_t> acks;
    size_t want = i == 0 ? 3 : 1;
    ASSERT_TRUE(ReadUntil(*conns[i], [&](const Frame& f) {
      if (f.Ack) acks.push_back(f.Ack->HighestSequence);
      return acks.size() == want;
    }, Second * 30));
    EXPECT_EQ(acks, (i == 0 ? std::vector<uint64_t>{1, 2, 3} : std::vector<uint64_t>{1}));
  }
  EXPECT_EQ(gated.Most(), kIngestWindow);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), int64_t(agents + 2));
  EXPECT_EQ(hub_->ConnectedIDs().size(), agents);
}

TEST_F(HubTest, SessionClosedWhileItsPacketWaitsForTheWindowEnds) {
  // The window is full of other agents' packets; an agent whose packet waits behind them is
  // disconnected: its session ends once a place comes free, and its packet is not stored.
  std::vector<std::string> ids;
  GatedIngest gated(*ingest_);
  std::vector<std::shared_ptr<Conn>> conns = ConnectAgents(kIngestWindow + 1, &gated, &ids);
  ASSERT_EQ(conns.size(), kIngestWindow + 1);
  for (size_t i = 0; i < kIngestWindow; ++i) ASSERT_FALSE(conns[i]->WriteFrame(ctx_, PacketFrame(1, -1, 1)));
  ASSERT_TRUE(gated.WaitHolding(kIngestWindow));
  const std::string& last = ids.back();
  ASSERT_FALSE(conns.back()->WriteFrame(ctx_, PacketFrame(1, -1, 1)));
  // The packet must be waiting behind the full window when the disconnect comes.
  for (int i = 0; i < 3000 && hub_->IngestWaitingForTest() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hub_->IngestWaitingForTest(), 1u);
  auto disconnected = std::async(std::launch::async, [&] { hub_->Disconnect(last, 4004, "agent deleted"); });
  // The window opens only once the hub has begun ending the session: its close reaches the
  // agent after the session is marked shut down, so the waiting packet then finds it ending.
  EXPECT_EQ(ReadClose(*conns.back()), (CloseError{4004, "agent deleted"}));
  gated.Open();
  disconnected.get();
  EXPECT_EQ(Kind(last), "revoked");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets WHERE agent_id=?", {last}), 0);
  // The others' packets are still being committed when the disconnect returns: each is stored
  // once its agent has the ack.
  for (size_t i = 0; i < kIngestWindow; ++i) {
    SCOPED_TRACE(ids[i]);
    ASSERT_TRUE(ReadUntil(*conns[i], [](const Frame& f) { return f.Ack && f.Ack->HighestSequence == 1; },
                          Second * 30));
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets WHERE agent_id=?", {last}), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), int64_t(kIngestWindow));
}

// A configuration service that cannot answer.
struct FailingConfig final : DesiredStater {
  Result<protocol::config::DesiredState> DesiredStateFor(const Context&, std::string_view) override {
    return base::errors::New("config store unavailable");
  }
};

TEST_F(HubTest, DesiredStateFailureAtConnectIsLoggedAndTheSessionRuns) {
  FailingConfig failing;
  Deps d = HubDeps();
  d.Config = &failing;
  LogFile log;
  hub_ = std::make_unique<Hub>(d, Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(1)));
  // The first frame the agent gets is the packet's ack: no desired state was sent.
  std::vector<std::string> got;
  ASSERT_TRUE(ReadUntil(*conn, [&](const Frame& f) {
    got.push_back(f.Ack ? "ack" : f.DesiredState ? "desired state" : "other");
    return f.Ack != nullptr;
  }));
  EXPECT_EQ(got, std::vector<std::string>{"ack"});
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
  EXPECT_EQ(incidents_.Connected(), std::vector<std::string>{"agent_a1"});
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("agentws: desired state for agent_a1: config store unavailable"));
}

TEST_F(HubTest, PendingSnapshotRequestIsSentAtHandshakeAndSnapshotsReachTheirStores) {
  hostlive::Store live;
  HostLiveAdapter liveRole(live);
  Deps d = HubDeps();
  d.HostLive = &liveRole;
  hub_ = std::make_unique<Hub>(d, Fast());
  Result<protocol::config::SnapshotRequest> req = live.Request("agent_a1", {"host.process.basic.read"});
  ASSERT_TRUE(req) << req.error().text();

  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  std::vector<std::string> order;
  protocol::config::SnapshotRequest sent;
  ASSERT_TRUE(ReadUntil(*conn, [&](const Frame& f) {
    if (f.DesiredState) order.push_back("desired state");
    if (f.SnapshotRequest) {
      order.push_back("snapshot request");
      sent = *f.SnapshotRequest;
    }
    return f.SnapshotRequest != nullptr;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"desired state", "snapshot request"}));
  EXPECT_EQ(sent, *req);

  // The answers, then a packet: frames are handled in order, so its ack comes after both stores.
  auto host = std::make_shared<protocol::telemetry::HostSnapshot>();
  host->RequestID = req->RequestID;
  host->TS = base::time::Now();
  host->ProcessTotal = 7;
  auto scene = std::make_shared<protocol::telemetry::IncidentSnapshot>();
  scene->RequestID = "isr_1";
  scene->IncidentID = "inc_1";
  scene->CollectedAt = base::time::Now();
  ASSERT_FALSE(conn->WriteFrame(ctx_, Frame{.HostSnapshot = host}));
  ASSERT_FALSE(conn->WriteFrame(ctx_, Frame{.IncidentSnapshot = scene}));
  ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(1)));
  ASSERT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.Ack != nullptr; }));
  hostlive::LatestResult latest = live.Latest("agent_a1");
  EXPECT_TRUE(latest.Found);
  EXPECT_FALSE(latest.Pending);
  EXPECT_EQ(latest.Snapshot.ProcessTotal, 7);
  EXPECT_EQ(incidents_.Snapshots(), std::vector<std::string>{"agent_a1 isr_1"});
}

TEST_F(HubTest, SnapshotsWithoutTheirStoresAreIgnored) {
  Deps d = HubDeps();
  d.HostLive = nullptr;
  d.IncidentOps = nullptr;
  hub_ = std::make_unique<Hub>(d, Fast());
  auto conn = Dial("agent_a1");
  ASSERT_FALSE(conn->WriteFrame(ctx_, HelloFrame()));
  auto host = std::make_shared<protocol::telemetry::HostSnapshot>();
  host->TS = base::time::Now();
  auto scene = std::make_shared<protocol::telemetry::IncidentSnapshot>();
  scene->RequestID = "isr_1";
  ASSERT_FALSE(conn->WriteFrame(ctx_, Frame{.HostSnapshot = host}));
  ASSERT_FALSE(conn->WriteFrame(ctx_, Frame{.IncidentSnapshot = scene}));
  ASSERT_FALSE(conn->WriteFrame(ctx_, PacketFrame(1)));
  // The session goes on: the packet after them is acknowledged.
  EXPECT_TRUE(ReadUntil(*conn, [](const Frame& f) { return f.Ack != nullptr; })) << last_err_.text();
  EXPECT_TRUE(hub_->IsConnected("agent_a1"));
  EXPECT_TRUE(incidents_.Snapshots().empty());
}

TEST(Classify, Kinds) {
  struct Case {
    Error err;
    bool set;
    CloseCode code;
    std::string want;
  };
  std::vector<Case> cases = {
      {Error(), true, 1001, "server_shutdown"},
      {Error(), true, 4004, "revoked"},
      {Error(), true, 4000, "superseded"},
      {Error(), true, 1008, "error"},
      {Error(), true, 1011, "error"},
      {Error(), true, 4003, "error"},
      {NewCloseError(1000, ""), false, 0, "clean"},
      {base::errors::Wrap(NewCloseError(1001, "bye"), "read"), false, 0, "clean"},
      {NewCloseError(1011, "x"), false, 0, "error"},
      {base::errors::New("connection reset"), false, 0, "error"},
      {NewCloseError(1000, ""), true, 1011, "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyDisconnect(c.err, c.set, c.code), c.want) << c.err.text();
}

}  // namespace
}  // namespace quorvin::servercore::agentws
