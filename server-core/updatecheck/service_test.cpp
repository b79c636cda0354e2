/*
 * Tests Service against CatalogServer, a loopback HTTP listener with canned replies, with settings
 * stored through a temporary database fixture. Each test sets the reply and builds a Service from
 * Cfg: a base URL with a trailing slash, a fixed clock and an OnUpdate that records its calls. It
 * then checks the returned and published Status, the recorded notifications and, where relevant,
 * the request heads. The update environment variables are cleared in SetUp and TearDown so that
 * neither the host nor a test leaks into another.
 */
#include "server-core/updatecheck/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/settings/keys.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::updatecheck {
namespace {

// A one-thread HTTP/1.1 listener on 127.0.0.1 that answers every request with the current
// canned status and body and records the request heads.
class CatalogServer {
 public:
  // The zeroed address leaves port 0, so the kernel picks a free port; getsockname reads back
  // which.
  CatalogServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // shutdown and close make the blocked accept fail so Loop returns and join can finish; stop_
  // ends the loop if a connection was accepted just before.
  ~CatalogServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Reply(int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }

 private:
  // Serves one connection at a time: reads up to the blank line that ends the head, ignores any
  // request body, then replies with Content-Length and Connection: close.
  void Loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A failed or closed read stops waiting; whatever head arrived is still recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        // Status and body are read under the lock so Reply from the test thread can change them
        // between requests.
        std::lock_guard<std::mutex> l(mu_);
        heads_.push_back(head);
        out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      }
      for (size_t off = 0; off < out.size();) {
        // MSG_NOSIGNAL avoids SIGPIPE when the client hangs up early, as it does once the body cap
        // is reached.
        ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

class UpdateCheckTest : public store::testing::DBTest {
 protected:
  // The environment is cleared so that host settings cannot change what New decides.
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    settings_ = std::make_unique<settings::Service>(db_.get());
    unsetenv(kEnvBaseURL);
    unsetenv(kEnvAutoUpdate);
    unsetenv(kEnvUpdateCron);
  }
  void TearDown() override {
    unsetenv(kEnvBaseURL);
    unsetenv(kEnvAutoUpdate);
    unsetenv(kEnvUpdateCron);
    DBTest::TearDown();
  }
  // The trailing slash exercises trimming in New; the fixed clock makes CheckedAt comparable.
  Config Cfg(std::string type = kInstallServer) {
    return Config{.InstallType = std::move(type),
                  .CurrentVersion = "1.2.0",
                  .BaseURL = server_.base() + "/",
                  .OnUpdate = [this](const Status& s) { notified_.push_back(s); },
                  .Settings = settings_.get(),
                  .Now = [] { return base::time::Time::Unix(1'800'000'000, 0); }};
  }

  CatalogServer server_;
  std::unique_ptr<settings::Service> settings_;
  std::vector<Status> notified_;
};

TEST_F(UpdateCheckTest, NewerReleaseIsPublishedAndAnnounced) {
  // " v1.3.0 " is trimmed to "v1.3.0", which Newer reads as 1.3.0 > 1.2.0; the desktop entry and
  // the unknown "other" key are ignored for a server install.
  server_.Reply(200, R"({"products":[{"id":"server","latestTag":" v1.3.0 "},{"id":"agent","latestTag":"1.1.0"},)"
                     R"({"id":"desktop","latestTag":"9.0"}],"other":1})");
  std::unique_ptr<Service> s = Service::New(Cfg());
  ASSERT_TRUE(s);
  auto [before, known] = s->Status();
  EXPECT_TRUE(known);
  // Known from New on, but not product-checked until a check succeeds.
  EXPECT_FALSE(before.ProductChecked);
  EXPECT_EQ(before.DownloadURL, kDownloadPageURL);

  s->RunOnce(ctx_);
  ASSERT_EQ(notified_.size(), 1u);
  const Status& st = notified_[0];
  EXPECT_EQ(st.LatestVersion, "v1.3.0");
  EXPECT_TRUE(st.UpdateAvailable);
  EXPECT_TRUE(st.ProductChecked);
  EXPECT_EQ(st.LatestAgentVersion, "1.1.0");
  EXPECT_EQ(st.CheckedAt, base::time::Time::Unix(1'800'000'000, 0));
  EXPECT_EQ(s->Status().first, st);

  // One request to /api/releases (the trailing slash of the base dropped) asking for JSON.
  std::vector<std::string> heads = server_.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET /api/releases HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Accept: application/json\r\n"), std::string::npos);

  // CheckNow never announces.
  ASSERT_TRUE(s->CheckNow(ctx_));
  EXPECT_EQ(notified_.size(), 1u);
}

TEST_F(UpdateCheckTest, NoticesOffPublishesWithoutAnnouncing) {
  // The stored "1" is read back as a non-zero Int, which switches notices off.
  ASSERT_TRUE(settings_->Set(ctx_, settings::kUpdateNoticeDisabled, "1").ok());
  server_.Reply(200, R"({"products":[{"id":"server","latestTag":"2.0.0"}]})");
  std::unique_ptr<Service> s = Service::New(Cfg());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->NoticesDisabled(ctx_));
  s->RunOnce(ctx_);
  EXPECT_TRUE(notified_.empty());
  // Notices being off only suppresses OnUpdate; the status is still published.
  EXPECT_TRUE(s->Status().first.UpdateAvailable);
}

TEST_F(UpdateCheckTest, BadCataloguesKeepTheEarlierStatus) {
  // Padding of kMaxCatalogBytes on top of the real content pushes the body past the cap, so it
  // arrives truncated and fails as incomplete JSON.
  std::string big = R"({"products":[{"id":"server","latestTag":"1.3.0"}],"pad":")" +
                    std::string(kMaxCatalogBytes, 'x') + "\"}";
  struct Case {
    int status;
    std::string body;
    std::string error_has;
  };
  const Case cases[] = {
      {503, R"({"products":[]})", "/api/releases: unexpected status 503"},
      {200, big, "/api/releases: decode: json: unexpected end of JSON input"},
      {200, "{not json", "/api/releases: decode: json: invalid character"},
      {200, R"({"products":{"id":"server"}})", "/api/releases: decode: json: cannot decode object"},
      {200, "", "/api/releases: decode: EOF"},
  };
  server_.Reply(200, R"({"products":[{"id":"server","latestTag":"1.3.0"}]})");
  std::unique_ptr<Service> s = Service::New(Cfg());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->CheckNow(ctx_));
  const Status good = s->Status().first;
  // With no Checker and a failed catalogue nothing is found, so nothing is published and the
  // earlier good status stays.
  for (const Case& c : cases) {
    server_.Reply(c.status, c.body);
    Result<Status> r = s->CheckNow(ctx_);
    ASSERT_FALSE(r) << c.error_has;
    // Catalogue errors reach the caller wrapped as "release catalog: " followed by the URL.
    EXPECT_EQ(r.error().text().rfind("release catalog: " + server_.base() + "/api/releases", 0), 0u)
        << r.error().text();
    EXPECT_NE(r.error().text().find(c.error_has), std::string::npos) << r.error().text();
    EXPECT_EQ(s->Status().first, good);
  }
}

TEST_F(UpdateCheckTest, AgentTagAloneIsPublishedWithTheError) {
  // The server tag "  " trims to empty and counts as missing, while the agent tag is still
  // published with the error.
  server_.Reply(200, R"({"products":[{"id":"agent","latestTag":"0.9.1"},{"id":"server","latestTag":"  "}]})");
  std::unique_ptr<Service> s = Service::New(Cfg());
  ASSERT_TRUE(s);
  Result<Status> r = s->CheckNow(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "release catalog: no published release for server");
  Status st = s->Status().first;
  EXPECT_EQ(st.LatestAgentVersion, "0.9.1");
  EXPECT_FALSE(st.ProductChecked);
  EXPECT_EQ(st.LatestVersion, "");
  EXPECT_EQ(st.CheckedAt, base::time::Time());
  // RunOnce sees the error, logs it and never reaches OnUpdate.
  s->RunOnce(ctx_);
  EXPECT_TRUE(notified_.empty());
}

TEST_F(UpdateCheckTest, StoreInstall) {
  server_.Reply(500, "");
  Config cfg = Cfg(kInstallStore);
  std::unique_ptr<Service> s = Service::New(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Status().first.DownloadURL, kStoreListingURL);
  // A store install without a Checker fails before the catalogue's 500 is considered.
  Result<Status> r = s->CheckNow(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store install has no update source configured");

  // With the store's query the catalogue's failure does not matter.
  cfg.Checker = [](const Context&) -> Result<CheckResult> { return CheckResult{"5.0.0", true}; };
  s = Service::New(cfg);
  r = s->CheckNow(ctx_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->LatestVersion, "5.0.0");
  EXPECT_TRUE(r->UpdateAvailable && r->ProductChecked);

  // A Checker failure is wrapped as "store update query".
  cfg.Checker = [](const Context&) -> Result<CheckResult> { return base::errors::New("no store"); };
  s = Service::New(cfg);
  r = s->CheckNow(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "store update query: no store");
}

TEST_F(UpdateCheckTest, Environment) {
  Config cfg = Cfg();
  cfg.BaseURL = "";
  // With BaseURL empty, the trimmed environment value "OFF" switches the check off; a BaseURL of
  // "Off" does so regardless.
  setenv(kEnvBaseURL, " OFF ", 1);
  EXPECT_FALSE(Service::New(cfg));
  // A null service answers CheckNow with ErrDisabled.
  EXPECT_TRUE(base::errors::Is(CheckNow(nullptr, ctx_).error(), ErrDisabled()));
  Config off = Cfg();
  off.BaseURL = "Off";
  EXPECT_FALSE(Service::New(off));

  server_.Reply(200, R"({"products":[{"id":"server","latestTag":"1.2.0"}]})");
  // The doubled trailing slash from the environment is trimmed, and " TRUE " enables auto-update
  // with the default schedule.
  setenv(kEnvBaseURL, (server_.base() + "//").c_str(), 1);
  setenv(kEnvAutoUpdate, " TRUE ", 1);
  std::unique_ptr<Service> s = Service::New(cfg);
  ASSERT_TRUE(s);
  Result<Status> r = s->CheckNow(ctx_);
  ASSERT_TRUE(r) << r.error().text();
  // Tag 1.2.0 equals the current version, so no update is available.
  EXPECT_FALSE(r->UpdateAvailable);
  EXPECT_TRUE(r->AutoUpdate);
  EXPECT_EQ(r->UpdateSchedule, "0 0 3 * * *");
  base::Result<std::string> text = base::json::Marshal(*r);
  ASSERT_TRUE(text);
  // latest_agent_version is left out because it is empty and marked kOmitEmpty; update_schedule is
  // present because it is set.
  EXPECT_EQ(*text,
            R"({"install_type":"server","current_version":"1.2.0","latest_version":"1.2.0","update_available":false,)"
            R"("product_checked":true,"download_url":"https://quorvin.app/download","auto_update":true,)"
            R"("update_schedule":"0 0 3 * * *","checked_at":"2027-01-15T08:00:00Z"})");

  // A custom schedule is trimmed before use.
  setenv(kEnvUpdateCron, " 0 30 4 * * * ", 1);
  EXPECT_EQ(Service::New(cfg)->Status().first.UpdateSchedule, "0 30 4 * * *");
  // Non-server installs never get auto-update fields, even with the environment set.
  for (const char* type : {kInstallDesktop, kInstallStore}) {
    Config d = Cfg(type);
    Status st = Service::New(d)->Status().first;
    EXPECT_FALSE(st.AutoUpdate) << type;
    EXPECT_EQ(st.UpdateSchedule, "") << type;
  }
}

}  // namespace
}  // namespace quorvin::servercore::updatecheck
