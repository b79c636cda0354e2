/*
 * Tests the settings service over a temporary database. They cover integer settings falling back
 * to their defaults, diagnostics writes that raise the serial and call the hook only after commit,
 * a refused serial write that keeps nothing, the fallbacks once the table is gone, the parsing of
 * the serial and the base URL, and a service with no store. The fixture makes one Service per test
 * over the fixture's database, and writes raw rows past the service to set up stored text the
 * service would not write itself.
 */
#include "server-core/settings/service.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::settings {
namespace {

class SettingsTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // After a fatal failure in the base setup no Service is made, so no test runs against a
    // database handle that setup never finished.
    svc_ = std::make_unique<Service>(db_.get());
  }

  // Writes a raw value behind the service's back, as an older build or a hand edit might.
  void Store(const std::string& key, const std::string& value) {
    // The loops store the same key again and again, so the replace is needed: a second row for the
    // key would otherwise meet the table's conflict handling instead of overwriting the first.
    Exec("INSERT OR REPLACE INTO app_settings(key, value) VALUES(?, ?)", {key, value});
  }
  // Counts rows directly because Get returns the same empty text for a deleted key and a missing
  // one; only the count shows that an empty Set really deleted the row.
  int64_t Rows(const std::string& key) { return QueryInt("SELECT COUNT(*) FROM app_settings WHERE key = ?", {key}); }

  std::unique_ptr<Service> svc_;
};

