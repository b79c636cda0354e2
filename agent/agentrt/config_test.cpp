/*
 * Tests the configuration helpers: the failures normalize refuses and the order they are reported
 * in, its defaults for UploadInterval and Limits, the wire subprotocol mapping, policy
 * inheritance, event delivery and the identities of the package's error values. Valid builds a
 * baseline with one in-process server (Enroller and Dialer, no URL) and one URL server, which each
 * case then changes.
 */
#include "agent/agentrt/config.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quorvin::agent::agentrt {
namespace {

namespace fs = std::filesystem;
namespace permission = protocol::permission;
using base::time::Second;

// An empty list gives a present but empty granted set, which differs from an absent one in
// normalize.
permission::Policy Granted(std::initializer_list<std::string_view> ids) {
  return permission::Policy{.Granted = permission::NewSet(ids), .Source = "server_config"};
}

Config Valid(const std::string& data_dir) {
  Config c;
  c.DataDir = data_dir;
  c.Policy = Granted({"probe.icmp"});
  // normalize only checks that these hooks are set and never calls them, so a dialer that always
  // fails is enough.
  c.Servers.push_back({.Name = "local",
                       .Enroller = [](const base::Context&, const protocol::enroll::EnrollRequest&)
                           -> Result<protocol::enroll::EnrollResponse> { return protocol::enroll::EnrollResponse{}; },
                       .Dialer = [](const base::Context&, const std::string&)
                           -> Result<std::shared_ptr<protocol::wire::Conn>> { return base::errors::New("no"); }});
  c.Servers.push_back({.Name = "ext", .URL = "https://monitor.example.com"});
  return c;
}

TEST(Normalize, RefusesWithTheFirstFailureAndCreatesNothing) {
  char tmpl[] = "/tmp/agentrt-cfg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // A path under a fresh temp directory that nothing creates; checking after every case that it is
  // still absent shows normalize writes nothing to disk.
  const std::string data_dir = std::string(tmpl) + "/agent";
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // nullptr: accepted
  };
  // Each case starts from a fresh Valid config and applies one change; a null want means normalize
  // must accept it.
  const Case cases[] = {
      {"valid", [](Config&) {}, nullptr},
      {"no server", [](Config& c) { c.Servers.clear(); },
       "agentrt: Config.Servers must name at least one server"},
      {"no default grant", [](Config& c) { c.Policy.Granted.reset(); },
       "agentrt: Config.Policy must be set (permission grant)"},
      {"empty default grant", [](Config& c) { c.Policy.Granted.emplace(); }, nullptr},
      {"unnamed server", [](Config& c) { c.Servers[1].Name = ""; }, "agentrt: Servers[1] has no name"},
      {"duplicate name", [](Config& c) { c.Servers[1].Name = "local"; },
       "agentrt: duplicate server name \"local\""},
      {"names compare exactly", [](Config& c) { c.Servers[1].Name = "Local"; }, nullptr},
      {"no URL, dialer only",
       [](Config& c) { c.Servers[0].Enroller = nullptr; },
       "agentrt: server \"local\" needs a URL unless both Dialer and Enroller are set"},
      {"no URL, enroller only",
       [](Config& c) { c.Servers[0].Dialer = nullptr; },
       "agentrt: server \"local\" needs a URL unless both Dialer and Enroller are set"},
      {"policy without a granted set",
       [](Config& c) { c.Servers[1].Policy = permission::Policy{.Source = "server_config"}; },
       "agentrt: server \"ext\" has an empty permission policy; leave it nil to inherit"},
      {"policy granting nothing", [](Config& c) { c.Servers[1].Policy = Granted({}); }, nullptr},
      {"negative upload interval", [](Config& c) { c.UploadInterval = -Second; },
       "agentrt: Config.UploadInterval must not be negative"},
      {"first failure wins",
       [](Config& c) {
         // Both a server check and the interval check fail here; the server loop runs first, so
         // its error is the one returned.
         c.Servers[0].Name = "";
         c.UploadInterval = -Second;
       },
       "agentrt: Servers[0] has no name"},
  };
  for (const Case& c : cases) {
    // A fresh config per case keeps defaults filled by one case from hiding failures in the next.
    Config cfg = Valid(data_dir);
    c.change(cfg);
    Error err = normalize(cfg);
    if (c.want) {
      EXPECT_EQ(err.text(), c.want) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    }
    // Checked even for refused configs, since a refusal could still leave files behind.
    EXPECT_FALSE(fs::exists(data_dir)) << c.name;
  }
  fs::remove_all(tmpl);
}

