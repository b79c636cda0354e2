/*
 * Tests the e-mail path. Pure checks cover subject encoding and message layout. SMTP exchanges run
 * against a Python aiosmtpd server that a child process starts for each test; it writes one JSON
 * line per event to a log, which the tests read back as Seen records. MailTest skips when python3,
 * aiosmtpd or openssl is missing; otherwise it makes a self-signed certificate in a fresh
 * temporary directory and points opts_.ca_file at it. Two hand-written socket servers show that
 * deadlines and cancellation end a send both before any greeting and after the message has been
 * delivered.
 */
#include "server-core/notification/email.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/text/text.h"
#include "server-core/notifytext/sample.h"
#include "server-core/notifytext/titles.h"

namespace quorvin::servercore::notification {

using notifytext::LinkLine;
using notifytext::Payload;
using notifytext::RenderTitle;
using notifytext::SamplePayload;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Fixed tool paths; SetUp skips every MailTest when either is not executable.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenSSL = "/usr/bin/openssl";

// One line of the test server's log.
struct Seen {
  std::string event;  // message or auth
  std::string mail_from;
  std::vector<std::string> mail_options;
  std::vector<std::string> rcpt_tos;
  std::string content;
  bool tls = false;
  bool authenticated = false;
  std::string login;
  std::string mechanism;
  bool ok = false;
  // Maps JSON keys to members for base::json::Unmarshal in SmtpServer::seen; each key matches the
  // member's name.
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("event", &Seen::event), Field("mail_from", &Seen::mail_from),
                              Field("mail_options", &Seen::mail_options),
                              Field("rcpt_tos", &Seen::rcpt_tos), Field("content", &Seen::content),
                              Field("tls", &Seen::tls), Field("authenticated", &Seen::authenticated),
                              Field("login", &Seen::login), Field("mechanism", &Seen::mechanism),
                              Field("ok", &Seen::ok));
  }
};

// Owns one unique temporary directory for the life of a test, and removes it and everything in it
// on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorvin-mail-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of tmpl rather than a
    // literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A self-signed certificate for localhost and 127.0.0.1, made by the openssl tool.
bool MakeCertificate(const fs::path& dir) {
  const std::string cmd = fmt::format(
      "{} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {} -out {} >/dev/null 2>&1",
      kOpenSSL, (dir / "key.pem").string(), (dir / "cert.pem").string());
  // Success means the openssl command exited 0. -nodes leaves the key unencrypted, so the Python
  // server loads it without a passphrase.
  return std::system(cmd.c_str()) == 0;
}

// The aiosmtpd server of testdata/smtp_server.py, stopped by the destructor.
class SmtpServer {
 public:
  // The static counter gives each server in a test its own log file in the shared directory, for
  // example log-0 and log-1.
  SmtpServer(const fs::path& dir, std::vector<std::string> args) : log_(dir / fmt::format("log-{}", counter_++)) {
    int out[2];
    // If the pipe fails, pid_ stays -1 and port_ stays 0: up() is false and the destructor signals
    // nothing.
    if (::pipe(out) != 0) return;
    // The interpreter, the script and its --log option go before the caller's flags, so argv[0] is
    // the interpreter path.
    args.insert(args.begin(), {kPython, QUORVIN_TESTDATA "/smtp_server.py", "--log", log_.string()});
    pid_ = ::fork();
    // The child points its stdout at the pipe and closes both original ends. _exit(127) runs only
    // if execv fails, and it skips the parent's destructors and exit handlers.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The server prints its port once it listens; give it a generous while to start.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Reads until a newline arrives, a read returns end-of-file or an error, or 20 s pass with
    // nothing to read.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // "PORT 40123\n" gives port_ 40123, since atoi stops at the newline; any other first line
    // leaves port_ at 0 and up() false.
    if (line.starts_with("PORT ")) port_ = std::atoi(line.c_str() + 5);
  }
  // SIGTERM followed by waitpid reaps the child, so each test leaves no server process behind.
  ~SmtpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string port() const { return std::to_string(port_); }
  bool up() const { return port_ > 0; }

