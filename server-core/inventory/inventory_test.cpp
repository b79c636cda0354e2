/*
 * Tests the inventory read service against a temporary database seeded with SQL. It covers
 * retention window arithmetic, list decoding, device ageing under many settings values, device and
 * interface listing with their JSON form, and error returns after the database is closed. The
 * fixture builds a settings service over the same database and gives every Service a clock fixed
 * at kNow, so device ages are exact hour counts from that instant. Most cases pin the expected
 * JSON text, which also checks which fields are omitted when empty.
 */
#include "server-core/inventory/inventory.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::inventory {
namespace {

using base::time::Hour;
using base::time::Time;

// A fixed instant keeps ages exact; kNow minus 24 hours lies exactly on a one-day cutoff.
const Time kNow = Time::Date(2026, 3, 10, 12, 0, 0, 0);

class InventoryTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    // The settings service reads and writes app_settings in the same database, so a case's Set
    // calls change what Retention reads.
    settings_ = std::make_unique<settings::Service>(db_.get());
    AddSite({.id = "site_default", .name = "Home"});
    AddSite({.id = "site_lab", .name = "Lab"});
    AddAgent({.id = "agent_a", .site_id = "site_default", .token_hash = "h"});
    AddAgent({.id = "agent_b", .site_id = "site_default", .token_hash = "h"});
  }

  // Inserts a device with only its id, site, MAC and last_seen; the id follows the site/mac form,
  // and a nullopt last_seen is stored as NULL.
  void AddDevice(const std::string& site, const std::string& mac, std::optional<Time> last_seen) {
    Exec("INSERT INTO devices(id, site_id, mac, last_seen) VALUES(?, ?, ?, ?)",
         {site + "/" + mac, site, mac, last_seen});
  }
  // All MACs of every site as a set, so row order does not matter; a failed query fails the test
  // and yields an empty set.
  std::set<std::string> Macs() {
    auto macs = store::CollectRows<std::string>(db_->Query(ctx_, "SELECT mac FROM devices"));
    EXPECT_TRUE(macs) << macs.error().text();
    return macs ? std::set<std::string>(macs->begin(), macs->end()) : std::set<std::string>{};
  }
  // Each call builds a fresh Service with its clock pinned to kNow.
  Service Svc() { return Service(db_.get(), settings_.get(), [] { return kNow; }); }

  std::unique_ptr<settings::Service> settings_;
};

TEST(WindowsForTest, RandomWindowNeverOutlivesTheNormalOne) {
  const auto day = Hour * 24;
  struct Case {
    int64_t normal, random;
    std::optional<RetentionWindows> want;
  } cases[] = {
      {7, 1, RetentionWindows{day * 7, day * 1}},
      {7, 7, RetentionWindows{day * 7, day * 7}},
      {7, 0, RetentionWindows{day * 7, day * 7}},
      {7, 10, RetentionWindows{day * 7, day * 7}},
      {1, 365, RetentionWindows{day, day}},
      {0, 1, std::nullopt},
      {0, 0, std::nullopt},
  };
  // Trace: (7,1) keeps a 1-day random window; (7,10) and (1,365) cap the random window at the
  // normal one; (7,0) falls back to the normal window; a normal value of 0 is off whatever the
  // random value.
  for (const Case& c : cases) {
    EXPECT_EQ(WindowsFor(c.normal, c.random), c.want) << c.normal << "/" << c.random;
  }
}

TEST(DecodeListTest, AnythingButAListOfStringsIsEmpty) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["192.168.1.2/24","fe80::1/64"])", {"192.168.1.2/24", "fe80::1/64"}},
      {"[]", {}},
      {"", {}},
      {"null", {}},
      {"[\"a\",", {}},
      {"[\"a\",1]", {}},
      {"\"a\"", {}},
      {"{\"a\":\"b\"}", {}},
  };
  // Partial JSON, a number inside the list, a bare string and an object all decode to empty, as do
  // empty text and null.
  for (const Case& c : cases) EXPECT_EQ(DecodeList(c.text), c.want) << c.text;
}