TEST(Normalize, Defaults) {
  struct Case {
    Duration upload;
    Duration want_upload;
    Duration want_game;
  };
  // Zero takes the 30 s default and the drain follows it; 90 s is kept but the drain is capped at
  // 60 s; 20 s is under the cap, so both are 20 s.
  for (const Case& c : {Case{Duration(), Second * 30, Second * 30}, Case{Second * 90, Second * 90, Second * 60},
                        Case{Second * 20, Second * 20, Second * 20}}) {
    Config cfg = Valid("/nonexistent");
    cfg.UploadInterval = c.upload;
    ASSERT_FALSE(normalize(cfg));
    EXPECT_EQ(cfg.UploadInterval, c.want_upload);
    EXPECT_EQ(gameDrainInterval(cfg), c.want_game);
  }

  Config cfg = Valid("/nonexistent");
  // MinProbeInterval -1 s and MaxTraceConcurrency -1 take their defaults of 1 s and 4, the two
  // unset snapshot durations take 3 s and 10 s, and the positive MaxProbeConcurrency of 4 is kept.
  cfg.Limits = Limits{.MinProbeInterval = -Second, .MaxProbeConcurrency = 4, .MaxTraceConcurrency = -1};
  ASSERT_FALSE(normalize(cfg));
  EXPECT_EQ(cfg.Limits, (Limits{.MinProbeInterval = Second,
                                .MaxProbeConcurrency = 4,
                                .SnapshotMinInterval = Second * 3,
                                .SnapshotTimeout = Second * 10,
                                .MaxTraceConcurrency = 4}));
  EXPECT_EQ(DefaultLimits(), (Limits{Second, 16, Second * 3, Second * 10, 4}));
}

TEST(Config, SubprotocolPolicyAndEvents) {
  struct Case {
    const char* format;
    const char* want;
  };
  for (const Case& c : {Case{"", "quorvin.v1.protobuf"}, Case{"protobuf", "quorvin.v1.protobuf"},
                        Case{"json", "quorvin.v1.json"}}) {
    auto got = subprotocolFor(c.format);
    ASSERT_TRUE(got) << c.format;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(subprotocolFor("JSON").error().text(), "wire format must be 'protobuf' or 'json', got \"JSON\"");

  Config cfg = Valid("/nonexistent");
  cfg.Servers[1].Policy = Granted({"probe.dns"});
  // Server 0 has no policy of its own, so policyOf must return cfg.Policy itself, which comparing
  // addresses shows.
  EXPECT_EQ(&policyOf(cfg, cfg.Servers[0]), &cfg.Policy);
  // Server 1's own grant wins over the default, compared by value.
  EXPECT_EQ(policyOf(cfg, cfg.Servers[1]), *cfg.Servers[1].Policy);

  // With OnEvent empty, emit does nothing, so got below holds only the later event.
  cfg.emit({.Kind = EventKind::Connected, .Server = "local"});  // no callback: nothing
  std::vector<Event> got;
  cfg.OnEvent = [&](const Event& e) { got.push_back(e); };
  cfg.emit({.Kind = EventKind::Stopped, .Server = "ext", .Err = ErrAgentSuperseded()});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, EventKind::Stopped);
  EXPECT_EQ(static_cast<int>(EventKind::Stopped), 4);
  EXPECT_TRUE(base::errors::Is(got[0].Err, ErrAgentSuperseded()));
  EXPECT_EQ(std::string(kPlatform), "linux");
}

TEST(Config, ErrorValues) {
  EXPECT_EQ(ErrEnrollmentFailed().text(), "agent enrollment failed");
  EXPECT_EQ(ErrNoEnrollmentToken().text(), "no enrollment token available: agent enrollment failed");
  EXPECT_EQ(ErrLocalStateNotSaved().text(), "local state could not be saved: agent enrollment failed");
  EXPECT_EQ(ErrAgentRevoked().text(), "agent revoked on server");
  EXPECT_EQ(ErrAgentSuperseded().text(), "agent instance superseded");
  EXPECT_EQ(ErrEnrollmentRejected().text(), "server rejected the enrollment");
  for (const Error* e : {&ErrNoEnrollmentToken(), &ErrLocalStateNotSaved()}) {
    // Wrapping adds text but keeps the cause chain, so Is finds both the wrapped value and the
    // shared root.
    Error wrapped = base::errors::Wrap(*e, "[local]");
    EXPECT_TRUE(base::errors::Is(wrapped, *e));
    EXPECT_TRUE(base::errors::Is(wrapped, ErrEnrollmentFailed()));
  }
  // Identity, not text.
  EXPECT_FALSE(base::errors::Is(base::errors::New("agent enrollment failed"), ErrEnrollmentFailed()));
  // Revocation is not an enrolment failure and must not match the enrolment root.
  EXPECT_FALSE(base::errors::Is(ErrAgentRevoked(), ErrEnrollmentFailed()));
}

}  // namespace
}  // namespace quorvin::agent::agentrt