  // Rereads the whole log on every call; lines that Unmarshal rejects are dropped.
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      Seen s;
      if (!base::json::Unmarshal(line, s)) out.push_back(s);
    }
    return out;
  }
  std::vector<Seen> messages() const {
    std::vector<Seen> out;
    for (Seen& s : seen())
      if (s.event == "message") out.push_back(s);
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPython, X_OK) != 0 || ::access(kOpenSSL, X_OK) != 0 ||
        std::system(fmt::format("{} -c 'import aiosmtpd' 2>/dev/null", kPython).c_str()) != 0)
      GTEST_SKIP() << "python3-aiosmtpd and openssl are installed by scripts/setup.sh";
    // The certificate is made only after the skip checks, and a failure to make it aborts the
    // test.
    ASSERT_TRUE(MakeCertificate(dir_.path()));
    opts_.ca_file = (dir_.path() / "cert.pem").string();
  }
  std::vector<std::string> Tls() const {
    return {"--tls", (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string()};
  }
  // Returns a copy of a with b appended; Tls() flags come first at each call site.
  static std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  TempDir dir_;
  SmtpOptions opts_;
};

// Undoes the encoding of one subject: encoded words back to bytes, blanks between words dropped.
std::string DecodeSubject(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    if (!s.starts_with("=?utf-8?q?")) return "<bad word start>";
    // The search starts at 10, past the opening, so content that begins with "=3D" is not taken
    // for the closing "?=".
    size_t end = s.find("?=", 10);
    std::string_view word = s.substr(0, end + 2);
    EXPECT_LE(word.size(), 75u) << word;
    for (size_t i = 10; i < end; ++i) {
      if (s[i] == '_') {
        out += ' ';
      } else if (s[i] == '=') {
        // The two hex digits after '=' give one byte, for example "=3D" gives '='; i then skips
        // past them.
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    s.remove_prefix(end + 2);
    if (!s.empty()) {
      EXPECT_EQ(s[0], ' ');
      s.remove_prefix(1);
    }
  }
  return out;
}

TEST(EmailSubject, PlainAsciiStaysAndEverythingElseBecomesEncodedWords) {
  EXPECT_EQ(encodeSubject("[Quorvin] Incident on site\tA"), "[Quorvin] Incident on site\tA");
  EXPECT_EQ(encodeSubject("[Quorvin] 测试"), "=?utf-8?q?[Quorvin]_=E6=B5=8B=E8=AF=95?=");
  // Each of '=', '?', '_' and the LF is hex-escaped, and the whole subject fits in one word.
  EXPECT_EQ(encodeSubject("a=b?c_d\n"), "=?utf-8?q?a=3Db=3Fc=5Fd=0A?=");

  // Long subjects split into several words of at most 75 characters, never inside a character.
  const std::string longSubject = "[Quorvin] 站点 office 的网关与互联网探测均失败，疑似运营商线路故障，请检查光猫与路由器";
  const std::string encoded = encodeSubject(longSubject);
  // Two or more blanks mean at least three encoded words.
  EXPECT_GT(std::count(encoded.begin(), encoded.end(), ' '), 1);
  EXPECT_EQ(DecodeSubject(encoded), longSubject);
  // Each word decoded on its own must be valid UTF-8, which shows that no character is split
  // across a word boundary.
  for (std::string_view word : base::text::Split(encoded, " ")) {
    std::string bytes = DecodeSubject(word);
    EXPECT_TRUE(base::text::ValidUTF8(bytes)) << word;
  }
}

TEST(EmailMessage, LayoutWithAndWithoutLink) {
  // An empty URL and a fixed clock, so the message has no link line.
  Payload p = SamplePayload("", [] { return base::time::Time::Unix(1700000000, 0); });
  std::string msg = emailMessage("a@x.test", "b@y.test", "en", p);
  EXPECT_THAT(msg, ::testing::StartsWith("From: a@x.test\r\nTo: b@y.test\r\nSubject: [Quorvin] "));
  EXPECT_THAT(msg, HasSubstr("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"));
  // No URL: the footer follows the detail lines after one blank line, and nothing links.
  EXPECT_THAT(msg, HasSubstr("\r\n- "));
  EXPECT_THAT(msg, HasSubstr("\r\n\r\nSite: site_sample\r\nSeverity: critical\r\nTime: "));
  // The first five characters of an English link line must be absent, whatever the URL.
  EXPECT_THAT(msg, Not(HasSubstr(LinkLine("en", "x").substr(0, 5))));
  EXPECT_THAT(msg, ::testing::EndsWith("\r\n"));

  p = SamplePayload("http://console.test");
  msg = emailMessage("a@x.test", "b@y.test", "zh", p);
  // In Chinese with a URL, the link line stands between two blank lines and is followed by the
  // Chinese footer.
  EXPECT_THAT(msg, HasSubstr("\r\n\r\n" + LinkLine("zh", p.URL) + "\r\n\r\n站点：site_sample\r\n级别："));
  EXPECT_THAT(msg, HasSubstr("Subject: =?utf-8?q?"));
}

TEST_F(MailTest, DeliversOverStartTlsWithAuthAndKeepsDotLines) {
  // A STARTTLS server that accepts only the login mailer with password s3cret.
  SmtpServer srv(dir_.path(), Plus(Tls(), {"--auth", "mailer:s3cret"}));
  ASSERT_TRUE(srv.up());
  const struct {
    std::string lang;
    std::string subject;  // as it must stand in the message
  } cases[] = {
      {"en", "Subject: [Quorvin] " + RenderTitle("en", SamplePayload("")) + "\r\n"},
      {"zh", "Subject: " + encodeSubject("[Quorvin] " + RenderTitle("zh", SamplePayload(""))) + "\r\n"},
  };
  for (const auto& c : cases) {
    Config cfg{{"host", "localhost"}, {"port", srv.port()},
                                           {"from", "quorvin@x.test"}, {"to", "ops@y.test"},
                                           {"username", "mailer"}, {"password", "s3cret"},
                                           {"lang", c.lang}};
    EXPECT_TRUE(deliverEmail(base::Context(), cfg, SamplePayload(""), opts_).ok()) << c.lang;
  }
  // A message of its own whose lines start with dots and end with a bare LF.
  SmtpMail raw{.host = "127.0.0.1", .port = srv.port(), .from = "quorvin@x.test", .to = "ops@y.test",
               .username = "mailer", .password = "s3cret",
               .message = "Subject: dots\r\n\r\nbefore\r\n.\r\n..two\n.\nafter\n"};
  // SendMail is used directly, with the IP address as host; the certificate also names 127.0.0.1.
  ASSERT_TRUE(SendMail(base::Context(), raw, opts_).ok());

  std::vector<Seen> got = srv.messages();
  // Three messages: the English and Chinese deliveries, then the raw one.
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].tls) << i;
    EXPECT_TRUE(got[i].authenticated) << i;
    EXPECT_EQ(got[i].login, "mailer");
    EXPECT_EQ(got[i].mail_from, "quorvin@x.test");
    EXPECT_EQ(got[i].rcpt_tos, std::vector<std::string>{"ops@y.test"});
  }
  EXPECT_THAT(got[0].content, HasSubstr(cases[0].subject));
  EXPECT_THAT(got[1].content, HasSubstr(cases[1].subject));
  EXPECT_THAT(got[1].content, HasSubstr("Subject: =?utf-8?q?"));
  // The server sees the dot lines unchanged and every bare LF turned into CRLF.
  EXPECT_THAT(got[2].content, ::testing::EndsWith("\r\n\r\nbefore\r\n.\r\n..two\r\n.\r\nafter\r\n"));
}

