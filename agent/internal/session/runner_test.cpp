/*
 * Exercises the session runner over an in-process pipe. A scripted fake server on its own thread
 * plays the server end, while Run drives the agent end against a real write-ahead outbox in a
 * temporary directory. Option hooks replace the clock, the sleep and the jitter so delays come out
 * exact. The session tests cover greeting, draining with one packet in flight, drain rounds, ack
 * timeouts, close codes and shutdown. PushTest drives push handling directly on a runner and a
 * hand-built sessionState with no reader running, and a final table checks Classify's reason
 * words.
 */
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/netio/resolver.h"
#include "agent/internal/netio/tls.h"
#include "agent/internal/session/session_internal.h"
#include "base/log/log.h"
#include "protocol/wire/pipe.h"

namespace quorvin::agent::session {
namespace {

namespace ctxns = base::context;
namespace errors = base::errors;
using base::time::Millisecond;
using base::time::Second;
using frame::Frame;

// The one server the outbox is opened for, also used as Options.ServerName and as the "[s1]" log
// prefix.
constexpr char kServer[] = "s1";

std::string tempDir() {
  char tmpl[] = "/tmp/session-test-XXXXXX";
  // mkdtemp fills in the X's; EXPECT rather than ASSERT because the function returns a value.
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  return tmpl;
}

// Builds n metric rows with consecutive one-second timestamps.
wal::Records metrics(int n) {
  wal::Records r;
  for (int i = 0; i < n; i++)
    r.Metrics.push_back({.TS = base::time::Time::Unix(1'700'000'000 + i), .Kind = "probe.icmp.rtt_ms", .Value = 1});
  return r;
}

// A server end of the pipe, scripted by the test, on a thread of its own.
struct fakeServer {
  std::shared_ptr<wire::Conn> agentEnd, serverEnd;
  std::jthread thread;
  // Pipe pairs the two ends; the agent end is handed out by the dialer.
  fakeServer() { std::tie(agentEnd, serverEnd) = wire::Pipe(); }
  void run(std::function<void(wire::Conn&)> script) {
    // The jthread joins in its destructor, so a fakeServer that goes out of scope waits for its
    // script.
    thread = std::jthread([this, script] { script(*serverEnd); });
  }
  wire::Dialer dialer() {
    // Every dial returns the same agent end, whatever context or token it is given.
    return [this](const Context&, const std::string&) -> Result<std::shared_ptr<wire::Conn>> { return agentEnd; };
  }
};

Frame ackFrame(uint64_t highest) {
  Frame f;
  f.Ack = std::make_shared<frame::Ack>(frame::Ack{.HighestSequence = highest});
  return f;
}

// Reads frames until a packet comes; nullopt when the connection ends.
std::optional<telemetry::Packet> nextPacket(wire::Conn& c, Error* end = nullptr) {
  // Frames other than packets, such as the hello, are skipped.
  for (;;) {
    auto f = c.ReadFrame(Context());
    if (!f) {
      if (end) *end = f.error();
      return std::nullopt;
    }
    if (f->Packet) return *f->Packet;
  }
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    // One server name, no flag set and a zero duration for the store.
    auto s = wal::Store::Open(dir + "/wal", {kServer}, false, Duration());
    ASSERT_TRUE(s) << s.error().text();
    outbox = std::move(*s);
  }
  void TearDown() override {
    (void)outbox->Close();
    std::filesystem::remove_all(dir);
  }
  // rand fixed at 0.5 makes the jitter factor 0.8 + 0.4 × 0.5 = 1.0, so backoff delays equal the
  // stored delay.
  Options options(wire::Dialer d) {
    Options o;
    o.ServerName = kServer;
    o.ServerURL = "http://server.test";
    o.Dialer = std::move(d);
    o.AgentID = "agent_1";
    o.SiteID = "site_1";
    o.Hello.SchemaVersion = kSchemaVersion;
    o.rand = [] { return 0.5; };  // no jitter
    return o;
  }
  Deps deps() {
    Deps d;
    d.Outbox = outbox.get();
    // An hour-long tick keeps a drain to its first round unless a test shortens it.
    d.DrainInterval = Second * 3600;
    return d;
  }
  // Consumes the outbox's first batch after a fresh start: the empty packet that learns the
  // server's watermark.
  void resync(wire::Conn& c, uint64_t watermark = 0) {
    auto p = nextPacket(c);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Metrics.empty());
    ASSERT_FALSE(c.WriteFrame(Context(), ackFrame(watermark)));
  }

  // Plays the fresh outbox's first exchange without a session.
  void skipResync() {
    auto b = outbox->NextBatch(kServer, kBatchRows);
    ASSERT_TRUE(b && *b);
    ASSERT_FALSE(outbox->FastForward(0));
    ASSERT_FALSE(outbox->Ack(kServer, (*b)->Seq));
  }

  std::string dir;
  std::unique_ptr<wal::Store> outbox;
};

// 120 batches with a watermark of 4000: the first drain sends 100 packets, and the 50 ms tick
// sends the remaining 20. A stop then must end the session with the normal shutdown close.
TEST_F(RunnerTest, GreetsDrainsWithOnePacketInFlightAndStopsWithShutdown) {
  // 120 groups of 300 rows: each batch holds one group, so 120 packets; 100 go at once.
  for (int i = 0; i < 120; i++) ASSERT_TRUE(outbox->Append(kServer, metrics(300)));
  fakeServer srv;
  auto scope = ctxns::WithCancel(Context());
  const Context ctx = scope.ctx;
  const ctxns::CancelFunc cancel = scope.cancel;
  std::vector<uint64_t> seqs;
  std::atomic<int> ups{0}, downs{0};
  Error end;
  frame::Hello hello;
  srv.run([&](wire::Conn& c) {
    auto h = c.ReadFrame(Context());
    ASSERT_TRUE(h && h->Hello);
    hello = *h->Hello;
    // The watermark of 4000 is fast-forwarded, so every sequence after it is higher.
    resync(c, 4000);
    for (int i = 0; i < 120; i++) {
      auto p = nextPacket(c, &end);
      ASSERT_TRUE(p) << end.text();
      EXPECT_EQ(p->AgentID, "agent_1");
      EXPECT_EQ(p->Metrics.size(), 300u);
      seqs.push_back(p->Sequence);
      // Every acknowledgement carries the same old watermark: it still acknowledges.
      ASSERT_FALSE(c.WriteFrame(Context(), ackFrame(4000)));
    }
    // The last acknowledgement is taken before the stop.
    for (int i = 0; i < 3000 && outbox->Pending(kServer) > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The stop comes only after the outbox reports nothing pending, so the last ack has been
    // taken.
    cancel();
    (void)nextPacket(c, &end);
  });
  Options o = options(srv.dialer());
  o.OnSession = [&](bool up) { (up ? ups : downs)++; };
  Deps d = deps();
  d.DrainInterval = Millisecond * 50;
  EXPECT_FALSE(session::Run(ctx, o, d));
  srv.thread.join();
  // No configuration has been applied yet, and the hello reports -1.
  EXPECT_EQ(hello.ReportedConfigVersion, -1);
  ASSERT_EQ(seqs.size(), 120u);
  for (size_t i = 1; i < seqs.size(); i++) EXPECT_GT(seqs[i], seqs[i - 1]);
  // Sequences continue after the server's watermark, not from the start.
  EXPECT_GT(seqs.front(), 4000u);
  EXPECT_EQ(outbox->Pending(kServer), 0);
  EXPECT_EQ(wire::CloseStatus(end), wire::kCloseNormal);
  EXPECT_NE(end.text().find("shutdown"), std::string::npos);
  EXPECT_EQ(ups.load(), 1);
  EXPECT_EQ(downs.load(), 1);
}

// The log names where a session went: the server's URL, or the in-process pipe of the
// built-in server, which has no URL.
TEST_F(RunnerTest, TheConnectedLineNamesTheServerOrThePipe) {
  // Each URL paired with the exact log line its session must write.
  struct Case {
    const char *url, *line;
  } cases[] = {
      {"http://server.test", "[s1] connected to http://server.test (agent agent_1)\n"},
      {"", "[s1] connected to in-process pipe (agent agent_1)\n"},
  };
  const std::string log = dir + "/log";
  // The log file is opened before the sessions so both connected lines land in it.
  ASSERT_FALSE(base::log::Open(log));
  for (const auto& c : cases) {
    fakeServer srv;
    auto scope = ctxns::WithCancel(Context());
    srv.run([&](wire::Conn& conn) {
      auto h = conn.ReadFrame(Context());
      ASSERT_TRUE(h && h->Hello);
      // The stop comes after the hello, so the connected line has been logged.
      scope.cancel();
      (void)nextPacket(conn);
    });
    Options o = options(srv.dialer());
    o.ServerURL = c.url;
    EXPECT_FALSE(session::Run(scope.ctx, o, deps()));
    srv.thread.join();
  }
  base::log::Close();
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& c : cases) EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
}

// The outbox is resynced beforehand, so all 120 packets carry rows. The first drain sends exactly
// 100, and nothing more comes within 300 ms.
TEST_F(RunnerTest, DrainSendsAtMostOneHundredPacketsUntilTheNextTick) {
  skipResync();
  for (int i = 0; i < 120; i++) ASSERT_TRUE(outbox->Append(kServer, metrics(300)));
  fakeServer srv;
  auto scope = ctxns::WithCancel(Context());
  const Context ctx = scope.ctx;
  const ctxns::CancelFunc cancel = scope.cancel;
  int firstRound = 0;
  srv.run([&](wire::Conn& c) {
    (void)c.ReadFrame(Context());
    for (int i = 0; i < 100; i++) {
      ASSERT_TRUE(nextPacket(c));
      ASSERT_FALSE(c.WriteFrame(Context(), ackFrame(0)));
    }
    firstRound = 100;
    // The agent now waits for its tick; the test's tick is an hour away, so nothing comes.
    auto [wctx, wcancel] = ctxns::WithTimeout(Context(), Millisecond * 300);
    auto f = c.ReadFrame(wctx);
    EXPECT_FALSE(f) << "a packet before the tick";
    cancel();
  });
  EXPECT_FALSE(session::Run(ctx, options(srv.dialer()), deps()));
  srv.thread.join();
  EXPECT_EQ(firstRound, 100);
  // The 20 unsent batches of 300 rows stay pending.
  EXPECT_EQ(outbox->Pending(kServer), 20 * 300);
}

// Every dial fails at once, so each pass sleeps one backoff delay. The eighth session is made to
// appear to last either exactly 30 s or 30 s plus 1 ns.
TEST_F(RunnerTest, BackoffDoublesToItsCapAndResetsOnlyAfterMoreThanThirtySecondsUp) {
  for (Duration up : {Second * 30, Second * 30 + base::time::Nanosecond}) {
    auto scope = ctxns::WithCancel(Context());
    const Context ctx = scope.ctx;
    const ctxns::CancelFunc cancel = scope.cancel;
    base::time::Time clock = base::time::Time::Unix(1'000'000);
    int dials = 0;
    std::vector<Duration> delays;
    Options o = options([&](const Context&, const std::string&) -> Result<std::shared_ptr<wire::Conn>> {
      dials++;
      if (dials == 8) clock = clock.Add(up);  // the eighth session "lasts" up
      return errors::New("dial: connection refused");
    });
    o.now = [&] { return clock; };
    // The sleep records each delay and stops Run on the ninth.
    o.sleep = [&](const Context&, Duration dd) -> Error {
      delays.push_back(dd);
      if (delays.size() == 9) cancel();
      return ctx.Err();
    };
    EXPECT_FALSE(session::Run(ctx, o, deps()));
    const int64_t s = Second.count();
    // Delays 1 to 7 double to the 30 s cap. Only the 30 s + 1 ns case exceeds kResetAfter and
    // resets, giving 1 s and then 2 s instead of 30 and 30.
    std::vector<int64_t> want = {1, 2, 4, 8, 16, 30, 30, up > Second * 30 ? 1 : 30, up > Second * 30 ? 2 : 30};
    ASSERT_EQ(delays.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(delays[i].count(), want[i] * s) << "delay " << i;
  }
}

TEST(Backoff, JitterStaysWithinTwentyPercentAndNeverMovesTheStoredDelay) {
  backoff b{Second, Second * 30, Duration()};
  // r = 0 gives factor 0.8, so the first call returns 0.8 s while cur is 1 s.
  EXPECT_EQ(b.next(0).count(), Second.count() * 8 / 10);
  EXPECT_EQ(b.cur, Second);
  // r near 1 gives a factor just under 1.2, so the doubled 2 s comes back just under 2.4 s.
  Duration d = b.next(0.999999);
  EXPECT_LT(d, Second * 2 * 12 / 10);
  EXPECT_GT(d, Second * 2 * 119 / 100);
  EXPECT_EQ(b.cur, Second * 2);
}

// The first server never acknowledges, but pushes a configuration every 50 ms. The 400 ms ack
// deadline still fires, the session is retried, and the second server receives the same sequence.
TEST_F(RunnerTest, AckTimeoutResendsTheSameSequenceFirstAndPushesKeepTheTimer) {
  ASSERT_TRUE(outbox->Append(kServer, metrics(3)));
  fakeServer first, second;
  std::atomic<int> dials{0};
  auto scope = ctxns::WithCancel(Context());
  const Context ctx = scope.ctx;
  const ctxns::CancelFunc cancel = scope.cancel;
  std::atomic<int> applied{0};
  uint64_t seq1 = 0, seq2 = 0;
  // A 50 ms read between pushes lets the loop also end once the agent's side of the pipe fails.
  first.run([&](wire::Conn& c) {
    (void)c.ReadFrame(Context());
    resync(c);
    auto p = nextPacket(c);
    ASSERT_TRUE(p);
    seq1 = p->Sequence;
    // Pushes every 50 ms while the packet waits: applied at once, never restarting the timer.
    for (int v = 1; v < 100; v++) {
      Frame f;
      // Versions rise by one per push, so each is newer and reaches the configurables.
      f.DesiredState = std::make_shared<config::DesiredState>(config::DesiredState{.ConfigVersion = v});
      if (c.WriteFrame(Context(), f)) return;
      auto [wctx, wcancel] = ctxns::WithTimeout(Context(), Millisecond * 50);
      auto r = c.ReadFrame(wctx);
      if (!r && wire::CloseStatus(r.error()) >= 0) return;
    }
  });
  second.run([&](wire::Conn& c) {
    auto h = c.ReadFrame(Context());
    ASSERT_TRUE(h && h->Hello);
    // Configuration versions applied in the first session reach the second hello.
    EXPECT_GT(h->Hello->ReportedConfigVersion, 0) << "a reconnect reports the version applied";
    auto p = nextPacket(c);
    ASSERT_TRUE(p);
    seq2 = p->Sequence;
    ASSERT_FALSE(c.WriteFrame(Context(), ackFrame(0)));
    cancel();
  });
  Options o = options([&](const Context&, const std::string&) -> Result<std::shared_ptr<wire::Conn>> {
    // The first dial gets the silent server; every later dial gets the acknowledging one.
    return ++dials == 1 ? first.agentEnd : second.agentEnd;
  });
  o.ackTimeout = Millisecond * 400;
  Error retried;
  o.OnRetry = [&](const Error& e, Duration) { retried = e; };
  // The sleep returns at once, so the retry follows without delay.
  o.sleep = [](const Context& c, Duration) { return c.Err(); };
  Deps d = deps();
  d.Configurables.push_back([&](const std::vector<config::ProbeTarget>&) { applied++; });
  EXPECT_FALSE(session::Run(ctx, o, d));
  first.thread.join();
  second.thread.join();
  // The retry's error classifies as "ack_timeout" and wraps ErrNoAck, with the text giving the
  // waiting sequence.
  EXPECT_EQ(Classify(retried), "ack_timeout") << retried.text();
  EXPECT_TRUE(errors::Is(retried, ErrNoAck()));
  EXPECT_EQ(retried.text(), "ack timeout for seq=" + std::to_string(seq1) + ": no acknowledgement from server");
  EXPECT_GE(applied.load(), 2);
  // The unacknowledged packet keeps its sequence across sessions.
  EXPECT_EQ(seq1, seq2);
}

// A server whose watermark is the last sequence number there is: the packet is acknowledged once
// and never sent again, the session stays up, and newer rows wait in the outbox because no
// number is left for them.
TEST_F(RunnerTest, AnAcknowledgementOfTheLastSequenceTakesThePacketAndTheSessionGoesOn) {
  // The largest uint64_t, sent back as the watermark.
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  const std::string log = dir + "/log";
  ASSERT_FALSE(base::log::Open(log));
  auto logged = [&](const std::string& line) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(line) != std::string::npos;
  };
  // The log line the outbox's next-batch failure produces once no sequence block can be reserved
  // after kLast.
  const std::string exhausted =
      "[s1] wal next batch: wal: next_seq " + std::to_string(kLast) + " cannot reserve a block of 1000";
  // The resync is done beforehand, so the first packet holds the three appended rows.
  skipResync();
  ASSERT_TRUE(outbox->Append(kServer, metrics(3)));
  fakeServer srv;
  auto scope = ctxns::WithCancel(Context());
  const Context ctx = scope.ctx;
  const ctxns::CancelFunc cancel = scope.cancel;
  std::vector<uint64_t> seqs;
  Error end;
  std::atomic<int> ups{0};
  srv.run([&](wire::Conn& c) {
    (void)c.ReadFrame(Context());
    auto p = nextPacket(c);
    ASSERT_TRUE(p);
    seqs.push_back(p->Sequence);
    // Acknowledging with the last possible sequence takes the packet.
    ASSERT_FALSE(c.WriteFrame(Context(), ackFrame(kLast)));
    for (int i = 0; i < 1000 && outbox->Pending(kServer) > 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Newer rows: the drains of the following ticks find no number for them.
    ASSERT_TRUE(outbox->Append(kServer, metrics(2)));
    // Waits for the drain of a later tick to log the exhaustion, which shows the session is still
    // up.
    for (int i = 0; i < 1000 && !logged(exhausted); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
    // Whatever the agent wrote before its shutdown close is read here.
    while (auto more = nextPacket(c, &end)) seqs.push_back(more->Sequence);
  });
  Options o = options(srv.dialer());
  o.OnSession = [&](bool up) { ups += up; };
  Deps d = deps();
  d.DrainInterval = Millisecond * 20;
  EXPECT_FALSE(session::Run(ctx, o, d));
  srv.thread.join();
  base::log::Close();
  // Only the first packet was ever sent, and the two newer rows stay pending.
  ASSERT_EQ(seqs.size(), 1u);
  EXPECT_TRUE(logged(exhausted));
  EXPECT_EQ(outbox->Pending(kServer), 2);
  EXPECT_EQ(ups.load(), 1);
  // The session ended with the normal shutdown close, not an error close.
  EXPECT_EQ(wire::CloseStatus(end), wire::kCloseNormal) << end.text();
}

TEST_F(RunnerTest, CloseCodesEndRunOrAreRetried) {
  struct Case {
    wire::CloseCode code;
    const Error* sentinel;  // nullptr: retried
    const char* text;
  };
  // The three terminal codes end Run with their sentinel and text. The expected schema text pins
  // kSchemaVersion at 5. Codes 1001 and 1011 are retried and classify as "network".
  const Case cases[] = {
      {4000, &ErrAgentSuperseded(),
       "another agent instance connected with this credential: agent instance superseded"},
      {4001, &ErrSchemaRejected(),
       "server rejected schema version 5; upgrade the agent or server: server rejected schema version"},
      {4004, &ErrAgentRevoked(), "agent was deleted on the server; re-enroll to continue: agent revoked on server"},
      {1001, nullptr, nullptr},
      {1011, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto scope = ctxns::WithCancel(Context());
    const Context ctx = scope.ctx;
    const ctxns::CancelFunc cancel = scope.cancel;
    std::vector<std::unique_ptr<fakeServer>> servers;
    std::vector<std::string> reasons;
    Options o = options([&](const Context&, const std::string&) -> Result<std::shared_ptr<wire::Conn>> {
      servers.push_back(std::make_unique<fakeServer>());
      // Each dial gets a fresh server that reads the hello and closes with the case's code.
      servers.back()->run([code = c.code](wire::Conn& sc) {
        (void)sc.ReadFrame(Context());
        (void)sc.Close(code, "bye");
      });
      return servers.back()->agentEnd;
    });
    // The first retry records its reason and stops Run, so a retried case ends with no error.
    o.OnRetry = [&](const Error& e, Duration) {
      reasons.push_back(Classify(e));
      cancel();
    };
    Error got = session::Run(ctx, o, deps());
    // Destroying the servers joins their threads before the next case.
    servers.clear();
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(got, *c.sentinel)) << c.code;
      EXPECT_EQ(got.text(), c.text);
      EXPECT_TRUE(reasons.empty());
    } else {
      EXPECT_FALSE(got) << c.code;
      EXPECT_EQ(reasons, std::vector<std::string>{"network"});
    }
  }
}

// The session closes with 4000, but OnSession(false) stops ctx before Run looks at the code. Run
// therefore returns no error instead of ErrAgentSuperseded.
TEST_F(RunnerTest, AStopBeforeTheTerminalCloseReturnsNone) {
  fakeServer srv;
  auto scope = ctxns::WithCancel(Context());
  const Context ctx = scope.ctx;
  const ctxns::CancelFunc cancel = scope.cancel;
  srv.run([](wire::Conn& c) {
    (void)c.ReadFrame(Context());
    (void)c.Close(wire::kCloseSuperseded, "superseded");
  });
  Options o = options(srv.dialer());
  // The session has ended with 4000; the stop comes before Run looks at the code.
  o.OnSession = [&](bool up) {
    if (!up) cancel();
  };
  EXPECT_FALSE(session::Run(ctx, o, deps()));
}

TEST_F(RunnerTest, AServerBoundFrameFromTheServerEndsTheSession) {
  fakeServer srv;
  auto scope = ctxns::WithCancel(Context());
  const Context ctx = scope.ctx;
  const ctxns::CancelFunc cancel = scope.cancel;
  Error end;
  srv.run([&](wire::Conn& c) {
    (void)c.ReadFrame(Context());
    // A hello is server-bound, so the agent's reader treats it as invalid.
    Frame f;
    f.Hello = std::make_shared<frame::Hello>();
    (void)c.WriteFrame(Context(), f);
    for (;;) {
      auto r = c.ReadFrame(Context());
      if (!r) {
        end = r.error();
        return;
      }
    }
  });
  Options o = options(srv.dialer());
  Error retried;
  o.OnRetry = [&](const Error& e, Duration) {
    retried = e;
    cancel();
  };
  EXPECT_FALSE(session::Run(ctx, o, deps()));
  srv.thread.join();
  EXPECT_EQ(retried.text(), "server sent an agent-bound-invalid frame");
  // The session ended on its own error, not a stop, so the agent closed as an internal error with
  // "session error".
  EXPECT_EQ(wire::CloseStatus(end), wire::kCloseInternalError);
  EXPECT_NE(end.text().find("session error"), std::string::npos) << end.text();
}

// Without a dialer, Run builds one from the URL and rejects the ws scheme before dialing.
TEST_F(RunnerTest, BadServerURLFailsBeforeAnyDial) {
  Options o = options(nullptr);
  o.ServerURL = "ws://server.test";
  Error e = session::Run(Context(), o, deps());
  EXPECT_EQ(e.text(), "server URL scheme must be http or https, got \"ws\"");
}

// Push handling, driven directly on a runner with a pipe as the connection.
class PushTest : public RunnerTest {
 protected:
  // The session state is wired by hand to the pipe's agent end and to the test's scope, with no
  // reader or loop running.
  void SetUp() override {
    RunnerTest::SetUp();
    std::tie(agentEnd, serverEnd) = wire::Pipe();
    s.conn = agentEnd;
    s.ctx = scope.ctx;
  }
  void TearDown() override {
    // Cancelling the scope lets any collection blocked on a full result queue return before it is
    // joined.
    scope.cancel();
    for (auto& t : s.collections) t.join();
    RunnerTest::TearDown();
  }
  std::unique_ptr<runner> make(Deps d) {
    auto r = std::make_unique<runner>(options(nullptr), std::move(d));
    // The runner reads this test clock, so rate limits can be stepped exactly.
    r->opts.now = [this] { return clock; };
    return r;
  }
  Frame push(config::DesiredState ds) {
    Frame f;
    f.DesiredState = std::make_shared<config::DesiredState>(std::move(ds));
    return f;
  }
  std::shared_ptr<wire::Conn> agentEnd, serverEnd;
  ctxns::CancelGuard scope = ctxns::WithCancel(Context());
  sessionState s;
  base::time::Time clock = base::time::Time::Unix(1'800'000'000);
};

TEST_F(PushTest, EachStepHasItsOwnVersion) {
  std::vector<std::string> calls;
  Deps d = deps();
  d.Game = [&](const config::GameConfig& g) { calls.push_back("game " + std::to_string(g.Version)); };
  d.Diag = [&](const config::DiagPolicy& p) { calls.push_back("diag " + std::to_string(p.Serial)); };
  d.Configurables.push_back([&](const std::vector<config::ProbeTarget>& t) {
    calls.push_back("targets " + std::to_string(t.size()));
  });
  d.Scheduler = [&](Duration b, Duration r) {
    calls.push_back("intervals " + std::to_string(b.WholeSeconds()) + " " + std::to_string(r.WholeSeconds()));
  };
  auto r = make(d);
  std::vector<config::ProbeTarget> two(2);
  struct Step {
    config::DesiredState ds;
    std::vector<std::string> want;
  };
  // Step 1 applies all four. Step 2's configuration v7 is stale, but game v3 and diag 4 are newer.
  // Step 3 repeats game v3 and config v9, while diag 4 is not repeated. Step 4 applies only config
  // v10.
  const Step steps[] = {
      {{.ConfigVersion = 9, .ProbeTargets = two, .Intervals = {0, 45}, .Game = config::GameConfig{.Version = 2},
        .Diag = config::DiagPolicy{.Serial = 0}},
       {"game 2", "diag 0", "targets 2", "intervals 0 45"}},
      // Stale configuration: its newer game configuration and diag policy still apply.
      {{.ConfigVersion = 7, .ProbeTargets = two, .Game = config::GameConfig{.Version = 3},
        .Diag = config::DiagPolicy{.Serial = 4}},
       {"game 3", "diag 4"}},
      // Equal versions: game and configuration again, the diag serial not.
      {{.ConfigVersion = 9, .Game = config::GameConfig{.Version = 3}, .Diag = config::DiagPolicy{.Serial = 4}},
       {"game 3", "targets 0", "intervals 0 0"}},
      // Lower game version and diag serial: ignored.
      {{.ConfigVersion = 10, .Game = config::GameConfig{.Version = 1}, .Diag = config::DiagPolicy{.Serial = 1}},
       {"targets 0", "intervals 0 0"}},
  };
  for (const Step& st : steps) {
    calls.clear();
    EXPECT_FALSE(r->applyPush(Context(), s, push(st.ds)));
    EXPECT_EQ(calls, st.want) << "config v" << st.ds.ConfigVersion;
  }
  // The final versions are the highest ones applied at each step.
  EXPECT_EQ(r->appliedConfigVersion, 10);
  EXPECT_EQ(r->appliedGameVersion, 3);
  EXPECT_EQ(r->appliedDiagSerial, 4u);
}

TEST_F(PushTest, HostSnapshotsAreJudgedAndRateLimited) {
  Deps d = deps();
  // Both process scopes are in effect and supported. The connection summary is granted but
  // unsupported.
  d.Effective = permission::NewSet({"host.process.basic.read", "host.process.owner.read"});
  d.Granted = permission::NewSet({"host.process.basic.read", "host.process.owner.read", "host.connection.summary.read"});
  d.Supported = d.Effective;
  permission::Set collected;
  d.CollectSnapshot = [&](const Context&, const std::string& id, const permission::Set& allowed) {
    collected = allowed;
    telemetry::HostSnapshot h;
    h.RequestID = id;
    h.Scopes.emplace();
    for (const auto& a : allowed.Sorted()) h.Scopes->push_back({a, "collected", ""});
    return h;
  };
  auto r = make(d);
  using SR = telemetry::SnapshotScopeResult;
  // The padded, empty and repeated entries yield no extra rows in the answer the test expects.
  auto h = r->collectSnapshot(Context(), {.RequestID = "r1",
                                          .Scopes = {" host.process.owner.read", "", "x.unknown",
                                                     "host.connection.summary.read", "host.connection.remote.read",
                                                     "host.process.owner.read"}});
  // No scope passes judging: owner.read's first dependency is not requested, so the collector gets
  // an empty set.
  EXPECT_TRUE(collected.empty());
  std::vector<SR> want = {
      {"host.process.owner.read", "denied", "unsatisfied_dependency"},
      {"host.connection.summary.read", "unsupported", ""},
      {"host.connection.remote.read", "denied", "unsatisfied_dependency"},
      {"x.unknown", "failed", "unknown_scope"},
  };
  EXPECT_EQ(*h.Scopes, want);

  // 2 s later: rate-limited, and the spacing still counts from the first request.
  clock = clock.Add(Second * 2);
  // At 2 s the request falls within the 3 s spacing and is answered "rate_limited" without moving
  // the window.
  h = r->collectSnapshot(Context(), {.RequestID = "r2", .Scopes = {"host.process.basic.read"}});
  EXPECT_EQ(*h.Scopes, (std::vector<SR>{{"host.process.basic.read", "failed", "rate_limited"}}));
  clock = clock.Add(Second);
  // At 3 s from the first collection the spacing is no longer shorter than the minimum. Both
  // scopes reach the collector, and the answers come back sorted.
  h = r->collectSnapshot(Context(), {.RequestID = "r3",
                                     .Scopes = {"host.process.owner.read", "host.process.basic.read"}});
  want = {{"host.process.basic.read", "collected", ""}, {"host.process.owner.read", "collected", ""}};
  EXPECT_EQ(*h.Scopes, want);
}

TEST_F(PushTest, IncidentScenesRunUnderTheBudgetAndADuplicateIsAnsweredOnce) {
  Deps d = deps();
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::vector<bool> expired;
  std::mutex mu;
  // The collector records whether its budget context has already ended, then blocks until
  // released.
  d.CollectIncidentSnapshot = [&](const Context& c, const config::IncidentSnapshotRequest& req) {
    runs++;
    {
      std::lock_guard l(mu);
      expired.push_back(c.Done());
    }
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return telemetry::IncidentSnapshot{.RequestID = req.RequestID};
  };
  auto r = make(d);
  r->dispatchIncidentSnapshot(s, {.RequestID = "i1", .BudgetMs = 0});
  // A repeat of i1 while it is in flight is ignored, so three dispatches yield only two tasks.
  r->dispatchIncidentSnapshot(s, {.RequestID = "i1", .BudgetMs = 0});
  r->dispatchIncidentSnapshot(s, {.RequestID = "i2", .BudgetMs = 60000});
  release = true;
  for (auto& t : s.collections) t.join();
  // A new request joins the finished collections first.
  r->dispatchIncidentSnapshot(s, {.RequestID = "i3", .BudgetMs = 1000});
  // Only i3 remains, because i1 and i2 had finished and were joined and removed.
  EXPECT_EQ(s.collections.size(), 1u);
  for (auto& t : s.collections) t.join();
  s.collections.clear();
  EXPECT_EQ(runs.load(), 3);
  {
    base::MutexLock l(s.q.mu);
    ASSERT_EQ(s.q.results.size(), 3u);
  }
  std::sort(expired.begin(), expired.end());
  EXPECT_EQ(expired, (std::vector<bool>{false, false, true})) << "budget 0 starts with its deadline passed";
  // Entries stay in flight until their answers are written.
  EXPECT_EQ(s.inflightSnap.size(), 3u);
  // Writing the answers clears the in-flight set.
  for (;;) {
    std::optional<Frame> f;
    {
      base::MutexLock l(s.q.mu);
      if (s.q.results.empty()) break;
      f = s.q.results.front();
      s.q.results.pop_front();
    }
    // A reader on the server end takes the frame that writeResult sends.
    std::jthread reader([&] { (void)serverEnd->ReadFrame(Context()); });
    EXPECT_FALSE(r->writeResult(s, *f));
  }
  // Each written answer removed its RequestID from the in-flight set.
  EXPECT_TRUE(s.inflightSnap.empty());
}

TEST(Classify, ReasonWords) {
  struct Case {
    Error err;
    const char* want;
  };
  // Covers each reason word, the empty Error's empty word, wrapped close codes, a TLS failure
  // known only by its text, and the "network" fallback.
  const Case cases[] = {
      {Error(), ""},
      {wire::NewCloseError(4000, "x"), "superseded"},
      {errors::Wrap(wire::NewCloseError(4001, ""), "read"), "schema_mismatch"},
      {wire::NewCloseError(4004, ""), "revoked"},
      {wire::NewCloseError(1001, "server shutting down"), "network"},
      {errors::Make("dial: x", {ErrCredentialRejected()}), "auth"},
      {errors::Make("ack", {ErrNoAck()}), "ack_timeout"},
      {errors::Typed(netio::TLSError{netio::TLSFailure::kCertExpired}, "x509"), "tls_cert_expired"},
      {errors::Typed(netio::TLSError{netio::TLSFailure::kVerify}, "x509"), "tls"},
      {errors::Typed(netio::TLSError{netio::TLSFailure::kUnknownAuthority}, "x509"), "tls_cert_untrusted"},
      {errors::Typed(netio::TLSError{netio::TLSFailure::kHostname}, "x509"), "tls_hostname"},
      {errors::Typed(netio::TLSError{netio::TLSFailure::kNotTLS}, "not tls"), "tls"},
      {errors::New("remote error: tls: bad certificate"), "tls"},
      {errors::Typed(netio::DNSError{.err = "no such host"}, "lookup"), "dns"},
      {errors::Typed(netio::Errno{ECONNREFUSED}, "connect: connection refused"), "refused"},
      {errors::Wrap(base::context::DeadlineExceeded(), "dial"), "timeout"},
      {errors::New("something else"), "network"},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.err), c.want) << c.err.text();
}

}  // namespace
}  // namespace quorvin::agent::session
