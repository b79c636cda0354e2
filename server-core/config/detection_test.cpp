/*
 * Exercises the configuration service's detection endpoints against a fixture with one group
 * holding an icmp monitor "ping" and a host monitor "host". The cases cover defaults when nothing
 * is stored, how presets replace requested rounds and which values are refused, the restart log
 * the fixture's terminator records around an update, the three-state decoding of network rates,
 * and partial host patches that each raise the revision by one. Expected errors are compared by
 * full text, so changing a message means changing its case here.
 */
#include <gtest/gtest.h>

#include "server-core/config/service_internal.h"
#include "server-core/config/testing_fixture.h"

namespace quorvin::servercore::config {
namespace {

using Strings = std::vector<std::string>;

class DetectionTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // A fatal failure in the base SetUp only returns from that call, so this keeps monitors from
    // being added to a broken fixture.
    if (HasFatalFailure()) return;
    AddMonitorGroup({.id = "g1", .site_id = "s1", .name = "G", .all_agents = true});
    AddMonitor({.id = "ping", .site_id = "s1", .group_id = "g1", .kind = "icmp", .target = "1.1.1.1"});
    AddMonitor({.id = "host", .site_id = "s1", .group_id = "g1", .kind = "host", .target = "host"});
  }
  // Builds a request with smart detection off; the defaults of 100 % loss and standard sensitivity
  // let each case change only the value it tests.
  static fault::DetectionSettings Req(std::string profile, int64_t fail, int64_t recover, double loss = 100,
                                      std::string sensitivity = "standard") {
    return fault::DetectionSettings{.Profile = std::move(profile), .FailRounds = fail, .RecoverRounds = recover,
                                    .ICMPLossPct = loss, .SmartEnabled = false,
                                    .SmartSensitivity = std::move(sensitivity)};
  }
  // Decodes as a console body would be; a decode error fails the test but the partly filled patch
  // is still returned.
  static HostDetectionPatch Patch(std::string_view json) {
    HostDetectionPatch p;
    Error err = base::json::Unmarshal(json, p);
    EXPECT_FALSE(err) << json << ": " << err.text();
    return p;
  }
};

TEST_F(DetectionTest, DefaultsWithoutARow) {
  Result<DetectionSettings> d = svc_.GetDetectionSettings(ctx_, "ping");
  ASSERT_TRUE(d) << d.error().text();
  // value_or turns a marshal failure into a plain mismatch.
  EXPECT_EQ(base::json::Marshal(*d).value_or(""),
            R"({"target_id":"ping","kind":"icmp","profile":"balanced","fail_rounds":3,"recover_rounds":2,)"
            R"("icmp_loss_pct":100,"smart_enabled":true,"smart_sensitivity":"standard","revision":1})");
  d = svc_.GetDetectionSettings(ctx_, "host");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Settings, fault::DefaultDetection());
  EXPECT_TRUE(base::errors::Is(svc_.GetDetectionSettings(ctx_, "nope").error(), store::ErrNoRows()));
}

TEST_F(DetectionTest, PresetsAndValidation) {
  struct Case {
    fault::DetectionSettings req;
    std::string err;
    std::string profile;
    int64_t fail = 0, recover = 0;
  } cases[] = {
      {Req("stable", 9, 1), "", "stable", 5, 3},
      {Req("custom", 2, 2), "", "fast", 2, 2},
      {Req("custom", 4, 2), "", "custom", 4, 2},
      {Req("balanced", 4, 9), "", "balanced", 3, 2},
      {Req("", 3, 2, 100, "sensitive"), "", "balanced", 3, 2},
      {Req("custom", 0, 2), "fail_rounds and recover_rounds must be between 1 and 20"},
      {Req("custom", 2, 21), "fail_rounds and recover_rounds must be between 1 and 20"},
      {Req("fast", 2, 2, 0), "icmp_loss_pct must be greater than 0 and at most 100"},
      {Req("fast", 2, 2, 100.5), "icmp_loss_pct must be greater than 0 and at most 100"},
      {Req("fast", 2, 2, std::nan("")), "icmp_loss_pct must be greater than 0 and at most 100"},
      {Req("fast", 2, 2, 100, ""), "smart_sensitivity must be one of loose, standard, sensitive"},
  };
  // Traced through the cases: a named preset replaces the requested rounds (stable 9/1 becomes
  // 5/3, balanced 4/9 becomes 3/2), a custom 2/2 that matches fast is stored as fast, an empty
  // profile becomes balanced, and loss is checked even under a preset. Five cases are accepted, so
  // the revision ends at 5, the first stored update reporting 1 like the row-less default.
  int64_t revision = 0;
  for (const Case& c : cases) {
    Result<DetectionSettings> d = svc_.UpdateDetectionSettings(ctx_, "ping", c.req);
    if (!c.err.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.err);
      // Checked before the database: a missing target reports the request's fault first.
      EXPECT_EQ(svc_.UpdateDetectionSettings(ctx_, "nope", c.req).error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Settings.Profile, c.profile);
    EXPECT_EQ(d->Settings.FailRounds, c.fail);
    EXPECT_EQ(d->Settings.RecoverRounds, c.recover);
    EXPECT_EQ(d->Settings.Revision, ++revision);
    EXPECT_EQ(d->UpdatedAt, now_);
    Result<DetectionSettings> read = svc_.GetDetectionSettings(ctx_, "ping");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *d);
  }
  EXPECT_EQ(revision, 5);
}