TEST_F(MailTest, RefusesBeforeCredentialsOrMessageLeave) {
  // A careless server that takes AUTH without TLS, on a loopback address that is not named as
  // loopback; and a server that offers no AUTH at all.
  SmtpServer careless(dir_.path(), {"--host", "127.0.0.2", "--auth", "mailer:s3cret", "--auth-plaintext"});
  SmtpServer noAuth(dir_.path(), {"--auth", "mailer:s3cret"});
  ASSERT_TRUE(careless.up());
  ASSERT_TRUE(noAuth.up());
  const struct {
    const char* name;
    SmtpServer* srv;
    SmtpMail mail;
    base::Error want;  // empty: only "refused before connecting" is checked
  } cases[] = {
      {"plaintext to a non-loopback host", &careless,
       {.host = "127.0.0.2", .port = careless.port(), .username = "mailer", .password = "s3cret"},
       ErrSmtpUnencrypted()},
      {"no AUTH offered", &noAuth,
       {.host = "127.0.0.1", .port = noAuth.port(), .username = "mailer", .password = "s3cret"},
       ErrSmtpNoAuth()},
      {"CR in sender", &noAuth, {.host = "127.0.0.1", .port = noAuth.port(), .from = "a@x.test\rRCPT TO:<e@vil>"}},
      {"LF in recipient", &noAuth, {.host = "127.0.0.1", .port = noAuth.port(), .to = "b@y.test\nDATA"}},
  };
  // Each case is taken by copy so that from, to and message can be filled in per case.
  for (auto c : cases) {
    if (c.mail.from.empty()) c.mail.from = "quorvin@x.test";
    if (c.mail.to.empty()) c.mail.to = "ops@y.test";
    c.mail.message = "Subject: t\r\n\r\nbody\r\n";
    base::Error err = SendMail(base::Context(), c.mail, opts_);
    ASSERT_TRUE(err) << c.name;
    if (c.want) {
      EXPECT_TRUE(base::errors::Is(err, c.want)) << c.name << ": " << err.text();
    }
    // The password must never appear in an error's text.
    EXPECT_THAT(err.text(), Not(HasSubstr("s3cret"))) << c.name;
    // Any logged event fails the case, so each refusal has to come before an auth or message
    // reaches the server.
    for (const Seen& s : c.srv->seen()) ADD_FAILURE() << c.name << ": server saw " << s.event;
  }

  // The loopback host by name may authenticate without TLS.
  SmtpServer local(dir_.path(), {"--auth", "mailer:s3cret", "--auth-plaintext"});
  ASSERT_TRUE(local.up());
  SmtpMail m{.host = "127.0.0.1", .port = local.port(), .from = "quorvin@x.test", .to = "ops@y.test",
             .username = "mailer", .password = "s3cret", .message = "Subject: t\r\n\r\nbody\r\n"};
  EXPECT_TRUE(SendMail(base::Context(), m, opts_).ok());
  ASSERT_EQ(local.messages().size(), 1u);
  EXPECT_TRUE(local.messages()[0].authenticated);
}

