/*
 * Starts real servers on loopback ports against temporary stores and drives them over HTTP, an
 * in-process agent pipe and the Impl record, checking config rules, listen fallback, desktop
 * login, the event stream, the body budget, and that a shutdown or a failed start leaves no
 * descriptor, thread or listener behind. ServerTestPeer hands tests the Impl record so they can
 * publish on the bus, read the hub or add worker jobs. Helpers read /proc to find open descriptors
 * and count threads, and bind raw sockets to hold or probe ports. Each test gets fresh temporary
 * directories from the fixture, whose SetUp switches update checks off through the environment and
 * writes a one-line console page.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/netio/testing.h"
#include "base/log/log.h"
#include "protocol/frame/frame.h"
#include "protocol/telemetry/records.h"
#include "protocol/telemetry/schema.h"
#include "protocol/wire/close.h"
#include "server-core/registry/testing_fixture.h"
#include "server-core/store/secret.h"
#include "server-core/store/testing/tempdb.h"
#include "server/server_internal.h"
#include "server/testing_http.h"

namespace quorvin::server {

struct ServerTestPeer {
  static Server::Impl& impl(Server& s) { return *s.impl_; }
};

namespace {

namespace errors = base::errors;
namespace bus = servercore::eventbus;
using servercore::store::testing::TempDir;
using testing::HasSubstr;

// A loopback port held by a listening socket of the test.
class BusyPort {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads it back with getsockname;
  // listening keeps the port taken until the destructor closes the socket.
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Whether this process holds a descriptor open on path.
bool fileOpen(const std::string& path) {
  // Compares each descriptor's readlink target in /proc/self/fd with path. readlink does not
  // terminate the buffer, so n bounds the string; "." and ".." fail readlink and are passed over.
  // Only an exact match counts, so path must be in the form the kernel reports.
  DIR* d = ::opendir("/proc/self/fd");
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char buf[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == path) found = true;
  }
  ::closedir(d);
  return found;
}

// The agent side of enrolment: an Ed25519 key that signs the request's nonce.
using servercore::registry::AgentKey;

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVIN_UPDATE_BASE_URL", "off", 1);
    // The console's index page; console routes such as /incidents/1 serve it, and the start test
    // looks for "console" in the body.
    std::ofstream(console_.Path("index.html")) << "<!doctype html><title>console</title>";
  }

  Config config() {
    Config c;
    // Port 0 makes the server take any free port; BaseURL then reports the one it got.
    c.Addr = "127.0.0.1:0";
    c.DBPath = dir_.Path("quorvin.db");
    c.WebUIFS = webui::DirFS(console_.path());
    c.AdminUser = "admin";
    c.AdminPass = "first-password-123";
    c.MaxAgents = 50;
    // Desktop mode brings in the loopback-host and numeric-port rules and the one-time login
    // tokens.
    c.Desktop = DesktopConfig{};
    return c;
  }

  static std::string hostport(const Server& s) { return s.BaseURL().substr(std::string("http://").size()); }

  // Logs in through a minted URL and gives the session cookie ("quorvin_session=...").
  static std::string login(Server& s) {
    Result<std::string> url = s.MintLoginURL(LoginTarget{});
    EXPECT_TRUE(url) << url.error().text();
    if (!url) return "";
    // MintLoginURL gives an absolute URL; cutting off BaseURL leaves the path and query to
    // request.
    testhttp::Reply r = testhttp::Do(hostport(s), "GET", url->substr(s.BaseURL().size()));
    EXPECT_EQ(r.status, 302);
    std::string cookie = r.header("Set-Cookie");
    // Keeps only "quorvin_session=value", the part before the first ';'.
    return cookie.substr(0, cookie.find(';'));
  }

  TempDir dir_;
  TempDir console_;
};

// Each case's want is the exact error text; "localhost" is refused in desktop mode although
// "[::1]" passes, and 70000 is refused as not a numeric port. A non-desktop config may listen on
// 0.0.0.0.
TEST_F(ServerTest, ValidateRules) {
  struct Case {
    const char* addr;
    const char* cert;
    const char* key;
    bool desktop;
    const char* want;  // "" = valid
  } cases[] = {
      {"", "", "", true, "server: Addr is required"},
      {"127.0.0.1", "", "", true, "server: invalid Addr \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"127.0.0.1:1", "c.pem", "", true, "server: TLSCert and TLSKey must be set together"},
      {"localhost:1", "", "", true, "server: desktop mode requires a loopback host, got \"localhost\""},
      {"0.0.0.0:1", "", "", true, "server: desktop mode requires a loopback host, got \"0.0.0.0\""},
      {"127.0.0.1:http", "", "", true, "server: desktop mode requires a numeric port, got \"http\""},
      {"127.0.0.1:70000", "", "", true, "server: desktop mode requires a numeric port, got \"70000\""},
      {"[::1]:0", "", "", true, ""},
      {"127.0.0.1:12450", "c.pem", "k.pem", true, ""},
      {"0.0.0.0:80", "", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Config cfg;
    cfg.Addr = c.addr;
    cfg.TLSCert = c.cert;
    cfg.TLSKey = c.key;
    // Non-desktop cases leave Desktop unset, so the desktop rules do not apply to them.
    if (c.desktop) cfg.Desktop = DesktopConfig{};
    Error e = validate(cfg);
    // An empty Error maps to "", matching the valid cases.
    EXPECT_EQ(e ? e.text() : "", c.want);
  }
}

// Retention defaults are filled only when all four fields are zero, so {0, 0, 0, 5} is kept as it
// is; LoginTokenTTL defaults to 120 seconds.
TEST_F(ServerTest, CompleteConfigDefaultsOnlyWhenAllZero) {
  Config c = config();
  completeConfig(c);
  EXPECT_EQ(c.Retention, (servercore::metrics::RetentionConfig{172800, 2592000, 63072000, 0}));
  EXPECT_EQ(c.Desktop->LoginTokenTTL, base::time::Second * 120);
  c.Retention = {0, 0, 0, 5};
  completeConfig(c);
  EXPECT_EQ(c.Retention, (servercore::metrics::RetentionConfig{0, 0, 0, 5}));
}

TEST_F(ServerTest, StartServesLoginAPIConsoleAndEvents) {
  std::atomic<int> hook{0};
  Config cfg = config();
  cfg.Desktop->OnIncidentsChanged = [&] { ++hook; };
  Result<std::unique_ptr<Server>> started = Start(Context(), cfg);
  ASSERT_TRUE(started) << started.error().text();
  Server& s = **started;
  const std::string hp = hostport(s);
  EXPECT_THAT(s.BaseURL(), testing::StartsWith("http://127.0.0.1:"));
  // No console_base_url is stored, so the console base follows the server's own URL.
  EXPECT_EQ(s.ConsoleBaseURL(Context()), s.BaseURL());
  servercore::api::ListenStatus st = s.ListenStatus();
  EXPECT_EQ(st.EffectiveAddr, hp);
  // No listen_addr is stored, so the address comes from the config ("default").
  EXPECT_EQ(st.Source, "default");
  EXPECT_TRUE(st.Desktop);

  testhttp::Reply r = testhttp::Do(hp, "GET", "/api/v1/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  r = testhttp::Do(hp, "GET", "/incidents/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("console"));

  // The one-time login: a session cookie and the landing path; the token is spent.
  const std::string incident = "inc_0123abcd-4567-89ab-cdef-0123456789ab";
  Result<std::string> url = s.MintLoginURL(LoginTarget{LoginTargetKind::Incident, incident});
  ASSERT_TRUE(url);
  std::string target = url->substr(s.BaseURL().size());
  r = testhttp::Do(hp, "GET", target);
  EXPECT_EQ(r.status, 302);
  // An incident target lands on the incidents page with the id as the incident query parameter.
  EXPECT_EQ(r.header("Location"), "/incidents?incident=" + incident);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  std::string setCookie = r.header("Set-Cookie");
  // The session token is 43 characters of the URL-safe base64 alphabet.
  EXPECT_THAT(setCookie, testing::MatchesRegex("quorvin_session=[A-Za-z0-9_-]{43}; Path=/; Expires=.* GMT; HttpOnly; SameSite=Lax"));
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  // The same URL again: the token is spent, so it lands on "/" and sets no cookie.
  r = testhttp::Do(hp, "GET", target);
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_EQ(r.header("Set-Cookie"), "");

  r = testhttp::Do(hp, "GET", "/api/v1/events");
  EXPECT_EQ(r.status, 401);
  r = testhttp::Do(hp, "GET", "/api/v1/auth/me", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200) << r.body;

  // The event stream: headers, the first issues snapshot, a bridged event.
  testhttp::Conn stream(hp);
  ASSERT_TRUE(stream.send("GET", "/api/v1/events", {{"Cookie", cookie}}, "", false));
  testhttp::Reply head;
  ASSERT_TRUE(stream.readHead(head));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.header("Connection"), "keep-alive");
  // One SSE event ends with a blank line, so this reads exactly the first event.
  ASSERT_TRUE(stream.readUntil("\n\n"));
  EXPECT_EQ(stream.body(), "event: issues\ndata: {\"issues\":[],\"unread_count\":0}\n\n");

  // incident.opened reaches the stream, then the desktop hook.
  ServerTestPeer::impl(s).bus.Publish(bus::kTopicIncidentOpened, bus::IncidentEvent{incident, "site_default"});
  ASSERT_TRUE(stream.readUntil("incident.changed"));
  EXPECT_THAT(stream.body(), HasSubstr("event: incident.changed\ndata: {\"incident_id\":\"" + incident +
                                       "\",\"site_id\":\"site_default\"}\n\n"));
  // Polls up to 30 s (3000 × 10 ms) instead of sleeping a fixed time; exactly one hook call is
  // expected.
  for (int i = 0; i < 3000 && hook == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hook, 1);

  // A scripted agent: enrolled directly, connected over the in-process pipe, one packet acked.
  Result<std::string> enrollToken = s.MintEnrollmentToken(Context(), "desktop built-in agent");
  ASSERT_TRUE(enrollToken);
  AgentKey key;
  protocol::enroll::EnrollRequest req;
  req.SchemaVersion = protocol::telemetry::kSchemaVersion;
  req.EnrollmentToken = *enrollToken;
  req.PublicKey.data = key.Public();
  req.Nonce = "nonce-1";
  // The key signs the nonce, proving the enrolling agent holds the private key for the public key
  // it sends.
  req.Signature.data = key.Sign(req.Nonce);
  req.Hostname = "pc-1";
  req.Platform = "linux";
  req.AgentVersion = "1.0.0";
  Result<protocol::enroll::EnrollResponse> enrolled = s.EnrollAgent(Context(), req);
  ASSERT_TRUE(enrolled) << enrolled.error().text();
  EXPECT_EQ(enrolled->SiteID, "site_default");
  Result<std::shared_ptr<protocol::wire::Conn>> conn = s.DialAgent(Context(), enrolled->AgentToken);
  ASSERT_TRUE(conn) << conn.error().text();
  auto hello = std::make_shared<protocol::frame::Hello>();
  hello->SchemaVersion = protocol::telemetry::kSchemaVersion;
  hello->Hostname = "pc-1";
  hello->Platform = "linux";
  hello->AgentVersion = "1.0.0";
  hello->ReportedConfigVersion = -1;
  ASSERT_FALSE((*conn)->WriteFrame(Context(), protocol::frame::Frame{.Hello = hello}));
  auto packet = std::make_shared<protocol::telemetry::Packet>();
  packet->SchemaVersion = protocol::telemetry::kSchemaVersion;
  packet->Sequence = 1;
  packet->SentAt = base::time::Now();
  packet->ReportedConfigVersion = -1;
  ASSERT_FALSE((*conn)->WriteFrame(Context(), protocol::frame::Frame{.Packet = packet}));
  bool acked = false;
  {
    // Caps the wait for the ack at 10 s; a timed-out ReadFrame fails the assertion instead of
    // hanging.
    auto [rctx, cancel] = base::context::WithTimeout(Context(), base::time::Second * 10);
    while (!acked) {
      Result<protocol::frame::Frame> f = (*conn)->ReadFrame(rctx);
      ASSERT_TRUE(f) << f.error().text();
      // Frames other than the ack for sequence 1 are read and passed over.
      acked = f->Ack && f->Ack->HighestSequence == 1;
    }
  }
  EXPECT_EQ(ServerTestPeer::impl(s).hub->ConnectedIDs(), std::vector<std::string>{enrolled->AgentID});

  // Two Shutdowns at once: one does the work, the other waits; the session ends with 1001, the
  // stream ends, the store closes.
  Error e1, e2;
  // Two Shutdowns at once: both must return no error, whichever thread does the work.
  std::thread t([&] { e1 = s.Shutdown(Context()); });
  e2 = s.Shutdown(Context());
  t.join();
  EXPECT_FALSE(e1) << e1.text();
  EXPECT_FALSE(e2) << e2.text();
  EXPECT_TRUE(stream.readToEnd());
  {
    auto [rctx, cancel] = base::context::WithTimeout(Context(), base::time::Second * 10);
    Result<protocol::frame::Frame> f = (*conn)->ReadFrame(rctx);
    while (f) f = (*conn)->ReadFrame(rctx);
    const protocol::wire::CloseError* ce = errors::As<protocol::wire::CloseError>(f.error());
    ASSERT_NE(ce, nullptr) << f.error().text();
    EXPECT_EQ(ce->Code, 1001);
    EXPECT_EQ(ce->Reason, "server shutting down");
  }
  // The store is closed: no descriptor of this process points at it.
  EXPECT_FALSE(fileOpen(cfg.DBPath));
  {
    // Reopens the store to check the packet and the enrolment audit entry were written before the
    // shutdown.
    Result<std::unique_ptr<servercore::store::DB>> db = servercore::store::Open(cfg.DBPath);
    ASSERT_TRUE(db);
    EXPECT_EQ(servercore::store::testing::QueryInt(**db, Context(),
                                                   "SELECT COUNT(*) FROM agent_packets WHERE agent_id=? AND sequence=1",
                                                   {enrolled->AgentID}),
              1);
    EXPECT_EQ(servercore::store::testing::QueryInt(**db, Context(),
                                                   "SELECT COUNT(*) FROM audit_log WHERE action='agent.enroll' AND actor=?",
                                                   {enrolled->AgentID}),
              1);
    ASSERT_FALSE((*db)->Close());
  }
  // A third Shutdown, after the work is done, still returns no error.
  EXPECT_FALSE(s.Shutdown(Context()));
  Result<ServeFailure> err = s.Err()->Receive(Context());
  EXPECT_FALSE(err) << "closed without an error";
}

TEST_F(ServerTest, StoredListenAddrBusyFallsBack) {
  BusyPort busy;
  {
    Result<std::unique_ptr<servercore::store::DB>> db = servercore::store::Open(dir_.Path("quorvin.db"));
    ASSERT_TRUE(db);
    servercore::settings::Service set(db->get());
    ASSERT_FALSE(set.Set(Context(), "listen_addr", busy.addr()));
    // A loopback console_base_url, which the start replaces with the server's own URL.
    ASSERT_FALSE(set.Set(Context(), "console_base_url", "http://localhost:3000/"));
    ASSERT_FALSE((*db)->Close());
  }
  Result<std::unique_ptr<Server>> s = Start(Context(), config());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->ListenFallbackFrom(), busy.addr());
  servercore::api::ListenStatus st = (*s)->ListenStatus();
  EXPECT_EQ(st.Source, "default");
  EXPECT_EQ(st.FallbackFrom, busy.addr());
  EXPECT_NE(st.EffectiveAddr, busy.addr());
  // A loopback console_base_url follows the server.
  EXPECT_EQ((*s)->ConsoleBaseURL(Context()), (*s)->BaseURL());
  EXPECT_FALSE((*s)->Shutdown(Context()));
}

// A console_base_url on another host is the operator's; only empty or loopback values follow.
TEST_F(ServerTest, NonLoopbackConsoleBaseURLStays) {
  {
    Result<std::unique_ptr<servercore::store::DB>> db = servercore::store::Open(dir_.Path("quorvin.db"));
    ASSERT_TRUE(db);
    servercore::settings::Service set(db->get());
    ASSERT_FALSE(set.Set(Context(), "console_base_url", "https://monitor.example.com/ "));
    ASSERT_FALSE((*db)->Close());
  }
  Result<std::unique_ptr<Server>> s = Start(Context(), config());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->ConsoleBaseURL(Context()), "https://monitor.example.com");
  EXPECT_FALSE((*s)->Shutdown(Context()));
}

TEST_F(ServerTest, BothAddressesBusyIsListenFailedAndClosesTheStore) {
  // One port for the stored listen_addr and one for cfg.Addr, so the fallback has nowhere to go
  // either.
  BusyPort stored, configured;
  {
    Result<std::unique_ptr<servercore::store::DB>> db = servercore::store::Open(dir_.Path("quorvin.db"));
    ASSERT_TRUE(db);
    servercore::settings::Service set(db->get());
    ASSERT_FALSE(set.Set(Context(), "listen_addr", stored.addr()));
    ASSERT_FALSE((*db)->Close());
  }
  Config cfg = config();
  cfg.Addr = configured.addr();
  Result<std::unique_ptr<Server>> s = Start(Context(), cfg);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrListenFailed())) << s.error().text();
  // The error names the configured address, the last one tried.
  EXPECT_THAT(s.error().text(), HasSubstr("server: listen failed: listen " + configured.addr() + ": "));
  // A failed listen still closes the store opened before it.
  EXPECT_FALSE(fileOpen(cfg.DBPath));
}

// The threads of this process, counted from /proc.
int threadCount() {
  int n = 0;
  // Each entry of /proc/self/task other than "." and ".." is one thread.
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Whether a loopback listener can be bound at addr ("127.0.0.1:port") again.
bool bindable(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is the text after the last ':'.
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Each step of the start that can fail answers its own error, and leaves nothing behind: no
// descriptor on the store, no thread, no listener.
TEST_F(ServerTest, EachFailedStartStepAnswersItsErrorAndLeavesNothingRunning) {
  // A statement of the store that fails once the schema is there (the start's own writes).
  auto refuse = [](std::vector<std::string> triggers) {
    // Opens the store once, which creates the schema, then installs triggers so the start's own
    // later inserts abort with their RAISE message.
    return [triggers](const std::string& db_path) {
      Result<std::unique_ptr<servercore::store::DB>> db = servercore::store::Open(db_path);
      ASSERT_TRUE(db) << db.error().text();
      for (const std::string& t : triggers) ASSERT_TRUE(servercore::store::testing::ExecOk(**db, Context(), t));
      ASSERT_FALSE((*db)->Close());
    };
  };
  struct Case {
    std::string step;
    std::function<void(const std::string& db_path)> prepare;
  };
  std::vector<Case> cases = {
      {"open db", [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); }},
      {"load secret key",
       [](const std::string& p) {
         // A key file beside the store that cannot be read as a key.
         std::ofstream(servercore::store::SecretBox::KeyPathBeside(p)) << "not a key";
       }},
      {"ensure default site", refuse({"CREATE TRIGGER no_site BEFORE INSERT ON sites "
                                      "BEGIN SELECT RAISE(ABORT, 'sites are read-only'); END"})},
      {"bootstrap admin", refuse({"CREATE TRIGGER no_user BEFORE INSERT ON users "
                                  "BEGIN SELECT RAISE(ABORT, 'users are read-only'); END"})},
      {"persist console_base_url",
       refuse({"CREATE TRIGGER no_base_url_insert BEFORE INSERT ON app_settings WHEN NEW.key = 'console_base_url' "
               "BEGIN SELECT RAISE(ABORT, 'console_base_url is read-only'); END",
               "CREATE TRIGGER no_base_url_update BEFORE UPDATE ON app_settings WHEN NEW.key = 'console_base_url' "
               "BEGIN SELECT RAISE(ABORT, 'console_base_url is read-only'); END"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // A fresh directory per case, so one case's triggers or files do not reach the next.
    TempDir dir;
    Config cfg = config();
    cfg.DBPath = dir.Path("quorvin.db");
    // A free port the start binds, out of the way of the ports other tests' connections draw.
    const std::string addr = "127.0.0.1:" + std::to_string(agent::netio::testing::UnusedPort());
    cfg.Addr = addr;
    c.prepare(cfg.DBPath);
    // A failed ASSERT inside prepare only returns from the lambda; this stops the test instead of
    // starting against a half-made store.
    if (HasFatalFailure()) return;
    // Taken before Start, so any thread the failed start leaves running shows up as a difference.
    const int threads = threadCount();

    Result<std::unique_ptr<Server>> s = Start(Context(), cfg);
    ASSERT_FALSE(s) << "started";
    // The error starts with the step's name, so each case checks that its own step failed.
    EXPECT_THAT(s.error().text(), testing::StartsWith(c.step + ": "));
    EXPECT_FALSE(errors::Is(s.error(), ErrListenFailed()));
    EXPECT_FALSE(fileOpen(cfg.DBPath));
    // SQLite's write-ahead log file must be closed too.
    EXPECT_FALSE(fileOpen(cfg.DBPath + "-wal"));
    // Joined threads leave /proc/self/task as they end; wait for that, not for a time.
    for (int i = 0; i < 3000 && threadCount() > threads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadCount(), threads);
    // The failed start must not keep the port listening.
    EXPECT_TRUE(bindable(addr)) << addr;
  }
}

TEST_F(ServerTest, AdminPasswordAppliesOnlyToAnEmptyUserTable) {
  Config cfg = config();
  {
    Result<std::unique_ptr<Server>> s = Start(Context(), cfg);
    ASSERT_TRUE(s) << s.error().text();
    // The first start creates the admin user with the first password.
    EXPECT_FALSE((*s)->Shutdown(Context()));
  }
  cfg.AdminPass = "second-password-456";
  Result<std::unique_ptr<Server>> s = Start(Context(), cfg);
  ASSERT_TRUE(s) << s.error().text();
  std::string hp = hostport(**s);
  auto loginWith = [&](const std::string& pass) {
    return testhttp::Do(hp, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                        "{\"username\":\"admin\",\"password\":\"" + pass + "\"}")
        .status;
  };
  // The user table is no longer empty, so the second password is never applied and the first one
  // still logs in.
  EXPECT_EQ(loginWith("first-password-123"), 200);
  EXPECT_EQ(loginWith("second-password-456"), 401);
  EXPECT_FALSE((*s)->Shutdown(Context()));
}

// The listener counts a request as logged in for the body budget when its cookie names a session
// the server holds: from the moment a login makes it, and a session from before a restart from
// its first request on; a logged-out one counts as without a login at once. Shown while bodies
// without a login hold all the room their large ones may take: a large write of a known session
// is read at once, one of a logged-out session waits for room until the server gives up (503).
TEST_F(ServerTest, ASessionCountsAsLoggedInForTheBodyBudgetFromItsMaking) {
  Config cfg = config();
  std::string before_restart;
  {
    Result<std::unique_ptr<Server>> s = Start(Context(), cfg);
    ASSERT_TRUE(s) << s.error().text();
    // A session made by the first server and kept in the store across the restart.
    before_restart = login(**s);
    EXPECT_FALSE((*s)->Shutdown(Context()));
  }
  Result<std::unique_ptr<Server>> started = Start(Context(), cfg);
  ASSERT_TRUE(started) << started.error().text();
  Server& s = **started;
  const std::string hp = hostport(s);
  auto passwordLogin = [&] {
    testhttp::Reply r = testhttp::Do(hp, "POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                                     R"({"username":"admin","password":"first-password-123"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.header("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  };
  const std::string fresh = passwordLogin();
  // A second session, logged out right away, so its cookie names no session the server holds.
  const std::string logged_out = passwordLogin();
  ASSERT_EQ(testhttp::Do(hp, "POST", "/api/v1/auth/logout", {{"Cookie", logged_out}}).status, 200);

  // Enrolment bodies of 1 MiB without a login, 24 of them: all that large bodies without a login
  // may hold. Each is given its room when the server answers its "Expect: 100-continue"; from
  // then on 500 bytes each half second keep them ahead of the least pace until the test ends.
  std::vector<std::unique_ptr<testhttp::Conn>> holders;
  for (int i = 0; i < 24; ++i) {
    holders.push_back(std::make_unique<testhttp::Conn>(hp));
    ASSERT_TRUE(holders.back()->sendRaw(
        "POST /api/v1/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n"
        "Expect: 100-continue\r\n\r\n"));
    testhttp::Reply interim;
    // Each holder takes its share of room only once the server answers 100 Continue, so all 24 are
    // in place before the writes below.
    ASSERT_TRUE(holders.back()->readHead(interim, 60'000)) << i;
    ASSERT_EQ(interim.status, 100) << i;
  }
  std::atomic<bool> done{false};
  // Sends 500 bytes to every holder each 500 ms until done, keeping the held bodies alive and
  // their room taken.
  std::thread trickle([&] {
    while (!done.load()) {
      for (auto& h : holders) h->sendRaw(std::string(500, 'b'));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });

  // About 100 KiB of body: 100u << 10 is 102400 bytes of 'x' inside the JSON.
  const std::string write = "{\"targets\":\"" + std::string(100u << 10, 'x') + "\"}";
  auto put = [&](const std::string& cookie) {
    testhttp::Conn c(hp);
    testhttp::Reply r;
    if (!c.send("PUT", "/api/v1/sites/site_default/targets", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                write) ||
        !c.readReply(r, 60'000))
      r.status = -1;
    return r;
  };
  // Neither session may be turned away as busy (503) or as not logged in (401).
  for (const auto& [name, cookie] : {std::pair{"a fresh login's first write", fresh},
                                     std::pair{"the first write of a session from before the restart", before_restart}}) {
    testhttp::Reply r = put(cookie);
    EXPECT_NE(r.status, 503) << name << ": " << r.body;
    EXPECT_NE(r.status, 401) << name << ": " << r.body;
    EXPECT_GT(r.status, 0) << name;
  }
  // The logged-out cookie counts as no login, and the room for bodies without a login is full, so
  // it is turned away busy.
  testhttp::Reply r = put(logged_out);
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr("server busy"));

  // The trickle thread is stopped and joined before the holders are destroyed, so it never writes
  // to a closed Conn.
  done.store(true);
  trickle.join();
  holders.clear();
  EXPECT_FALSE(s.Shutdown(Context()));
}

// The store outlives every user: a job still running at the shutdown deadline keeps it open.
TEST_F(ServerTest, ShutdownLeavesTheStoreOpenWhileAJobRuns) {
  Config cfg = config();
  Result<std::unique_ptr<Server>> started = Start(Context(), cfg);
  ASSERT_TRUE(started) << started.error().text();
  Server& s = **started;
  std::atomic<bool> inside{false}, release{false};
  // The shutdown's deadline passes once the shutdown has come to the jobs (their scope ends), so
  // that a loaded machine's slow stop of the HTTP server cannot take it first.
  auto [ctx, deadline] = base::context::WithTimeout(Context(), base::time::Second * 60);
  // Runs at once and then hourly; it stays inside until release, so it outlives Shutdown's
  // deadline.
  ServerTestPeer::impl(s).workers.nowThenEvery(base::time::Hour, [&, deadline = deadline](const Context& job) {
    inside = true;
    bool passed = false;
    while (!release) {
      if (!passed && job.Done()) {
        deadline();
        passed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Waits up to 30 s for the job to be running before shutting down.
  for (int i = 0; i < 3000 && !inside; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Error e = s.Shutdown(ctx);
  EXPECT_EQ(e.text(), "server: workers did not stop within the shutdown deadline; DB left open to avoid use-after-close");
  // The store is left open while the job can still use it.
  EXPECT_TRUE(fileOpen(cfg.DBPath));
  release = true;
  // With the job released, destroying the server ends the job and closes the store.
  started->reset();  // the rest ends with the server
  EXPECT_FALSE(fileOpen(cfg.DBPath));
}

// The one-time token never reaches the log, and a login from another peer address keeps it.
TEST_F(ServerTest, DesktopLoginChecksTheHostAndKeepsTheTokenOutOfTheLog) {
  std::string logPath = dir_.Path("test.log");
  ASSERT_FALSE(base::log::Open(logPath));
  Result<std::unique_ptr<Server>> s = Start(Context(), config());
  ASSERT_TRUE(s) << s.error().text();
  Result<std::string> url = (*s)->MintLoginURL(LoginTarget{});
  ASSERT_TRUE(url);
  // Everything after "token=" is the one-time token.
  std::string token = url->substr(url->find("token=") + 6);
  std::string hp = hostport(**s);
  // A page whose name was rebound to 127.0.0.1 is refused before the token is looked at.
  testhttp::Reply r = testhttp::Do(hp, "GET", "/desktop/login?token=" + token, {{"Host", "evil.example:" + hp.substr(hp.find(':') + 1)}});
  EXPECT_EQ(r.status, 403);
  // POST is accepted too; LoginTarget{} lands on "/".
  r = testhttp::Do(hp, "POST", "/desktop/login?token=" + token);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/");
  EXPECT_NE(r.header("Set-Cookie"), "");
  // The token is spent now, so even with an extra parameter no cookie is set.
  r = testhttp::Do(hp, "GET", "/desktop/login?token=" + token + "&x=1");
  EXPECT_EQ(r.header("Set-Cookie"), "");
  EXPECT_FALSE((*s)->Shutdown(Context()));
  base::log::Close();
  std::ifstream f(logPath);
  std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr("listening on"));
  // The token's text appears nowhere in the log file.
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(ServerTest, ApplyListenAddrCallsTheDesktopLater) {
  std::mutex mu;
  std::vector<std::string> got;
  Config cfg = config();
  cfg.Desktop->OnListenAddrChanged = [&](const std::string& a) {
    std::lock_guard l(mu);
    got.push_back(a);
  };
  Result<std::unique_ptr<Server>> s = Start(Context(), cfg);
  ASSERT_TRUE(s) << s.error().text();
  servercore::api::Deps d = ServerTestPeer::impl(**s).apiDeps();
  ASSERT_TRUE(d.ApplyListenAddr);
  auto t0 = std::chrono::steady_clock::now();
  // Returns with no error before the desktop callback runs.
  EXPECT_FALSE(d.ApplyListenAddr(Context(), "127.0.0.1:23456"));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(got.empty()) << "returns before the desktop is called";
  }
  // Polls up to 5 s (500 × 10 ms) for the delayed callback.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(mu);
      if (!got.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The callback came at least 500 ms after the call.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.1:23456"}));
  }
  // A pending call is dropped by Shutdown, which waits for its timer.
  EXPECT_FALSE(d.ApplyListenAddr(Context(), "127.0.0.1:34567"));
  EXPECT_FALSE((*s)->Shutdown(Context()));
  std::lock_guard l(mu);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(ServerTest, UpdateChecksOffAndNoticeSwitch) {
  Result<std::unique_ptr<Server>> s = Start(Context(), config());
  ASSERT_TRUE(s) << s.error().text();
  Result<servercore::updatecheck::Status> st = (*s)->CheckUpdatesNow(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "updatecheck: disabled");
  EXPECT_FALSE((*s)->UpdateNoticesDisabled(Context()));
  // The switch is stored and read back as on.
  ASSERT_FALSE((*s)->SetUpdateNoticesDisabled(Context(), true));
  EXPECT_TRUE((*s)->UpdateNoticesDisabled(Context()));
  Result<int64_t> open = (*s)->OpenIncidentCount(Context());
  ASSERT_TRUE(open);
  // A fresh store has no open incidents.
  EXPECT_EQ(*open, 0);
  Result<std::string> tok = (*s)->MintEnrollmentToken(Context(), "desktop built-in agent");
  ASSERT_TRUE(tok);
  // The enrolment token is 43 characters long, the same length as the session token.
  EXPECT_EQ(tok->size(), 43u);
  EXPECT_FALSE((*s)->Shutdown(Context()));
}

}  // namespace
}  // namespace quorvin::server