// Devices aged as seen from kNow, in every site. Random addresses carry 2, 3, 6, 7, a, b, e or f
// as the second hex digit.
TEST_F(InventoryTest, RetentionAgesDevicesByTheirWindow) {
  // Clears devices and settings before every case so no setting or deletion carries over, then
  // inserts eleven devices, nine of them with a last_seen.
  auto seed = [&] {
    Exec("DELETE FROM devices");
    Exec("DELETE FROM app_settings");
    AddDevice("site_default", "02:11:22:33:44:55", kNow.Add(-Hour * 25));   // random, > 1 day
    AddDevice("site_lab", "0A:11:22:33:44:55", kNow.Add(-Hour * 25));       // random, upper case
    AddDevice("site_default", "de:11:22:33:44:55", kNow.Add(-Hour * 48));   // random
    // Exactly 24 hours old: the delete needs last_seen strictly before the cutoff, so a one-day
    // window keeps this device.
    AddDevice("site_default", "0a:00:00:00:00:01", kNow.Add(-Hour * 24));   // random, exactly 1 day
    AddDevice("site_default", "0e:00:00:00:00:01", kNow.Add(-Hour * 23));   // random, fresh
    AddDevice("site_default", "00:11:22:33:44:55", kNow.Add(-Hour * 48));   // normal, 2 days
    AddDevice("site_default", "0c:11:22:33:44:55", kNow.Add(-Hour * 167));  // normal, < 7 days
    AddDevice("site_lab", "48:11:22:33:44:55", kNow.Add(-Hour * 169));      // normal, > 7 days
    AddDevice("site_default", "f2:00:00:00:00:00", std::nullopt);           // never reported
    AddDevice("site_default", "00:00:00:00:00:00", std::nullopt);
    // SQLite's own timestamp form, as a column default would write it.
    Exec("INSERT INTO devices(id, site_id, mac, last_seen) VALUES('x', 'site_default', "
         "'06:00:00:00:00:09', '2026-03-08 12:00:00')");
  };

  // all is every device. normal_only keeps everything within 7 days whatever its address.
  // with_random_day also drops random addresses older than a day, which is what the defaults
  // produce here.
  const std::set<std::string> never{"f2:00:00:00:00:00", "00:00:00:00:00:00"};
  const std::set<std::string> within_7_days{"02:11:22:33:44:55", "0A:11:22:33:44:55", "de:11:22:33:44:55",
                                            "0a:00:00:00:00:01", "0e:00:00:00:00:01", "00:11:22:33:44:55",
                                            "0c:11:22:33:44:55", "06:00:00:00:00:09"};
  auto all = within_7_days;
  all.insert(never.begin(), never.end());
  all.insert("48:11:22:33:44:55");
  auto normal_only = never;
  normal_only.insert(within_7_days.begin(), within_7_days.end());
  auto with_random_day = never;
  with_random_day.insert(
      {"0a:00:00:00:00:01", "0e:00:00:00:00:01", "00:11:22:33:44:55", "0c:11:22:33:44:55"});

  // Settings are written as text through the settings service. Out-of-bounds, negative and
  // unparsable values read as defaults, so a negative value does not turn retention off, while an
  // explicit 0 does. " 1 " parses as one day for both windows, so only the never-reported devices
  // and the 24-hour and 23-hour random ones stay.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    std::set<std::string> kept;
  } cases[] = {
      {"defaults", {}, with_random_day},
      {"random 0 uses the normal window", {{settings::kDeviceRandomMacRetentionDays, "0"}}, normal_only},
      {"random above normal uses the normal window",
       {{settings::kDeviceRandomMacRetentionDays, "10"}, {settings::kDeviceRetentionDays, "7"}},
       normal_only},
      {"retention 0 is off",
       {{settings::kDeviceRetentionDays, "0"}, {settings::kDeviceRandomMacRetentionDays, "1"}},
       all},
      {"out of bounds counts as default", {{settings::kDeviceRetentionDays, "366"}}, with_random_day},
      {"negative counts as default", {{settings::kDeviceRetentionDays, "-1"}}, with_random_day},
      {"unparsable counts as default",
       {{settings::kDeviceRetentionDays, "seven"}, {settings::kDeviceRandomMacRetentionDays, "1.5"}},
       with_random_day},
      {"white space around a value is fine", {{settings::kDeviceRetentionDays, " 1 "}},
       {"f2:00:00:00:00:00", "00:00:00:00:00:00", "0a:00:00:00:00:01", "0e:00:00:00:00:01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    for (auto [k, v] : c.settings) ASSERT_FALSE(settings_->Set(ctx_, k, v));
    Result<int64_t> n = Svc().Retention(ctx_);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(Macs(), c.kept);
    // Every case seeds all eleven devices, so the deleted count is all minus kept, e.g. 11 - 6 = 5
    // under the defaults.
    EXPECT_EQ(*n, static_cast<int64_t>(all.size() - c.kept.size()));
  }
}

TEST_F(InventoryTest, RetentionWithoutSettingsServiceUsesDefaults) {
  AddDevice("site_default", "02:11:22:33:44:55", kNow.Add(-Hour * 25));
  AddDevice("site_default", "00:11:22:33:44:55", kNow.Add(-Hour * 25));
  // With no settings service the bounds' defaults apply: the random address 25 hours old goes and
  // the normal one of the same age stays, so exactly one row is deleted.
  Service svc(db_.get(), nullptr, [] { return kNow; });
  Result<int64_t> n = svc.Retention(ctx_);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Macs(), std::set<std::string>{"00:11:22:33:44:55"});
}