TEST_F(MailTest, CertificateMustBeTrustedAndNameTheHost) {
  fs::create_directories(dir_.path() / "other");
  ASSERT_TRUE(MakeCertificate(dir_.path() / "other"));
  SmtpServer local(dir_.path(), Plus(Tls(), {"--auth", "mailer:s3cret"}));
  SmtpServer elsewhere(dir_.path(), Plus(Tls(), {"--host", "127.0.0.2", "--auth", "mailer:s3cret"}));
  ASSERT_TRUE(local.up());
  ASSERT_TRUE(elsewhere.up());
  const struct {
    const char* name;
    SmtpServer* srv;
    std::string host, ca_file;
  } cases[] = {
      {"signed by another authority", &local, "127.0.0.1", (dir_.path() / "other" / "cert.pem").string()},
      {"not naming the host", &elsewhere, "127.0.0.2", opts_.ca_file},
  };
  for (const auto& c : cases) {
    SmtpMail m{.host = c.host, .port = c.srv->port(), .from = "quorvin@x.test", .to = "ops@y.test",
               .username = "mailer", .password = "s3cret", .message = "Subject: t\r\n\r\nbody\r\n"};
    SmtpOptions opts = opts_;
    opts.ca_file = c.ca_file;
    base::Error err = SendMail(base::Context(), m, opts);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.text(), HasSubstr("certificate")) << c.name << ": " << err.text();
    // A certificate failure must end the exchange before any auth or message is logged.
    EXPECT_TRUE(c.srv->seen().empty()) << c.name;
  }
}

TEST_F(MailTest, FallsBackToHeloAndSendsWithoutAuthenticating) {
  SmtpServer srv(dir_.path(), {"--no-ehlo"});
  ASSERT_TRUE(srv.up());
  Config cfg{{"host", "127.0.0.1"}, {"port", srv.port()},
                                         {"from", "quorvin@x.test"}, {"to", "ops@y.test"}, {"lang", "en"}};
  EXPECT_TRUE(deliverEmail(base::Context(), cfg, SamplePayload(""), opts_).ok());
  ASSERT_EQ(srv.messages().size(), 1u);
  // The HELO session is delivered without TLS.
  EXPECT_FALSE(srv.messages()[0].tls);

  // After a HELO greeting nothing is authenticated, so no credential can leave, whatever the
  // host: the mail goes without.
  SmtpServer remote(dir_.path(), {"--no-ehlo", "--host", "127.0.0.2", "--auth", "mailer:s3cret"});
  ASSERT_TRUE(remote.up());
  // The same config is pointed at the remote server and given credentials, which must go unused.
  cfg["host"] = "127.0.0.2";
  cfg["port"] = remote.port();
  cfg["username"] = "mailer";
  cfg["password"] = "s3cret";
  base::Error err = deliverEmail(base::Context(), cfg, SamplePayload(""), opts_);
  EXPECT_TRUE(err.ok()) << err.text();
  std::vector<Seen> seen = remote.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].event, "message");
  EXPECT_FALSE(seen[0].authenticated);
  EXPECT_TRUE(seen[0].mail_options.empty()) << "HELO offers no extension to declare";
}

