/*
 * Drives runServer end to end against fake servers. The fixture gives each test a temporary data
 * directory with a key, an event recorder, a write-ahead outbox and a sleep hook that records each
 * retry delay instead of waiting. Sessions run over in-process pipes whose server ends follow
 * per-dial scripts, and enrolment goes to a local HTTP test server or an injected Enroller. Most
 * tests end the worker by cancelling ctx from a script or the sleep hook, then check events,
 * returned errors, delays and stored credentials.
 */
#include "agent/agentrt/worker.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agentrt/status.h"
#include "agent/internal/enroll/enroll.h"
#include "agent/internal/enroll/testing.h"
#include "agent/internal/identity/identity.h"
#include "protocol/wire/pipe.h"

namespace quorvin::agent::agentrt {
namespace {

namespace ctxns = base::context;
namespace errors = base::errors;
namespace wire = protocol::wire;
using base::time::Second;
using protocol::enroll::EnrollRequest;
using protocol::enroll::EnrollResponse;

// Records the events of one worker.
struct events {
  // Guards got, since recording and kinds() may run on different threads.
  std::mutex mu;
  std::vector<Event> got;
  std::function<void(const Event&)> sink() {
    return [this](const Event& e) {
      std::lock_guard l(mu);
      got.push_back(e);
    };
  }
  std::vector<EventKind> kinds() {
    std::lock_guard l(mu);
    std::vector<EventKind> k;
    for (const Event& e : got) k.push_back(e.Kind);
    return k;
  }
};

// A server behind the in-process pipe: each dial gets a fresh pipe whose server end runs the
// next script (the last one repeats).
struct pipeServer {
  // One script per dial, in order; dials past the end reuse the last script.
  std::vector<std::function<void(wire::Conn&)>> scripts;
  // A jthread joins on destruction, so clearing this vector waits for every server script to
  // finish.
  std::vector<std::jthread> threads;
  size_t dials = 0;
  std::mutex mu;
  wire::Dialer dialer() {
    return [this](const Context&, const std::string&) -> Result<std::shared_ptr<wire::Conn>> {
      std::lock_guard l(mu);
      auto [a, s] = wire::Pipe();
      // With two scripts, dial 0 runs the first and dials 1 and later run the second.
      auto script = scripts[std::min(dials, scripts.size() - 1)];
      dials++;
      // The server end runs on its own thread while the worker gets the agent end.
      threads.emplace_back([script, s = s] { script(*s); });
      return a;
    };
  }
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, giving each test its own directory.
    char tmpl[] = "/tmp/agentrt-worker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Creates the agent key file inside the data directory; a later test relies on that file being
    // there.
    auto key = identity::LoadOrCreateKey(dir);
    ASSERT_TRUE(key);
    env.key = *key;
    env.cfg.DataDir = dir;
    env.cfg.OnEvent = ev.sink();
    env.subprotocol = "quorvin.v1.json";
    // Records the delay and lets the test act through onSleep. The sleep counts as complete unless
    // ctx was cancelled, so cancelling inside onSleep ends the worker at that sleep.
    env.sleep = [this](const Context& ctx, Duration d) {
      delays.push_back(d);
      if (onSleep) onSleep();
      return !ctx.Done();
    };
    // The outbox is opened for the one server name the link uses below.
    auto s = wal::Store::Open(dir + "/wal", {"srv"}, false, Duration());
    ASSERT_TRUE(s);
    outbox = std::move(*s);
    link.cfg.Name = "srv";
    link.cfg.URL = "http://server.test";
    link.deps.Outbox = outbox.get();
    link.deps.DrainInterval = Second * 3600;
  }
  // Closes the outbox before deleting the directory that holds its files.
  void TearDown() override {
    (void)outbox->Close();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  runEnv env;
  events ev;
  std::vector<Duration> delays;
  std::function<void()> onSleep;
  std::unique_ptr<wal::Store> outbox;
  serverLink link;
};

// Reads the greeting and acknowledges whatever comes until the connection ends.
void serveAcks(wire::Conn& c) {
  for (;;) {
    auto f = c.ReadFrame(Context());
    if (!f) return;
    // Only packets are acknowledged, each with its own sequence as the highest; other frames are
    // read and ignored.
    if (f->Packet) {
      protocol::frame::Frame a;
      a.Ack = std::make_shared<protocol::frame::Ack>(protocol::frame::Ack{.HighestSequence = f->Packet->Sequence});
      // A failed write ends the loop, as a closed connection would.
      if (c.WriteFrame(Context(), a)) return;
    }
  }
}

TEST_F(WorkerTest, AStoredCredentialIsResumedWithoutEnrolment) {
  auto [ctx, cancel] = ctxns::WithCancel(Context());
  pipeServer srv;
  // The greeting must be the first frame; cancelling once it arrives makes this single session end
  // the run.
  srv.scripts.push_back([&, c = cancel](wire::Conn& conn) {
    auto h = conn.ReadFrame(Context());
    EXPECT_TRUE(h && h->Hello);
    c();
    serveAcks(conn);
  });
  link.cfg.Dialer = srv.dialer();
  // Resuming must not ask for a token; the test fails if this is called.
  link.cfg.TokenSource = [](const Context&) -> Result<std::string> {
    ADD_FAILURE() << "no token wanted";
    return std::string("x");
  };
  EXPECT_FALSE(runServer(ctx, link, "agent_1", "site_1", "tok", env));
  // Joining the script thread first makes the script's own expectations complete before events are
  // checked.
  srv.threads.clear();
  EXPECT_EQ(ev.kinds(), (std::vector<EventKind>{EventKind::Connected, EventKind::Disconnected}));
  EXPECT_EQ(ev.got[0].AgentID, "agent_1");
}

TEST_F(WorkerTest, NoTokenSourceEndsAtOnceWithoutAnEvent) {
  // The no-token error comes back before any status or event and maps to the no_token status code.
  Error e = runServer(Context(), link, "", "", "", env);
  EXPECT_TRUE(errors::Is(e, ErrNoEnrollmentToken()));
  EXPECT_TRUE(ev.kinds().empty());
  EXPECT_EQ(terminalStatusCode(e), "no_token");
}

TEST_F(WorkerTest, FailedEnrolmentsRetryWithDoublingDelaysAndFreshTokens) {
  int tokens = 0;
  enroll::testing::HTTPServer http([](const enroll::testing::HTTPServer::Request&) {
    return enroll::testing::Answer{503, "down"};
  });
  link.cfg.URL = http.url();
  link.cfg.TokenSource = [&](const Context&) -> Result<std::string> {
    return "token-" + std::to_string(++tokens);
  };
  auto [ctx, cancel] = ctxns::WithCancel(Context());
  // Cancels on the ninth sleep, so exactly nine attempts run, each with its own freshly fetched
  // token.
  onSleep = [&, c = cancel] {
    if (delays.size() == 9) c();
  };
  EXPECT_FALSE(runServer(ctx, link, "", "", "", env));
  std::vector<int64_t> secs;
  for (Duration d : delays) secs.push_back(d.WholeSeconds());
  // Doubling from 5 s reaches 160 s at the sixth delay and is then capped at 300 s.
  EXPECT_EQ(secs, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  EXPECT_EQ(tokens, 9);
  auto reqs = http.requests();
  ASSERT_EQ(reqs.size(), 9u);
  EXPECT_NE(reqs[0].body().find("token-1"), std::string::npos);
  EXPECT_NE(reqs[8].body().find("token-9"), std::string::npos);
  ASSERT_EQ(ev.kinds(), std::vector<EventKind>(9, EventKind::EnrollFailed));
  const Error& first = ev.got[0].Err;
  EXPECT_TRUE(errors::Is(first, ErrEnrollmentFailed()));
  EXPECT_FALSE(errors::Is(first, enroll::ErrRejected()));
  // A 503 is not a rejection, so the error carries ErrEnrollmentFailed and its text ends with that
  // error's text.
  EXPECT_EQ(first.text(), R"(enroll: enroll failed (503 Service Unavailable): "down": agent enrollment failed)");
}

TEST_F(WorkerTest, RevocationDeletesTheCredentialAndEnrolsAgain) {
  auto [ctx, cancel] = ctxns::WithCancel(Context());
  int enrolments = 0;
  link.cfg.TokenSource = [](const Context&) -> Result<std::string> { return std::string("tok"); };
  link.cfg.Enroller = [&](const Context&, const EnrollRequest& req) -> Result<EnrollResponse> {
    EXPECT_EQ(req.Platform, "linux");
    enrolments++;
    return EnrollResponse{.AgentID = "agent_" + std::to_string(enrolments), .SiteID = "site", .AgentToken = "t"};
  };
  pipeServer srv;
  // First session: close with the revoked code right after the greeting.
  srv.scripts.push_back([](wire::Conn& c) {
    (void)c.ReadFrame(Context());
    (void)c.Close(wire::kCloseAgentRevoked, "agent deleted");
  });
  // Second session, after re-enrolment: cancel to end the run.
  srv.scripts.push_back([&, c = cancel](wire::Conn& conn) {
    (void)conn.ReadFrame(Context());
    c();
    serveAcks(conn);
  });
  link.cfg.Dialer = srv.dialer();
  // The old credential is put on disk so the test can see revocation replace it.
  ASSERT_FALSE(identity::SaveCredential(dir, "srv", {"agent_0", "site", "old"}));
  EXPECT_FALSE(runServer(ctx, link, "agent_0", "site", "old", env));
  srv.threads.clear();
  // The first session runs as agent_0; after revocation exactly one enrolment comes before the
  // second session.
  EXPECT_EQ(ev.kinds(), (std::vector<EventKind>{EventKind::Connected, EventKind::Disconnected, EventKind::Enrolled,
                                                EventKind::Connected, EventKind::Disconnected}));
  EXPECT_EQ(ev.got[2].AgentID, "agent_1");
  EXPECT_TRUE(delays.empty()) << "re-enrolment starts at once";
  auto creds = identity::LoadCredentials(dir);
  ASSERT_TRUE(creds);
  // The credential from re-enrolment replaced the revoked one on disk.
  EXPECT_EQ(creds->at("srv").AgentID, "agent_1");
}

TEST_F(WorkerTest, SupersessionEndsTheWorker) {
  pipeServer srv;
  // The session is closed as superseded, and runServer must return with that error although its
  // context is never cancelled.
  srv.scripts.push_back([](wire::Conn& c) {
    (void)c.ReadFrame(Context());
    (void)c.Close(wire::kCloseSuperseded, "superseded");
  });
  link.cfg.Dialer = srv.dialer();
  Error e = runServer(Context(), link, "agent_1", "site", "tok", env);
  srv.threads.clear();
  EXPECT_TRUE(errors::Is(e, ErrAgentSuperseded()));
  EXPECT_EQ(terminalStatusCode(e), "superseded");
}

TEST_F(WorkerTest, ACredentialThatCannotBeStoredEndsTheWorker) {
  link.cfg.TokenSource = [](const Context&) -> Result<std::string> { return std::string("tok"); };
  link.cfg.Enroller = [](const Context&, const EnrollRequest&) -> Result<EnrollResponse> {
    return EnrollResponse{.AgentID = "a", .SiteID = "s", .AgentToken = "t"};
  };
  env.cfg.DataDir = dir + "/agent.key/sub";  // below a file: nothing can be written
  Error e = runServer(Context(), link, "", "", "", env);
  // The store failure ends the worker, and the error text begins with the save-credential prefix.
  EXPECT_TRUE(errors::Is(e, ErrLocalStateNotSaved())) << e.text();
  EXPECT_EQ(e.text().rfind("save credential: ", 0), 0u) << e.text();
  // No event: the server accepted the enrolment, but the worker stops before emitting Enrolled.
  EXPECT_TRUE(ev.kinds().empty());
}

TEST_F(WorkerTest, TokenSourceFailures) {
  // The no-token error ends the worker; any other failure is retried.
  link.cfg.TokenSource = [](const Context&) -> Result<std::string> {
    // The no-token cause survives this wrapping, so errors::Is still finds it and the worker
    // stops.
    return errors::Make("wrapped: " + ErrNoEnrollmentToken().text(), {ErrNoEnrollmentToken()});
  };
  Error e = runServer(Context(), link, "", "", "", env);
  EXPECT_EQ(e.text(), "obtain enrollment token: wrapped: no enrollment token available: agent enrollment failed");
  EXPECT_TRUE(errors::Is(e, ErrNoEnrollmentToken()));

  auto [ctx, cancel] = ctxns::WithCancel(Context());
  link.cfg.TokenSource = [](const Context&) -> Result<std::string> { return errors::New("vault sealed"); };
  // Cancelling on the first sleep leaves exactly one failed attempt to inspect.
  onSleep = [c = cancel] { c(); };
  EXPECT_FALSE(runServer(ctx, link, "", "", "", env));
  ASSERT_EQ(ev.kinds(), std::vector<EventKind>{EventKind::EnrollFailed});
  // Only the token error's text survives, followed by the enrolment-failed text.
  EXPECT_EQ(ev.got[0].Err.text(), "obtain enrollment token: vault sealed: agent enrollment failed");
  EXPECT_TRUE(errors::Is(ev.got[0].Err, ErrEnrollmentFailed()));
}

}  // namespace
}  // namespace quorvin::agent::agentrt