TEST_F(InventoryTest, ListDevicesNewestFirstWithNullsAsEmpty) {
  Exec("INSERT INTO devices(id, site_id, mac, ip, hostname, vendor, first_seen, last_seen) VALUES"
       "('d1', 'site_default', 'aa:aa:aa:aa:aa:01', '192.168.1.10', 'nas', 'Acme', ?, ?),"
       "('d2', 'site_default', 'aa:aa:aa:aa:aa:02', NULL, NULL, NULL, NULL, NULL),"
       "('d3', 'site_default', 'aa:aa:aa:aa:aa:03', '192.168.1.11', NULL, NULL, ?, ?),"
       "('d4', 'site_lab', 'aa:aa:aa:aa:aa:04', NULL, NULL, NULL, NULL, ?)",
       {Time::Date(2026, 3, 1, 8, 0, 0, 0), Time::Date(2026, 3, 9, 8, 0, 0, 500000000),
        Time::Date(2026, 3, 2, 8, 0, 0, 0), Time::Date(2026, 3, 10, 8, 0, 0, 0), kNow});

  // d3 was last seen on 10 March and d1 on 9 March, so d3 comes first; d2's NULL last_seen sorts
  // last, and d4 belongs to site_lab.
  Result<std::vector<Device>> got = Svc().ListDevices(ctx_, "site_default");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].MAC, "aa:aa:aa:aa:aa:03");
  EXPECT_EQ((*got)[1].MAC, "aa:aa:aa:aa:aa:01");
  EXPECT_EQ((*got)[2].MAC, "aa:aa:aa:aa:aa:02");
  // NULL text columns marshal as empty strings while NULL times stay null, and the half second of
  // d1's last_seen survives as .5Z.
  EXPECT_EQ(base::json::Marshal(*got).value(),
            R"([{"mac":"aa:aa:aa:aa:aa:03","ip":"192.168.1.11","hostname":"","vendor":"",)"
            R"("first_seen":"2026-03-02T08:00:00Z","last_seen":"2026-03-10T08:00:00Z"},)"
            R"({"mac":"aa:aa:aa:aa:aa:01","ip":"192.168.1.10","hostname":"nas","vendor":"Acme",)"
            R"("first_seen":"2026-03-01T08:00:00Z","last_seen":"2026-03-09T08:00:00.5Z"},)"
            R"({"mac":"aa:aa:aa:aa:aa:02","ip":"","hostname":"","vendor":"",)"
            R"("first_seen":null,"last_seen":null}])");

  // An unknown site gives an empty list, not an error.
  Result<std::vector<Device>> none = Svc().ListDevices(ctx_, "site_other");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_F(InventoryTest, ListInterfacesWithoutCollectionRow) {
  Exec("INSERT INTO interfaces(id, agent_id, name, addrs, dns, up, is_wireless) VALUES"
       "('i1', 'agent_a', 'eth0', '[\"10.0.0.2/24\"]', '', 1, 0)");
  // With no agent_wifi row the collection is zero-valued and no error is reported; its empty
  // reason is omitted from the JSON.
  InterfaceListing got = Svc().ListInterfaces(ctx_, "agent_a");
  ASSERT_FALSE(got.Err) << got.Err.text();
  EXPECT_EQ(got.Collection, WiFiCollection{});
  EXPECT_EQ(base::json::Marshal(got.Collection).value(), R"({"state":"","sampled_at":null,"stale":false})");
  ASSERT_EQ(got.Interfaces.size(), 1u);
  // dns stored as empty text decodes to [], the empty gateway is omitted, and no wifi key appears
  // because wifi_state is NULL.
  EXPECT_EQ(base::json::Marshal(got.Interfaces[0]).value(),
            R"({"name":"eth0","addrs":["10.0.0.2/24"],"dns":[],"up":true,"is_wireless":false,)"
            R"("updated_at":null})");
}