TEST_F(DetectionTest, AnUpdateRestartsDetectionAfterItsCommit) {
  // Marking ping as firing makes the terminator log a termination for it before detection is
  // cleared and stepped again.
  term_.firing = {"ping"};
  // Rounds of 0 pass because the fast preset supplies its own, unlike Req("custom", 0, 2) above.
  ASSERT_TRUE(svc_.UpdateDetectionSettings(ctx_, "ping", Req("fast", 0, 0)));
  EXPECT_EQ(TakeLog(), (Strings{"terminate configuration_changed ping", "clear ping", "step ping",
                                "target.status.changed s1 ping"}));
  // A detection change publishes a status change, not a site configuration change, so the site
  // serial stays 0.
  EXPECT_EQ(SiteSerial(), 0);

  term_.Reset();
  // With failAt at 2 the log stops after clear, the error comes back, and the stored row still
  // reads fast at revision 1.
  term_.failAt = 2;
  Result<DetectionSettings> failed = svc_.UpdateDetectionSettings(ctx_, "ping", Req("stable", 0, 0));
  EXPECT_EQ(failed.error().text(), "terminator down");
  EXPECT_EQ(TakeLog(), (Strings{"terminate configuration_changed ping", "clear ping"}));
  EXPECT_EQ(QueryText("SELECT profile || revision FROM probe_detection_settings"), "fast1");

  // Host targets take thresholds instead, so detection settings are refused for them.
  Result<DetectionSettings> host = svc_.UpdateDetectionSettings(ctx_, "host", Req("fast", 0, 0));
  EXPECT_EQ(host.error().text(), "target kind \"host\" has no built-in availability detector");
  EXPECT_TRUE(base::errors::Is(svc_.UpdateDetectionSettings(ctx_, "nope", Req("fast", 0, 0)).error(),
                               store::ErrNoRows()));
  EXPECT_TRUE(TakeLog().empty());
}