// kDiagMaxHops has default 30 and inclusive bounds 1 to 64, as the cases show. "65" and "0" both
// read as 30, never clamped to 64 or 1. A 20-digit number overflows int64 and also reads as 30.
TEST_F(SettingsTest, IntFallsBackToDefaultForMissingUnparsableAndOutOfBounds) {
  struct Case {
    const char* key;
    const char* stored;  // nullptr: nothing stored
    int64_t want;
  };
  const Case cases[] = {
      {kDiagMaxHops, nullptr, 30},
      {kDiagMaxHops, "12", 12},
      {kDiagMaxHops, " 12 ", 12},  // trimmed before parsing
      {kDiagMaxHops, "\t12\n", 12},
      {kDiagMaxHops, "+12", 12},
      {kDiagMaxHops, "012", 12},
      {kDiagMaxHops, "", 30},
      {kDiagMaxHops, "12a", 30},
      {kDiagMaxHops, "1 2", 30},
      {kDiagMaxHops, "12.0", 30},
      {kDiagMaxHops, "0x10", 30},
      {kDiagMaxHops, "64", 64},  // bounds are inclusive
      {kDiagMaxHops, "1", 1},
      {kDiagMaxHops, "65", 30},  // out of bounds is never clamped
      {kDiagMaxHops, "0", 30},
      {kDiagMaxHops, "99999999999999999999", 30},
      {kIncidentStormThreshold, "0", 0},
      {kDiagPerHopTimeoutMs, "-1", 0},
      {kGameRunRetentionDays, "3650", 3650},
      {kIncidentSnapshotMaxBytes, "1048577", 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.stored ? "\"" + std::string(c.stored) + "\"" : "(none)"));
    // Clearing the table before each case keeps a value from the previous case out of the cases
    // that store nothing.
    ASSERT_FALSE(db_->Exec(ctx_, "DELETE FROM app_settings").error());
    if (c.stored) Store(c.key, c.stored);
    EXPECT_EQ(svc_->Int(ctx_, c.key), std::make_pair(c.want, true));
  }

  // listen_addr is a real key but not an integer setting, so it gives 0 and false just as an
  // unknown key does.
  EXPECT_EQ(svc_->Int(ctx_, "listen_addr"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(svc_->Int(ctx_, "no_such_key"), std::make_pair(int64_t{0}, false));
  EXPECT_FALSE(svc_->Bool(ctx_, "no_such_key"));
  EXPECT_TRUE(svc_->Bool(ctx_, kAgentConnectivityEnabled));  // default 1
  Store(kAgentConnectivityEnabled, "0");
  EXPECT_FALSE(svc_->Bool(ctx_, kAgentConnectivityEnabled));
}

TEST_F(SettingsTest, DiagnosticsKeyRaisesSerialAndCallsHookAfterCommit) {
  std::vector<uint64_t> seen;  // the serial as a reader sees it when the hook runs
  // The hook reads the serial through a reader. Seeing 1 and then 2 shows that it ran only after
  // each raise had committed, because an uncommitted raise would not be visible to a reader.
  svc_->OnDiagPolicyChange([&] { seen.push_back(svc_->DiagPolicySerial(ctx_)); });
  EXPECT_EQ(svc_->DiagPolicySerial(ctx_), 0u);

  ASSERT_FALSE(svc_->Set(ctx_, kDiagMaxHops, "12"));
  EXPECT_EQ(svc_->Int(ctx_, kDiagMaxHops).first, 12);
  EXPECT_EQ(svc_->Get(ctx_, kDiagPolicySerial).value(), "1");

  ASSERT_FALSE(svc_->Set(ctx_, kDiagMaxHops, ""));  // a deletion is a change too
  EXPECT_EQ(Rows(kDiagMaxHops), 0);
  EXPECT_EQ(svc_->Int(ctx_, kDiagMaxHops).first, 30);
  EXPECT_EQ(svc_->Get(ctx_, kDiagPolicySerial).value(), "2");
  EXPECT_THAT(seen, ::testing::ElementsAre(1u, 2u));

  // Other keys never touch the serial or the hook; an empty value deletes them.
  ASSERT_FALSE(svc_->Set(ctx_, kListenAddr, "127.0.0.1:9000"));
  EXPECT_EQ(svc_->Get(ctx_, kListenAddr).value(), "127.0.0.1:9000");
  ASSERT_FALSE(svc_->Set(ctx_, kListenAddr, "127.0.0.1:9001"));
  EXPECT_EQ(svc_->Get(ctx_, kListenAddr).value(), "127.0.0.1:9001");
  ASSERT_FALSE(svc_->Set(ctx_, kListenAddr, ""));
  EXPECT_EQ(Rows(kListenAddr), 0);
  EXPECT_EQ(svc_->Get(ctx_, kListenAddr).value(), "");
  ASSERT_FALSE(svc_->Set(ctx_, kIncidentStormThreshold, "5"));
  EXPECT_EQ(svc_->DiagPolicySerial(ctx_), 2u);
  EXPECT_EQ(seen.size(), 2u);

  // A serial that is not a number counts as 0, when it is read and when it is raised alike.
  const struct {
    const char* stored;
    const char* raised;
  } serials[] = {{"garbage", "1"}, {"7abc", "1"}, {"1e3", "1"}, {"-3", "1"}, {" 7\n", "8"}, {"41", "42"}};
  for (const auto& c : serials) {
    SCOPED_TRACE(c.stored);
    Store(kDiagPolicySerial, c.stored);
    ASSERT_FALSE(svc_->Set(ctx_, kDiagEnabled, "0"));
    EXPECT_EQ(svc_->Get(ctx_, kDiagPolicySerial).value(), c.raised);
  }
  // Resetting to "0" before one more raise leaves the serial at "1", which the All check below
  // expects. listen_addr was deleted earlier, so it is missing from that map.
  Store(kDiagPolicySerial, "0");
  ASSERT_FALSE(svc_->Set(ctx_, kDiagEnabled, "0"));

  Result<std::map<std::string, std::string>> all = svc_->All(ctx_);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{kDiagEnabled, "0"},
                                                      {kDiagPolicySerial, "1"},
                                                      {kIncidentStormThreshold, "5"}}));
}

