/*
 * Tests the status writer in four areas: entry transitions under a controllable clock, the
 * last_error codes for known errors, the file's format, mode and removal rules, and the writer
 * task run end to end. Files go in fresh directories under /tmp made by tempDir.
 */
#include "agent/agentrt/status.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/enroll/enroll.h"
#include "agent/internal/netio/netio.h"
#include "agent/internal/session/session.h"
#include "protocol/wire/close.h"

namespace quorvin::agent::agentrt {
namespace {

namespace errors = base::errors;
using base::time::Second;

// "local" has no URL, so its url field is omitted from the JSON. "ext" sits at index 1 of servers.
Config twoServers() {
  Config c;
  c.Servers.push_back({.Name = "local"});
  c.Servers.push_back({.Name = "ext", .URL = "https://monitor.example.com"});
  return c;
}

// mkdtemp fills the X's in place, so the returned string is the path of the created directory.
std::string tempDir() {
  char tmpl[] = "/tmp/agentrt-status-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  return tmpl;
}

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(StatusWriter, NoPathNoWriter) { EXPECT_EQ(newStatusWriter("", nullptr, twoServers()), nullptr); }

TEST(StatusWriter, EntryChanges) {
  int64_t now = 1000;
  // The clock reads the captured now, so each assignment to now below sets the time at which the
  // next set applies.
  statusWriter w("/unused", nullptr, twoServers(), [&] { return base::time::Time::Unix(now); });
  auto entry = [&] { return w.doc().servers[1]; };
  EXPECT_EQ(entry().state, "connecting");
  EXPECT_EQ(entry().since, 1000);

  const Error refused = errors::Typed(netio::Errno{ECONNREFUSED}, "dial: connection refused");
  now = 1010;
  w.set("ext", statusEnrollBegin());
  EXPECT_EQ(entry().state, "enrolling");
  EXPECT_EQ(entry().since, 1010);
  w.set("ext", statusEnrollRetry(Second * 5, refused));
  // 1010 + 5 s = 1015.
  EXPECT_EQ(entry().next_retry_at, 1015);
  EXPECT_EQ(entry().last_error, (statusError{"refused", "dial: connection refused"}));
  now = 1020;
  w.set("ext", statusEnrollBegin());  // a second attempt keeps since
  EXPECT_EQ(entry().since, 1010);
  EXPECT_EQ(entry().last_error->code, "refused");
  w.set("ext", statusEnrolled("agent_1"));
  EXPECT_EQ(entry().state, "connecting");
  EXPECT_EQ(entry().agent_id, "agent_1");
  EXPECT_EQ(entry().next_retry_at, 0);
  EXPECT_FALSE(entry().last_error);
  now = 1030;
  w.set("ext", statusConnected("agent_1"));
  EXPECT_EQ(entry().state, "connected");
  EXPECT_EQ(entry().last_connected_at, 1030);
  now = 1040;
  // Wrapping ErrNoAck makes Classify report ack_timeout.
  const Error noAck = errors::Make("ack timeout for seq=3: no acknowledgement from server", {session::ErrNoAck()});
  w.set("ext", statusWaitingRetry(Second * 2, noAck));
  EXPECT_EQ(entry().state, "waiting_retry");
  // 1040 + 2 s = 1042, while last_connected_at keeps the 1030 of the connection.
  EXPECT_EQ(entry().next_retry_at, 1042);
  EXPECT_EQ(entry().last_error->code, "ack_timeout");
  EXPECT_EQ(entry().last_connected_at, 1030);
  w.set("ext", statusEnrollBegin());
  EXPECT_EQ(entry().agent_id, "");
  w.set("ext", statusResuming("agent_2"));
  EXPECT_EQ(entry().agent_id, "agent_2");
  w.set("ext", statusTerminal(errors::Make("x", {session::ErrAgentSuperseded()})));
  EXPECT_EQ(entry().state, "terminal");
  EXPECT_EQ(entry().last_error->code, "superseded");
  EXPECT_EQ(w.doc().servers[0].state, "connecting");  // the other server untouched
  w.set("nobody", statusTerminal(Error()));            // unknown names change nothing
  // updated_at is still 1040 because the unknown name matched no entry.
  EXPECT_EQ(w.doc().updated_at, 1040);
}

TEST(StatusWriter, Codes) {
  struct Case {
    Error err;
    const char* terminal;
    const char* enroll;
  };
  // Revoked and schema errors give "network" for enrolment because enrollStatusCode does not
  // single them out. A plain error is "stopped" as a final error but "network" during enrolment.
  const Case cases[] = {
      {ErrNoEnrollmentToken(), "no_token", "no_token"},
      {errors::Make("enroll: x", {enroll::ErrRejected()}), "enroll_rejected", "enroll_rejected"},
      {errors::Make("save credential: x", {ErrLocalStateNotSaved()}), "local_state", "local_state"},
      {errors::Make("x", {session::ErrAgentRevoked()}), "revoked", "network"},
      {errors::Make("x", {session::ErrSchemaRejected()}), "schema_mismatch", "network"},
      {errors::Make("dial: x", {session::ErrCredentialRejected()}), "auth", "auth"},
      {errors::New("plain"), "stopped", "network"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalStatusCode(c.err), c.terminal) << c.err.text();
    EXPECT_EQ(enrollStatusCode(c.err), c.enroll) << c.err.text();
  }
}

TEST(StatusWriter, WritesCompactJSONAndFinishKeepsOnlyATerminalFile) {
  const std::string dir = tempDir();
  for (bool terminal : {false, true}) {
    const std::string path = dir + "/sub/dir/status.json";
    // sub/dir does not exist yet, so write must create it. The fixed clock makes since and
    // last_connected_at predictable.
    statusWriter w(path, nullptr, twoServers(), [] { return base::time::Time::Unix(1700000000); });
    w.set("ext", statusConnected("agent_1"));
    if (terminal) w.set("local", statusTerminal(errors::New("quoted \"x\"")));
    ASSERT_FALSE(w.write());
    const std::string text = readFile(path);
    EXPECT_EQ(text.back(), '\n');
    // The only newline is the last byte, so the JSON is one compact line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.rfind("{\"schema\":1,\"pid\":", 0), 0u) << text;
    // ext's entry omits the empty last_error and next_retry_at. pending is 0 because no outbox is
    // given.
    EXPECT_NE(text.find(R"({"name":"ext","url":"https://monitor.example.com","state":"connected",)"
                        R"("agent_id":"agent_1","since":1700000000,"last_connected_at":1700000000,"pending":0})"),
              std::string::npos)
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // 0644 comes from the chmod in write, not from mkstemps.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    w.finish();
    // Only the terminal run keeps the file after finish.
    EXPECT_EQ(std::filesystem::exists(path), terminal);
    if (terminal) {
      // The plain error falls back to "stopped", and the quotes in the detail come out escaped.
      EXPECT_NE(readFile(path).find(R"("last_error":{"code":"stopped","detail":"quoted \"x\""})"), std::string::npos);
    }
    // No .status- temporary may remain in the directory after a write.
    for (const auto& e : std::filesystem::directory_iterator(dir + "/sub/dir"))
      EXPECT_EQ(e.path().filename().string().rfind(".status-", 0), std::string::npos) << "temp file left";
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(dir);
}

TEST(StatusWriter, RunWritesAfterChangesAndFinishesAtTheEnd) {
  const std::string dir = tempDir();
  const std::string path = dir + "/status.json";
  // Uses the wall clock; refresh alone must be enough to trigger a write.
  statusWriter w(path, nullptr, twoServers());
  auto [ctx, cancel] = base::context::WithCancel(base::Context());
  std::jthread t([&, c = ctx] { w.run(c); });
  w.refresh();
  // Polls up to 3000 × 10 ms, that is 30 s, for the first write.
  for (int i = 0; i < 3000 && !std::filesystem::exists(path); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(path));
  // Cancelling ends run's loop. finish then removes the file because no entry is terminal.
  cancel();
  t.join();
  EXPECT_FALSE(std::filesystem::exists(path)) << "a clean stop leaves no file";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorvin::agent::agentrt