TEST_F(InventoryTest, ListInterfacesDefaultRoute) {
  const Time sampled = Time::Date(2026, 3, 10, 11, 59, 30, 0);
  struct Case {
    std::optional<std::string> gateway, iface, reason;
    std::optional<DefaultRoute> want_route;
    std::string want_json;
  } cases[] = {
      {"192.168.1.1", "wlan0", std::nullopt, DefaultRoute{"192.168.1.1", "wlan0"},
       R"({"state":"ok","sampled_at":"2026-03-10T11:59:30Z","stale":false})"},
      {"192.168.1.1", std::nullopt, "", DefaultRoute{"192.168.1.1", ""},
       R"({"state":"ok","sampled_at":"2026-03-10T11:59:30Z","stale":false})"},
      {std::nullopt, std::nullopt, "no adapter", std::nullopt,
       R"({"state":"ok","reason":"no adapter","sampled_at":"2026-03-10T11:59:30Z","stale":false})"},
  };
  for (const Case& c : cases) {
    // INSERT OR REPLACE keeps one agent_wifi row for agent_b and overwrites it in each case.
    Exec("INSERT OR REPLACE INTO agent_wifi(agent_id, state, reason, sampled_at, default_gateway, "
         "default_interface) VALUES('agent_b', 'ok', ?, ?, ?, ?)",
         {c.reason, sampled, c.gateway, c.iface});
    InterfaceListing got = Svc().ListInterfaces(ctx_, "agent_b");
    ASSERT_FALSE(got.Err) << got.Err.text();
    // The route is set when either column is non-NULL and never appears in the JSON; a NULL or
    // empty reason is omitted.
    EXPECT_EQ(got.Collection.Route, c.want_route);
    EXPECT_EQ(base::json::Marshal(got.Collection).value(), c.want_json);
    EXPECT_TRUE(got.Interfaces.empty());
  }
}

TEST_F(InventoryTest, ListInterfacesRowsByName) {
  Exec("INSERT INTO interfaces(id, agent_id, name, addrs, gateway, dns, up, is_wireless, updated_at, "
       "wifi_state, wifi_reason, wifi_ssid, wifi_band, wifi_channel, wifi_signal_dbm, wifi_quality_pct, "
       "wifi_rx_mbps, wifi_tx_mbps) VALUES"
       "('i1', 'agent_a', 'wlan0', '[\"192.168.1.5/24\"]', '192.168.1.1', '[\"192.168.1.1\"]', 1, 1, ?,"
       " 'connected', NULL, 'home', '5GHz', 36, NULL, 80, 433.5, NULL),"
       "('i2', 'agent_a', 'eth1', 'not json', NULL, NULL, NULL, NULL, NULL,"
       " NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
       "('i3', 'agent_a', 'wlan1', NULL, '', '[1]', 2, 1, NULL,"
       " 'unreadable', 'driver', '', NULL, 0, -60, NULL, NULL, 6),"
       "('i4', 'agent_b', 'eth0', '[]', NULL, '[]', 1, 0, NULL,"
       " NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
       {Time::Date(2026, 3, 10, 11, 0, 0, 0)});

  // Rows come back ordered by name (eth1, wlan0, wlan1), and agent_b's row is left out.
  InterfaceListing got = Svc().ListInterfaces(ctx_, "agent_a");
  ASSERT_FALSE(got.Err) << got.Err.text();
  std::vector<std::string> lines;
  for (const Interface& i : got.Interfaces) lines.push_back(base::json::Marshal(i).value());
  // eth1's "not json" addrs and wlan1's [1] dns decode to [], and wlan1's up value of 2 reads as
  // true. wlan1's empty ssid, NULL band and zero channel are omitted, while its NULL figures stay
  // null.
  EXPECT_EQ(lines, (std::vector<std::string>{
      R"({"name":"eth1","addrs":[],"dns":[],"up":false,"is_wireless":false,"updated_at":null})",
      R"({"name":"wlan0","addrs":["192.168.1.5/24"],"gateway":"192.168.1.1",)"
      R"("dns":["192.168.1.1"],"up":true,"is_wireless":true,"updated_at":"2026-03-10T11:00:00Z",)"
      R"("wifi":{"state":"connected","ssid":"home","band":"5GHz","channel":36,)"
      R"("signal_dbm":null,"quality_pct":80,"rx_mbps":433.5,"tx_mbps":null}})",
      R"({"name":"wlan1","addrs":[],"dns":[],"up":true,"is_wireless":true,"updated_at":null,)"
      R"("wifi":{"state":"unreadable","reason":"driver","signal_dbm":-60,"quality_pct":null,)"
      R"("rx_mbps":null,"tx_mbps":6}})",
  }));
}

TEST_F(InventoryTest, DatabaseErrorsAreReturned) {
  AddDevice("site_default", "02:11:22:33:44:55", kNow.Add(-Hour * 48));
  Service svc = Svc();
  // After the close every call fails; ListInterfaces fails at the collection read, so its list
  // stays empty.
  ASSERT_FALSE(db_->Close());
  EXPECT_FALSE(svc.ListDevices(ctx_, "site_default"));
  InterfaceListing l = svc.ListInterfaces(ctx_, "agent_a");
  EXPECT_TRUE(l.Err);
  EXPECT_TRUE(l.Interfaces.empty());
  EXPECT_FALSE(svc.Retention(ctx_));
}

}  // namespace
}  // namespace quorvin::servercore::inventory