TEST_F(SettingsTest, DiagnosticsValueIsNotKeptWhenSerialCannotBeRaised) {
  // This first Set succeeds before the triggers exist, leaving cooldown 300 and serial 1 as the
  // state that the refused writes must not change.
  ASSERT_FALSE(svc_->Set(ctx_, kDiagCooldownSec, "300"));
  // From here on any write of the serial fails, as a full disk or a broken row would make it.
  ASSERT_FALSE(db_->ExecScript(ctx_,
                               "CREATE TRIGGER no_serial_insert BEFORE INSERT ON app_settings "
                               "WHEN NEW.key = 'diag_policy_serial' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                               "CREATE TRIGGER no_serial_update BEFORE UPDATE ON app_settings "
                               "WHEN NEW.key = 'diag_policy_serial' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  int hooks = 0;
  svc_->OnDiagPolicyChange([&] { ++hooks; });

  // Both the update and the deletion fail, because raising the serial aborts their transaction.
  // The value stays 300, the serial stays 1 and the hook is never called.
  EXPECT_TRUE(svc_->Set(ctx_, kDiagCooldownSec, "120"));
  EXPECT_TRUE(svc_->Set(ctx_, kDiagCooldownSec, ""));
  EXPECT_EQ(svc_->Get(ctx_, kDiagCooldownSec).value(), "300");
  EXPECT_EQ(svc_->DiagPolicySerial(ctx_), 1u);
  EXPECT_EQ(hooks, 0);
  // The writer is free again: other keys still save.
  EXPECT_FALSE(svc_->Set(ctx_, kListenAddr, "127.0.0.1:1"));
}

// Values are stored before the drop, so the results below come from the fallbacks and not from an
// empty table: errors for Get, All and Set, default 900 for the cooldown, 0 for the serial and
// empty text for the URL.
TEST_F(SettingsTest, UnreadableTableGivesFallbacks) {
  Store(kConsoleBaseURL, "http://x");
  Store(kDiagPolicySerial, "3");
  ASSERT_FALSE(db_->Exec(ctx_, "DROP TABLE app_settings").error());

  EXPECT_TRUE(svc_->Get(ctx_, kListenAddr).error());
  EXPECT_TRUE(svc_->All(ctx_).error());
  EXPECT_EQ(svc_->Int(ctx_, kDiagCooldownSec), std::make_pair(int64_t{900}, true));
  EXPECT_EQ(svc_->DiagPolicySerial(ctx_), 0u);
  EXPECT_EQ(svc_->ConsoleBaseURL(ctx_), "");
  EXPECT_TRUE(svc_->Set(ctx_, kListenAddr, "x"));
}

TEST_F(SettingsTest, SerialAndBaseURLTexts) {
  struct Case {
    const char* stored;
    uint64_t serial;
    const char* url;
  };
  const Case cases[] = {
      {" 7\n", 7, "7"},
      {"18446744073709551615", 18446744073709551615u, "18446744073709551615"},
      {"-1", 0, "-1"},
      {"+1", 0, "+1"},
      {"", 0, ""},
      {"  http://host:8080/console//  ", 0, "http://host:8080/console"},
      {"///", 0, ""},
      {"http://h/ /", 0, "http://h/ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.stored + "\"");
    Store(kDiagPolicySerial, c.stored);
    Store(kConsoleBaseURL, c.stored);
    EXPECT_EQ(svc_->DiagPolicySerial(ctx_), c.serial);
    EXPECT_EQ(svc_->ConsoleBaseURL(ctx_), c.url);
  }
}

// A service built over nullptr reads defaults without touching any database; only Set reports
// ErrNoStore.
TEST(AbsentSettingsTest, ReadsDefaults) {
  Service absent(nullptr);
  Context ctx;
  EXPECT_EQ(absent.Int(ctx, kDiagMaxHops), std::make_pair(int64_t{30}, true));
  EXPECT_EQ(absent.Int(ctx, "no_such_key"), std::make_pair(int64_t{0}, false));
  EXPECT_TRUE(absent.Bool(ctx, kDiagEnabled));
  EXPECT_EQ(absent.DiagPolicySerial(ctx), 0u);
  EXPECT_EQ(absent.ConsoleBaseURL(ctx), "");
  EXPECT_TRUE(base::errors::Is(absent.Set(ctx, kDiagMaxHops, "3"), ErrNoStore()));
}

}  // namespace
}  // namespace quorvin::servercore::settings