TEST_F(MailTest, DeclaresEightBitBodyAndUtf8WhereOffered) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"BODY=8BITMIME"}},
      {{"--smtputf8"}, {"BODY=8BITMIME", "SMTPUTF8"}},
  };
  for (const auto& c : cases) {
    SmtpServer srv(dir_.path(), c.args);
    ASSERT_TRUE(srv.up());
    Config cfg{{"host", "127.0.0.1"}, {"port", srv.port()}, {"from", "quorvin@x.test"}, {"to", "ops@y.test"},
               {"lang", "zh"}};
    base::Error err = deliverEmail(base::Context(), cfg, SamplePayload(""), opts_);
    ASSERT_TRUE(err.ok()) << err.text();
    std::vector<Seen> got = srv.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mail_options, c.want);
    EXPECT_THAT(got[0].content, HasSubstr("站点：site_sample"));
  }
}

TEST_F(MailTest, RefusedLoginKeepsTheServersAnswer) {
  SmtpServer srv(dir_.path(), {"--auth", "mailer:s3cret", "--auth-plaintext"});
  ASSERT_TRUE(srv.up());
  SmtpMail m{.host = "127.0.0.1", .port = srv.port(), .from = "quorvin@x.test", .to = "ops@y.test",
             .username = "mailer", .password = "wrong-pass", .message = "Subject: t\r\n\r\nbody\r\n"};
  base::Error err = SendMail(base::Context(), m, opts_);
  ASSERT_TRUE(err);
  // The error keeps the server's 535 reply but not the wrong password.
  EXPECT_THAT(err.text(), HasSubstr("535 5.7.8")) << err.text();
  EXPECT_THAT(err.text(), Not(HasSubstr("wrong-pass")));
  EXPECT_TRUE(srv.messages().empty());
}

TEST(Mail, IncompleteChannelSendsNothing) {
  // Each of host, from and to is removed in turn from an otherwise complete config.
  for (const char* missing : {"host", "from", "to"}) {
    Config cfg{{"host", "127.0.0.1"}, {"port", "1"}, {"from", "a@x.test"},
                                           {"to", "b@y.test"}};
    cfg.erase(missing);
    // Port 1 refuses connections: success here means no attempt was made.
    EXPECT_TRUE(deliverEmail(base::Context(), cfg, SamplePayload("")).ok()) << missing;
  }
}

// A listener that never accepts: the kernel completes the connection, nobody ever answers.
class SilentListener {
 public:
  // Binds port 0 on loopback so the kernel picks one, then reads it back through getsockname. The
  // backlog of 8 lets connections complete without accept.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Mail, ASilentServerEndsByDeadlineOrCancellation) {
  SilentListener silent;
  const SmtpMail m{.host = "127.0.0.1", .port = silent.port(), .from = "a@x.test", .to = "b@y.test",
                   .message = "Subject: t\r\n\r\nx\r\n"};

  // The exchange's own limit.
  base::Error err = SendMail(base::Context(), m,
                             {.connect_timeout = base::time::Millisecond * 200, .timeout = base::time::Millisecond * 400});
  // Both limits are set: 200 ms for the connection and 400 ms for the exchange.
  EXPECT_TRUE(base::errors::Is(err, base::context::DeadlineExceeded())) << err.text();

  // The caller's deadline, shorter than the exchange's own limits.
  auto [short_ctx, release] = base::context::WithTimeout(base::Context(), base::time::Millisecond * 200);
  err = SendMail(short_ctx, m);
  // release frees the timeout context once the send has returned.
  release();
  EXPECT_TRUE(base::errors::Is(err, base::context::DeadlineExceeded())) << err.text();

  // The caller's cancellation.
  auto [ctx, cancel] = base::context::WithCancel(base::Context());
  // The jthread cancels after 100 ms and is joined at the end of the test.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  err = SendMail(ctx, m);
  EXPECT_TRUE(base::errors::Is(err, base::context::Canceled())) << err.text();
}

