// The API tests' fixture: a temporary database with the default site and an administrator,
// the real identity, registry, settings, audit, fault and site services, a stand-in agent hub, and the
// router served by a real listener on 127.0.0.1. Requests go out over plain sockets, so that
// tests control every header (Host, two Cookie lines) and the client's own address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "server-core/api/api.h"
#include "server-core/api/api_internal.h"
#include "server-core/audit/audit.h"
#include "server-core/eventbus/bus.h"
#include "server-core/fault/signals.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/httpserver/httpserver.h"
#include "server-core/identity/bcrypt.h"
#include "server-core/identity/service.h"
#include "server-core/registry/service.h"
#include "server-core/settings/service.h"
#include "server-core/site/site.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::api::testing {

using base::time::Time;

// Used both by SetUp when it creates the administrator and as Login's default password.
inline constexpr char kAdminPassword[] = "correct horse";

// A parsed HTTP reply; headers keep their order and repeats, so tests can see each Set-Cookie
// line.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Returns the first header whose name matches case-insensitively, or "" when none does.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::text::EqualFold(k, name)) return v;
    return "";
  }
  // All values of a header in arrival order, empty when it is absent.
  std::vector<std::string> Headers(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (base::text::EqualFold(k, name)) out.push_back(v);
    return out;
  }
};

// What the router hands GET /agent/ws; throws when asked to, to exercise the recovery.
class FakeHub : public AgentHub {
 public:
  // 299 is an unusual status, so a reply with it shows the request reached the hub.
  void HandleUpgrade(ResponseWriter& w, httpserver::Request& r) override {
    calls++;
    if (r.Header.Has("X-Throw")) throw std::runtime_error("boom");
    w.WriteHeader(299);
  }
  void Disconnect(std::string_view agent_id, int64_t code, std::string_view reason) override {
    std::lock_guard lock(mu);
    disconnects.push_back(std::string(agent_id) + " " + std::to_string(code) + " " + std::string(reason));
  }
  bool IsConnected(std::string_view agent_id) override {
    std::lock_guard lock(mu);
    return connected.contains(std::string(agent_id));
  }
  bool PushSnapshotRequest(std::string_view agent_id, std::string_view request_id,
                           const std::vector<std::string>& scopes) override {
    std::lock_guard lock(mu);
    std::string line = std::string(agent_id) + " " + std::string(request_id) + " ";
    // Scopes are joined with commas, e.g. agent_1, req_1 and {a,b} give "agent_1 req_1 a,b".
    for (size_t i = 0; i < scopes.size(); i++) line += (i ? "," : "") + scopes[i];
    pushes.push_back(line);
    // Always reports the push as delivered.
    return true;
  }
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<std::string> connected;
  std::vector<std::string> disconnects;  // "agent code reason"
  std::vector<std::string> pushes;       // "agent request scopes"
};

class ApiTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    AddSite({});
    // Every service reads time through this lambda, so changing now_ moves the clock for all of
    // them.
    auto clock = [this] { return now_; };
    identity_ = std::make_unique<identity::Service>(*db_, clock);
    base::Result<identity::AdminResult> admin = identity_->EnsureAdmin(ctx_, "admin", kAdminPassword);
    ASSERT_TRUE(admin) << admin.error().text();
    admin_id_ = admin->UserID;
    registry_ = std::make_unique<registry::Service>(db_.get(), 0, &bus_, clock);
    settings_ = std::make_unique<settings::Service>(db_.get());
    audit_ = std::make_unique<audit::Service>(db_.get(), clock);
    fault_ = std::make_unique<fault::Service>(roles_.Make(*db_));
    site_ = std::make_unique<site::Service>(db_.get(), clock);
    deps_ = Deps{.Identity = identity_.get(),
                 .Registry = registry_.get(),
                 .Site = site_.get(),
                 .Fault = fault_.get(),
                 .Settings = settings_.get(),
                 .Audit = audit_.get(),
                 .AgentWS = &hub_,
                 .Bus = &bus_,
                 .Version = "1.4.0"};
  }
  void TearDown() override {
    // The listener is stopped before the database teardown, so no handler runs against a database
    // that is gone.
    if (server_) server_->Stop(base::Context());
    server_.reset();
    DBTest::TearDown();
  }

  // (Re)starts the listener with deps_ as it is now.
  void Start() {
    if (server_) server_->Stop(base::Context());
    // Router is built from deps_ at call time, so tests edit deps_ before calling Start.
    base::Result<httpserver::Handler> h = Router(deps_);
    ASSERT_TRUE(h) << h.error().text();
    Serve(std::move(*h));
  }
  void Serve(httpserver::Handler h) {
    base::Result<std::unique_ptr<httpserver::Server>> s =
        httpserver::Server::Start(listen_, std::move(h));
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // The actual bound address, with the port the OS chose for port 0.
    addr_ = server_->Addr();
  }
  std::string Origin() const { return "http://" + addr_; }

  // One request on a fresh connection from `from`. A "Host" among headers replaces the default.
  Reply Do(const std::string& method, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "",
           const char* from = "127.0.0.1") {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      has_host = has_host || base::text::EqualFold(k, "Host");
    }
    if (!has_host) req += "Host: " + addr_ + "\r\n";
    // Connection: close makes the server end the stream, which Send's read loop waits for.
    // Content-Length is sent even for an empty body.
    req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Send(req, from);
  }

  Reply Send(const std::string& raw, const char* from) {
    Reply out;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    // sin_port is zero, so the client binds to the chosen source address on an ephemeral port;
    // this is how tests set the client address the server sees.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1))));
    if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ADD_FAILURE() << "connect failed";
      close(fd);
      return out;
    }
    for (size_t off = 0; off < raw.size();) {
      ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
      // A failed or zero send stops writing; whatever reply arrives is still read.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string in;
    char buf[8192];
    // Reads until EOF, relying on the server closing the connection.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      ADD_FAILURE() << "no reply head: " << in;
      return out;
    }
    std::vector<std::string> lines = base::text::Split(in.substr(0, end), "\r\n");
    // The status line starts with "HTTP/1.1 " (9 characters), so the three digits after it are the
    // code.
    out.status = std::stoi(lines[0].substr(9, 3));
    for (size_t i = 1; i < lines.size(); i++) {
      size_t colon = lines[i].find(':');
      out.headers.emplace_back(lines[i].substr(0, colon),
                               std::string(base::text::TrimSpace(lines[i].substr(colon + 1))));
    }
    // The body is everything after the blank line; chunked encoding is not decoded.
    out.body = in.substr(end + 4);
    return out;
  }

  // The session token that a successful login sets; "" when the login fails.
  std::string Login(const std::string& user = "admin", const std::string& password = kAdminPassword,
                    const char* from = "127.0.0.1") {
    Reply r = Do("POST", "/api/v1/auth/login", {},
                 R"({"username":")" + user + R"(","password":")" + password + R"("})", from);
    if (r.status != 200) return "";
    std::string c = r.Header("Set-Cookie");
    size_t eq = c.find('='), semi = c.find(';');
    // Takes the text between the first '=' and the first ';'. Without a ';' the npos length makes
    // substr run to the end.
    return c.substr(eq + 1, semi - eq - 1);
  }
  static std::pair<std::string, std::string> Cookie(const std::string& token) {
    return {"Cookie", std::string(kSessionCookie) + "=" + token};
  }

  // Adds a console user with a password.
  void AddUser(const std::string& name, const std::string& password) {
    base::Result<std::string> h = identity::HashPassword(password);
    ASSERT_TRUE(h);
    Exec("INSERT INTO users (id, username, password_hash, created_at) VALUES (?, ?, ?, ?)",
         {"user_" + name, name, *h, now_});
  }

  // A fixed instant, so stored timestamps in tests are predictable.
  Time now_ = Time::Unix(1'800'000'000, 0);
  eventbus::Bus bus_;
  fault::testdeps::Roles roles_;
  std::unique_ptr<identity::Service> identity_;
  std::unique_ptr<registry::Service> registry_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<audit::Service> audit_;
  std::unique_ptr<fault::Service> fault_;
  std::unique_ptr<site::Service> site_;
  FakeHub hub_;
  std::string admin_id_;
  Deps deps_;
  // Port 0 lets the OS pick a free port; addr_ records the result.
  httpserver::Options listen_{.Addr = "127.0.0.1:0"};  // what Start and Serve listen with
  std::unique_ptr<httpserver::Server> server_;
  std::string addr_;
};

}  // namespace quorvin::servercore::api::testing