// Each case decodes a whole patch: an absent rx_mbps stays unset, null is set with no value, a
// number is set with it, and any other JSON type fails the decoding. tx_mbps is never named, so it
// must stay unset in every accepted case.
TEST(NullableFloat, KeepsAbsentNullAndNumberApart) {
  struct Case {
    const char* json;
    bool ok, set;
    std::optional<double> value;
  } cases[] = {
      {R"({"net":{"enabled":true}})", true, false, std::nullopt},
      {R"({"net":{"rx_mbps":null}})", true, true, std::nullopt},
      {R"({"net":{"rx_mbps":12.5}})", true, true, 12.5},
      {R"({"net":{"rx_mbps":"12"}})", false, false, std::nullopt},
      {R"({"net":{"rx_mbps":true}})", false, false, std::nullopt},
      {R"({"net":{"rx_mbps":[1]}})", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    HostDetectionPatch p;
    Error err = base::json::Unmarshal(c.json, p);
    EXPECT_EQ(!err, c.ok) << c.json;
    if (!c.ok) continue;
    ASSERT_TRUE(p.Net) << c.json;
    EXPECT_EQ(p.Net->RxMbps.Set, c.set) << c.json;
    EXPECT_EQ(p.Net->RxMbps.Value, c.value) << c.json;
    EXPECT_FALSE(p.Net->TxMbps.Set) << c.json;
  }
}

TEST_F(DetectionTest, HostThresholdDefaultsAndRevisions) {
  Result<HostDetection> h = svc_.GetHostDetection(ctx_, "host");
  ASSERT_TRUE(h) << h.error().text();
  // Row-less defaults: cpu and mem at 90 % for 300 s, load 2 per core, net disabled with both
  // rates null, disk at 90 %, revision 1 and no updated_at.
  EXPECT_EQ(base::json::Marshal(*h).value_or(""),
            R"({"target_id":"host","site_id":"s1","cpu":{"enabled":true,"pct":90,"duration_s":300},)"
            R"("mem":{"enabled":true,"pct":90,"duration_s":300},"load":{"enabled":true,"per_core":2,)"
            R"("duration_s":300},"net":{"enabled":false,"rx_mbps":null,"tx_mbps":null,"duration_s":300},)"
            R"("disk":{"enabled":true,"pct":90},"revision":1})");

  term_.firing = {"host"};
  // Only cpu.pct is sent, so enabled and duration keep their stored true and 300.
  h = svc_.UpdateHostDetection(ctx_, "host", Patch(R"({"cpu":{"pct":85}})"));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->Revision, 2);
  EXPECT_EQ(h->CPU, (HostFamilyPct{true, 85, 300}));
  EXPECT_EQ(h->UpdatedAt, now_);
  EXPECT_EQ(TakeLog(), (Strings{"terminate configuration_changed host", "clear host", "step host",
                                "target.status.changed s1 host"}));
  // The untouched defaults are now stored too: mem_duration_s 300 plus disk_enabled 1 gives 301.
  EXPECT_EQ(QueryInt("SELECT mem_duration_s + disk_enabled FROM host_detection_settings"), 301);
  h = svc_.UpdateHostDetection(ctx_, "host", Patch(R"({"disk":{"enabled":false}})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Revision, 3);
  EXPECT_EQ(h->CPU.Pct, 85);
  Result<HostDetection> read = svc_.GetHostDetection(ctx_, "host");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *h);

  // The pct of 0 would be refused, yet for both ids the target error wins: a non-host monitor and
  // a missing one are reported instead of the pct rule.
  for (const char* id : {"ping", "nope"}) {
    Result<HostDetection> bad = svc_.UpdateHostDetection(ctx_, id, Patch(R"({"cpu":{"pct":0}})"));
    ASSERT_FALSE(bad);
    if (std::string(id) == "ping") {
      EXPECT_EQ(bad.error().text(), "target ping is not a host monitor");
      EXPECT_EQ(svc_.GetHostDetection(ctx_, id).error().text(), "target ping is not a host monitor");
    } else {
      EXPECT_TRUE(base::errors::Is(bad.error(), store::ErrNoRows()));
    }
  }
}

TEST_F(DetectionTest, HostPatchRules) {
  struct Step {
    const char* patch;
    std::string err;  // empty: stored
    std::optional<double> rx, tx;
  } steps[] = {
      {R"({"net":{"enabled":true}})", "net alerting needs at least one of rx_mbps or tx_mbps"},
      {R"({"net":{"rx_mbps":0}})", "net.rx_mbps must be greater than 0 (send null to stop watching that direction)"},
      {R"({"net":{"tx_mbps":-1}})", "net.tx_mbps must be greater than 0 (send null to stop watching that direction)"},
      {R"({"net":{"enabled":true,"tx_mbps":50}})", "", std::nullopt, 50},
      {R"({"net":{"tx_mbps":null}})", "net alerting needs at least one of rx_mbps or tx_mbps"},
      {R"({"net":{"rx_mbps":100}})", "", 100, 50},
      {R"({"net":{"tx_mbps":null}})", "", 100, std::nullopt},
      {R"({"cpu":{"duration_s":29}})", "cpu.duration_s must be between 30 and 3600"},
      {R"({"net":{"duration_s":3601}})", "net.duration_s must be between 30 and 3600"},
      {R"({"mem":{"duration_s":30},"load":{"duration_s":3600}})", "", 100, std::nullopt},
      {R"({"cpu":{"enabled":false,"pct":0}})", "cpu.pct must be greater than 0 and at most 100"},
      {R"({"cpu":{"enabled":false,"pct":100}})", "", 100, std::nullopt},
      {R"({"disk":{"pct":100.5}})", "disk.pct must be greater than 0 and at most 100"},
      {R"({"load":{"per_core":0}})", "load.per_core must be greater than 0 and at most 100"},
  };
  // Steps run in order on the same stored row, so each sees the ones accepted before it: tx_mbps
  // 50 can be cleared only after rx_mbps 100 is set while net stays enabled. Duration bounds 30
  // and 3600 are inclusive, and a pct of 0 is refused even for a disabled family. Five steps are
  // accepted, taking the revision from 1 to 6.
  int64_t revision = 1;
  for (const Step& s : steps) {
    Result<HostDetection> h = svc_.UpdateHostDetection(ctx_, "host", Patch(s.patch));
    if (!s.err.empty()) {
      ASSERT_FALSE(h) << s.patch;
      EXPECT_EQ(h.error().text(), s.err) << s.patch;
      continue;
    }
    ASSERT_TRUE(h) << s.patch << ": " << h.error().text();
    EXPECT_EQ(h->Revision, ++revision) << s.patch;
    EXPECT_EQ(h->Net.RxMbps, s.rx) << s.patch;
    EXPECT_EQ(h->Net.TxMbps, s.tx) << s.patch;
  }
  EXPECT_EQ(QueryInt("SELECT revision FROM host_detection_settings"), revision);
  // A cleared rate is stored as SQL NULL, not zero.
  EXPECT_EQ(QueryInt("SELECT net_tx_mbps IS NULL FROM host_detection_settings"), 1);
}

}  // namespace
}  // namespace quorvin::servercore::config