// A scripted server that takes a whole message and then never answers the final ".": the last
// step of an exchange, where the client waits for the verdict on its mail.
class MuteAfterDotServer {
 public:
  MuteAfterDotServer() {
    // SOCK_CLOEXEC keeps this socket out of any process that SmtpServer execs.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The serving thread starts last, after port_ is known.
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  // The thread is stopped and joined before the listening socket is closed, so Serve never polls a
  // closed descriptor.
  ~MuteAfterDotServer() {
    thread_.request_stop();
    thread_.join();
    ::close(listen_fd_);
  }
  std::string port() const { return std::to_string(port_); }
  // Waits until n messages have been taken whole.
  bool WaitDots(int n) {
    std::unique_lock l(mu_);
    // Gives up after 20 s and returns false if fewer than n messages have ended by then.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return dots_ >= n; });
  }

 private:
  // Ready to read within 50 ms; false on time-out, so the loop can look at the stop token.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Polls for 50 ms, so a stop request is seen within about that long.
    return ::poll(&p, 1, 50) > 0;
  }
  // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; a failed send is ignored.
  static void Say(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      if (!Readable(listen_fd_)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Say(fd, "220 mute.test ESMTP\r\n");
      std::string in;
      bool in_data = false;
      // Handles complete CRLF lines from in, and reads more only when no full line is buffered.
      while (!st.stop_requested()) {
        size_t nl = in.find("\r\n");
        if (nl == std::string::npos) {
          if (!Readable(fd)) continue;
          char buf[4096];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          // When the peer closes or the read fails, this connection is dropped and the server
          // waits for the next one.
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          continue;
        }
        const std::string line = in.substr(0, nl);
        in.erase(0, nl + 2);
        if (in_data) {
          // Inside DATA every line up to the lone "." is swallowed. Each end of a message bumps
          // dots_ under mu_ and wakes WaitDots.
          if (line == ".") {
            in_data = false;
            std::lock_guard l(mu_);
            ++dots_;
            cv_.notify_all();
          }
          continue;  // nothing is ever answered to the message
        }
        const std::string verb = base::text::ToUpper(line.substr(0, 4));
        if (verb == "EHLO") {
          Say(fd, "250-mute.test\r\n250 8BITMIME\r\n");
        } else if (verb == "DATA") {
          in_data = true;
          Say(fd, "354 go ahead\r\n");
        } else {
          Say(fd, "250 ok\r\n");
        }
      }
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int dots_ = 0;
  std::jthread thread_;
};

TEST(Mail, AServerSilentAfterTheMessageEndsByDeadlineOrCancellation) {
  MuteAfterDotServer mute;
  const SmtpMail m{.host = "127.0.0.1", .port = mute.port(), .from = "a@x.test", .to = "b@y.test",
                   .message = "Subject: t\r\n\r\nx\r\n"};

  // The exchange's own limit.
  base::Error err = SendMail(base::Context(), m, {.timeout = base::time::Millisecond * 500});
  EXPECT_TRUE(base::errors::Is(err, base::context::DeadlineExceeded())) << err.text();
  // Confirms that the whole message arrived, so the time-out struck while the client waited for
  // the verdict.
  EXPECT_TRUE(mute.WaitDots(1));

  // The caller's deadline.
  auto [short_ctx, release] = base::context::WithTimeout(base::Context(), base::time::Millisecond * 500);
  err = SendMail(short_ctx, m);
  release();
  EXPECT_TRUE(base::errors::Is(err, base::context::DeadlineExceeded())) << err.text();
  EXPECT_TRUE(mute.WaitDots(2));

  // The caller's cancellation, once the server holds the whole message: the exchange's own
  // limit (60 s) is far off, yet the send ends now, not at that limit.
  auto [ctx, cancel] = base::context::WithCancel(base::Context());
  // Cancels only once the third message has arrived whole; if WaitDots times out, nothing is
  // cancelled.
  std::jthread canceller([&mute, cancel = cancel] {
    if (mute.WaitDots(3)) cancel();
  });
  // SendMail runs on another thread so this one can bound its wait at 20 s; ctx is captured by
  // copy.
  std::future<base::Error> sent = std::async(std::launch::async, [&, ctx = ctx] { return SendMail(ctx, m); });
  ASSERT_TRUE(mute.WaitDots(3));
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "cancellation ignored";
  err = sent.get();
  EXPECT_TRUE(base::errors::Is(err, base::context::Canceled())) << err.text();
}

}  // namespace
}  // namespace quorvin::servercore::notification
