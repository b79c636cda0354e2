#include "server-core/api/settings_endpoints.h"

#include "server-core/api/testing_fixture_test.h"

namespace quorvin::servercore::api::testing {
namespace {

class SettingsApiTest : public ApiTest {
 protected:
  // Returning on a fatal base failure keeps Start and Login from running on a half-built fixture;
  // token_ must be set before any Call.
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    Start();
    token_ = Login();
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(method, "/api/v1" + path, {Cookie(token_)}, body);
  }
  std::string Stored(const std::string& key) {
    return QueryText("SELECT COALESCE((SELECT value FROM app_settings WHERE key = ?), '<none>')", {key}).value_or("?");
  }
  // Writes through the settings service directly, past the endpoint's checks, so a test can plant
  // values the endpoint would refuse, such as the broken layout below. Set reports success as a
  // falsy error.
  void Store(const std::string& key, const std::string& value) { ASSERT_FALSE(settings_->Set(ctx_, key, value)); }
  // The exact error body, trailing newline included; msg goes in unescaped, so it only fits
  // messages without quotes or backslashes.
  static std::string Err(const std::string& msg) { return R"({"error":")" + msg + "\"}\n"; }

  std::string token_;
};

// A listener the test holds on 127.0.0.1; its port.
class HeldPort {
 public:
  // sin_port stays 0, so the kernel picks a free port; getsockname reads back the port it chose,
  // and listen keeps it held until the destructor runs.
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  // Closing releases the port; the scoped probe in ValidateListenAddr relies on this to get a port
  // that is free again.
  ~HeldPort() { close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The stored column shows what earlier rows left behind. After the accepted console URL, every
// refused URL still expects the trimmed value, so a refusal keeps the old value. The mystery row
// also leaves diag_cooldown_sec unset: one bad key stops the whole write.
TEST_F(SettingsApiTest, UpdateChecksEveryValueBeforeWriting) {
  struct Case {
    std::string body;
    int status;
    std::string error;        // when status is 400
    std::string key, stored;  // what is stored afterwards
  } cases[] = {
      {R"({"diag_enabled":1})", 400, "invalid body", "diag_enabled", "<none>"},
      {R"(["diag_enabled"])", 400, "invalid body", "diag_enabled", "<none>"},
      {R"({"diag_enabled":"2"})", 400, "setting diag_enabled must be an integer in 0-1", "diag_enabled", "<none>"},
      {R"({"diag_max_hops":"65"})", 400, "setting diag_max_hops must be an integer in 1-64", "diag_max_hops", "<none>"},
      {R"({"diag_max_hops":" +8 "})", 200, "", "diag_max_hops", "8"},
      {R"({"diag_max_hops":"007"})", 200, "", "diag_max_hops", "7"},
      {R"({"diag_cooldown_sec":"600","mystery":"1"})", 400, "unknown setting: mystery", "diag_cooldown_sec", "<none>"},
      {R"({"dashboard_layout":"{}"})", 400, "unknown setting: dashboard_layout", "dashboard_layout", "<none>"},
      {R"({"console_base_url":" https://mon.example/console "})", 200, "", "console_base_url",
       "https://mon.example/console"},
      {R"({"console_base_url":"ftp://mon.example"})", 400,
       "console_base_url must be an http(s) URL without a query or fragment", "console_base_url",
       "https://mon.example/console"},
      {R"({"console_base_url":"http://mon.example/?a=1"})", 400,
       "console_base_url must be an http(s) URL without a query or fragment", "console_base_url",
       "https://mon.example/console"},
      {R"({"console_base_url":"http://mon.example/#x"})", 400,
       "console_base_url must be an http(s) URL without a query or fragment", "console_base_url",
       "https://mon.example/console"},
      {R"({"console_base_url":null})", 200, "", "console_base_url", "<none>"},
      {R"({"update_dismissed_version":")" + std::string(65, '9') + R"("})", 400,
       "update_dismissed_version is too long", "update_dismissed_version", "<none>"},
      {R"({"update_dismissed_version":" 2.0.1 "})", 200, "", "update_dismissed_version", "2.0.1"},
  };
  for (const Case& c : cases) {
    Reply r = Call("PUT", "/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.body, c.status == 200 ? std::string("{\"ok\":true}\n") : Err(c.error)) << c.body;
    EXPECT_EQ(Stored(c.key), c.stored) << c.body;
  }
  // Five rows are answered 200 (" +8 ", "007", the console URL, its null and " 2.0.1 "); refused
  // updates add no audit row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'settings.update'"), 5);

  // {} stores nothing and is still audited.
  EXPECT_EQ(Call("PUT", "/settings", "{}").body, "{\"ok\":true}\n");
  // An empty object writes nothing but still adds an audit row, 5 becoming 6.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'settings.update'"), 6);

  // The reading shows only the known keys, never defaults.
  Store("onboarding_state", "{}");
  // Only stored known keys appear. diag_max_hops is 7 because "007" overwrote the earlier 8,
  // console_base_url is gone after its null, onboarding_state is left out, and no defaults are
  // filled in.
  Reply r = Call("GET", "/settings");
  EXPECT_EQ(r.body, R"({"diag_max_hops":"7","update_dismissed_version":"2.0.1"})"
                    "\n");
}

// The cases show that the request's values win over the stored ones: stored 30 with a requested 5
// and 6 is refused. A 0 on either side is never refused.
TEST_F(SettingsApiTest, DeviceRetentionConflict) {
  struct Case {
    std::string stored_days;  // "" none (default)
    std::string body;
    bool refused;
  } cases[] = {
      {"7", R"({"device_random_mac_retention_days":"8"})", true},
      {"7", R"({"device_random_mac_retention_days":"7"})", false},
      {"7", R"({"device_random_mac_retention_days":"0"})", false},
      {"0", R"({"device_random_mac_retention_days":"30"})", false},
      {"30", R"({"device_retention_days":"5","device_random_mac_retention_days":"6"})", true},
      {"3", R"({"device_retention_days":"0"})", false},
  };
  for (const Case& c : cases) {
    Store("device_random_mac_retention_days", "");
    Store("device_retention_days", c.stored_days);
    Reply r = Call("PUT", "/settings", c.body);
    if (c.refused) {
      EXPECT_EQ(r.status, 400) << c.body;
      // Only the prefix is compared, because the number in parentheses follows the case; the full
      // text is checked once below with 7 stored.
      EXPECT_EQ(r.body.find(R"({"error":"device_random_mac_retention_days must not exceed device_retention_days ()"), 0u)
          << r.body;
      EXPECT_EQ(Stored("device_random_mac_retention_days"), "<none>");
    } else {
      EXPECT_EQ(r.status, 200) << c.stored_days << " " << c.body << " " << r.body;
    }
  }
  Store("device_retention_days", "7");
  EXPECT_EQ(Call("PUT", "/settings", R"({"device_random_mac_retention_days":"8"})").body,
            Err("device_random_mac_retention_days must not exceed device_retention_days (7): it only narrows that "
                "window; use 0 to follow it"));
}

TEST(ValidateListenAddr, Cases) {
  // Held for the whole test, so its port counts as in use in every row that names it.
  HeldPort held;
  struct Case {
    std::string addr, effective;
    bool tls;
    std::string want;
  } cases[] = {
      {"127.0.0.1", "", false, "listen_addr must be host:port, e.g. 127.0.0.1:12450"},
      {"localhost:8080", "", false, "listen_addr host must be 127.0.0.1 (local only) or 0.0.0.0 (all interfaces)"},
      {"[::1]:8080", "", false, "listen_addr host must be 127.0.0.1 (local only) or 0.0.0.0 (all interfaces)"},
      {"127.0.0.1:0", "", false, "listen_addr port must be an integer in 1-65535"},
      {"127.0.0.1:http", "", false, "listen_addr port must be an integer in 1-65535"},
      {"0.0.0.0:" + held.Port(), "", false,
       "listen_addr host 0.0.0.0 needs a TLS certificate; without one the server listens on 127.0.0.1 only"},
      {"127.0.0.1:" + held.Port(), "", false, "port " + held.Port() + " is already in use by another program"},
      {"0.0.0.0:" + held.Port(), "", true, "port " + held.Port() + " is already in use by another program"},
      // The port the server itself holds needs no test.
      {"127.0.0.1:" + held.Port(), "127.0.0.1:" + held.Port(), false, ""},
  };
  // Each failure prints the address, so a failing row can be found in the table.
  for (const Case& c : cases) EXPECT_EQ(validateListenAddr(c.addr, c.effective, c.tls), c.want) << c.addr;

  // A free port passes (bound and released at once).
  std::string free_port;
  {
    // The probe closes at the end of the block, leaving a port that was just free.
    HeldPort probe;
    free_port = probe.Port();
  }
  EXPECT_EQ(validateListenAddr("127.0.0.1:" + free_port, "", false), "");
  // Port 1 needs a privilege; as root it binds.
  const std::string low = validateListenAddr("127.0.0.1:1", "", false);
  // Binding port 1 needs privilege; as root the bind succeeds, so the expected text is only
  // checked for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(low, "binding port 1 was denied (insufficient permission)");
  }
}

// The callbacks go into deps_ before each Start, so the server started next gets them.
TEST_F(SettingsApiTest, ListenEffect) {
  HeldPort held;
  const std::string mine = "127.0.0.1:" + held.Port();
  // The effective address is the held port, so validateListenAddr accepts that port without
  // testing whether it can bind.
  deps_.ListenStatus = [mine](const base::Context&) { return ListenStatus{.EffectiveAddr = mine}; };
  Start();
  // No callback: pending; the same address again: no change.
  Reply r = Call("PUT", "/settings", R"({"listen_addr":" )" + mine + R"( "})");
  EXPECT_EQ(r.body, "{\"ok\":true,\"listen_effect\":\"pending\"}\n");
  EXPECT_EQ(Stored("listen_addr"), mine);
  // Sending the stored address again changes nothing, so the reply has no listen_effect.
  EXPECT_EQ(Call("PUT", "/settings", R"({"listen_addr":")" + mine + R"("})").body, "{\"ok\":true}\n");
  EXPECT_EQ(Call("PUT", "/settings", R"({"listen_addr":"localhost:1"})").body,
            Err("listen_addr host must be 127.0.0.1 (local only) or 0.0.0.0 (all interfaces)"));

  // With the callback: the empty text deletes the stored address and is handed over.
  std::vector<std::string> applied;
  deps_.ApplyListenAddr = [&applied](const base::Context&, const std::string& a) {
    applied.push_back(a);
    return a == "fail" ? base::errors::New("x") : base::Error();
  };
  Start();
  // An empty address deletes the stored row, is passed to the callback as "" and reports
  // "restarting".
  r = Call("PUT", "/settings", R"({"listen_addr":""})");
  EXPECT_EQ(r.body, "{\"ok\":true,\"listen_effect\":\"restarting\"}\n");
  EXPECT_EQ(applied, std::vector<std::string>{""});
  EXPECT_EQ(Stored("listen_addr"), "<none>");
  // Other settings leave the listen callback alone; applied keeps its single entry.
  EXPECT_EQ(Call("PUT", "/settings", R"({"diag_enabled":"1"})").body, "{\"ok\":true}\n");
  EXPECT_EQ(applied.size(), 1u);
}

TEST_F(SettingsApiTest, DashboardLayout) {
  // Before any layout is stored, the endpoint answers 200 with a JSON null.
  Reply r = Call("GET", "/dashboard-layout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");

  // A multi-byte character repeated 64 times. The cases show that 64 of them are accepted as a
  // card id and 65 are refused.
  const std::string cn64 = [] {
    std::string s;
    for (int i = 0; i < 64; i++) s += "卡";
    return s;
  }();
  // The target is left out when empty, which matches kOmitEmpty on target_id.
  auto card = [](const std::string& id, const std::string& type, const std::string& target = "") {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","visible":true,"size":"wide")" +
           (target.empty() ? "" : R"(,"target_id":")" + target + "\"") + "}";
  };
  struct Case {
    std::string body, error;  // "" accepted
  } cases[] = {
      {R"({"version":1,"cards":[]})", "unsupported dashboard layout version"},
      {R"({"version":2})", "dashboard layout cards are required"},
      {R"({"version":2,"cards":null})", "dashboard layout cards are required"},
      {R"({"version":2,"cards":[],"extra":1})", "invalid dashboard layout"},
      {R"({"version":2,"cards":[]} {})", "invalid dashboard layout"},
      {R"({"version":2,"cards":[)" + card("summary", "summary") + "," + card("summary", "summary") + "]}",
       "dashboard card ids must be unique"},
      {R"({"version":2,"cards":[)" + card(" x", "x") + "]}", "dashboard card id is invalid"},
      {R"({"version":2,"cards":[)" + card("m1", "monitor-target") + "]}", "dashboard target card target id is invalid"},
      {R"({"version":2,"cards":[)" + card("x", "x", "t1") + "]}", "dashboard card target id is not allowed"},
      {R"({"version":2,"cards":[)" + card("y", "x") + "]}", "dashboard static card id must match its type"},
      {R"({"version":2,"cards":[{"id":"x","type":"x","size":"huge"}]})", "dashboard card size is invalid"},
      {R"({"version":2,"cards":[)" + card(cn64 + "卡", "monitor-target", "t1") + "]}", "dashboard card id is invalid"},
      {R"({"version":2,"cards":[]})", ""},
      {R"({"version":2,"cards":[)" + card(cn64, "monitor-target", "t1") + "," + card("summary", "summary") + "]}", ""},
  };
  // Only the last accepted case's layout is still stored afterwards, because each accepted PUT
  // replaces the one before it.
  for (const Case& c : cases) {
    r = Call("PUT", "/dashboard-layout", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.body << r.body;
    } else {
      EXPECT_EQ(r.body, Err(c.error)) << c.body;
    }
  }
  // The stored form is re-encoded from the parsed record in JsonFields order, and the summary card
  // has no target_id because it is empty.
  const std::string want = R"({"version":2,"cards":[{"id":")" + cn64 +
                           R"(","type":"monitor-target","visible":true,"size":"wide","target_id":"t1"},)"
                           R"({"id":"summary","type":"summary","visible":true,"size":"wide"}]})";
  EXPECT_EQ(Stored("dashboard_layout"), want);
  EXPECT_EQ(Call("GET", "/dashboard-layout").body, want + "\n");

  // A stored value that does not parse is reported as an error instead of being passed through.
  Store("dashboard_layout", "{broken");
  EXPECT_EQ(Call("GET", "/dashboard-layout").body, Err("stored dashboard layout is invalid"));
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
