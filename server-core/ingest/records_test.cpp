/*
 * Tests the ingest helpers behind interface snapshots and inventory: the length-prefixed hash
 * stream and content hash over interfaces and Wi-Fi figures, the number-to-text keys, the choice
 * of Wi-Fi figures for one sampling instant, and the writes of applyInterfaceSnapshot and
 * applyInventory against a temporary database. The database tests run each apply in its own
 * transaction through the SnapshotTest helpers and then read the tables back, so they check what
 * was stored rather than what the functions return. Sequence numbers, received times and sampled
 * times are picked so each step's effect shows in agent_wifi or interfaces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server-core/ingest/records_internal.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::ingest {
namespace {

using base::time::Second;

// A wired interface with one address, a gateway and one DNS server and no Wi-Fi block; its fields
// produce the exact hash stream checked below.
tel::InterfaceState eth0() {
  tel::InterfaceState s;
  s.Name = "eth0";
  s.Addrs = {"10.0.0.2/24"};
  s.Gateway = "10.0.0.1";
  s.DNS = {"10.0.0.1"};
  s.Up = true;
  return s;
}

// A wireless interface with no addresses, gateway or DNS; Channel is set to 0 explicitly so the
// tests can see a zero channel stored as 0 rather than NULL.
tel::InterfaceState wlan0() {
  tel::InterfaceState s;
  s.Name = "wlan0";
  s.Up = true;
  s.IsWireless = true;
  s.WiFi = tel::WiFiInfo{.State = "connected", .SSID = "home", .Band = "5GHz", .Channel = 0};
  return s;
}

// Builds a metric for one interface; target defaults to wlan0, so most calls only give the kind,
// value and instant.
tel::Metric wifi(std::string kind, double v, Time ts, std::string target = "wlan0") {
  tel::Metric m;
  m.Kind = std::move(kind);
  m.Value = v;
  m.TS = ts;
  m.Target = std::move(target);
  return m;
}

TEST(IfaceHash, StreamOfOneWiredInterfaceAndOrderIndependence) {
  EXPECT_EQ(ifaceHashStream({eth0()}, {}),
            "4:eth015:[\"10.0.0.2/24\"]8:10.0.0.112:[\"10.0.0.1\"]4:true5:false1:-1:-1:-1:-1:-");
  // With no interfaces and no figures the hash is a fixed constant, so a change to its seed or to
  // the handling of empty input shows up here.
  EXPECT_EQ(ifaceContentHash({}, {}), 14695981039346656037ull);
  std::map<std::string, wifiNumeric> fig = {{"wlan0", {.signalDBm = -67, .rxMbps = 866.7}}};
  // Swapping the interface order must not change the hash, but dropping the figures map must.
  EXPECT_EQ(ifaceContentHash({eth0(), wlan0()}, fig), ifaceContentHash({wlan0(), eth0()}, fig));
  EXPECT_NE(ifaceContentHash({eth0(), wlan0()}, fig), ifaceContentHash({eth0(), wlan0()}, {}));
  // Empty lists and empty text encode as 0:, channel 0 as 1:0, the truncated signal as 3:-67 and
  // the receive rate as 5:866.7, while the absent quality and transmit rate are 1:-.
  EXPECT_EQ(ifaceHashStream({wlan0()}, fig),
            "5:wlan00:0:0:4:true4:true9:connected0:4:home4:5GHz1:03:-671:-5:866.71:-");
}

TEST(IfaceHash, FloatKeys) {
  struct {
    std::optional<double> v;
    const char* want;
  } cases[] = {{std::nullopt, "-"}, {866.7, "866.7"}, {0.0001, "0.0001"}, {1e-05, "1e-05"},
               {1.2e+06, "1.2e+06"}, {100, "100"}};
  // Absent values key as "-" and others use the short general form: trailing zeros drop (100), and
  // small or large magnitudes switch to an exponent of at least two digits (1e-05, 1.2e+06).
  for (const auto& c : cases) EXPECT_EQ(nullFloat64Key(c.v), c.want);
}

TEST(WiFiFigures, SameInstantOnlyTruncatedAndInvalidValuesAbsent) {
  // Only metrics sampled at exactly this instant are taken; one second earlier counts as another
  // round.
  Time at = Time::Unix(1000, 500);
  std::vector<tel::Metric> ms = {
      wifi("wifi.signal_dbm", -67.9, at),
      wifi("wifi.quality_pct", 80, at.Add(-Second)),  // another round
      wifi("wifi.link_rx_mbps", 866.7, at),
      wifi("wifi.link_tx_mbps", 100, at),
      wifi("wifi.link_tx_mbps", 200, at),  // a later value replaces the earlier one
      wifi("wifi.signal_dbm", std::nan(""), at, "wlan1"),
      wifi("wifi.quality_pct", 1e300, at, "wlan1"),
      wifi("wifi.link_rx_mbps", std::numeric_limits<double>::infinity(), at, "wlan1"),
      wifi("wifi.signal_dbm", -9.3e18, at, "wlan2"),
      wifi("probe.icmp.rtt_ms", 5, at),
  };
  // For wlan0 the signal -67.9 truncates toward zero to -67, the quality from the earlier instant
  // is skipped, and the second transmit rate 200 replaces 100; the ICMP probe is not a Wi-Fi kind.
  // For wlan1 and wlan2 the figures stay absent for NaN, for 1e300 as a percentage, for infinity,
  // and for -9.3e18, which lies below the int64 minimum of about -9.22e18.
  std::map<std::string, wifiNumeric> got = wifiNumericsForRound(ms, at);
  EXPECT_EQ(got["wlan0"], (wifiNumeric{.signalDBm = -67, .rxMbps = 866.7, .txMbps = 200}));
  EXPECT_EQ(got["wlan1"], wifiNumeric{});
  EXPECT_EQ(got["wlan2"], wifiNumeric{});
}

// Fixture with two sites and agent_a. Apply and Inventory each run one ingest call in its own
// transaction, commit only when the call succeeded, and return the first error.
class SnapshotTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A fatal failure in the base SetUp leaves no usable database, so seeding stops there.
    if (HasFatalFailure()) return;
    AddSite({});
    AddSite({.id = "site_b", .name = "B"});
    AddAgent({.id = "agent_a"});
  }
  Error Apply(uint64_t seq, const tel::InterfaceSnapshot& s, Time received,
              const std::vector<tel::Metric>& metrics = {}) {
    Result<store::Tx> tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    if (Error e = applyInterfaceSnapshot(ctx_, *tx, "agent_a", metrics, seq, s, received)) return e;
    return tx->Commit();
  }
  Error Inventory(std::string_view site, const tel::InventoryItem& it, Time received) {
    Result<store::Tx> tx = db_->Begin(ctx_);
    if (!tx) return tx.error();
    if (Error e = applyInventory(ctx_, *tx, "agent_a", site, it, received)) return e;
    return tx->Commit();
  }
  // Joins state, sampled_at and last_sequence of the single agent_wifi row into one text, or
  // "none" when there is no row, so one check compares the whole row.
  std::string Wifi() {
    return QueryText("SELECT state || '|' || sampled_at || '|' || last_sequence FROM agent_wifi")
        .value_or("none");
  }
};

// A snapshot with Wi-Fi state ok and a default route whose interface is empty text; the checks
// below find default_interface stored as NULL for it.
tel::InterfaceSnapshot snap(Time at, std::vector<tel::InterfaceState> ifaces) {
  tel::InterfaceSnapshot s;
  s.SampledAt = at;
  s.WiFiState = "ok";
  s.DefaultRoute = tel::SnapshotRoute{.Gateway = "10.0.0.1", .Interface = ""};
  s.Interfaces = std::move(ifaces);
  return s;
}

TEST_F(SnapshotTest, GuardAndHashDecideWhatIsWritten) {
  Time t1 = Time::Unix(1000), t2 = Time::Unix(1030), t3 = Time::Unix(1060);
  // Sequence 5 is the first packet, so it is applied and both interfaces get rows whose updated_at
  // is the received time 2000.
  ASSERT_FALSE(Apply(5, snap(t1, {eth0(), wlan0()}), Time::Unix(2000)));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM interfaces"), 2);
  // The explicit channel 0 is stored as 0, while the wired row's Wi-Fi columns are all NULL.
  EXPECT_EQ(QueryInt("SELECT wifi_channel FROM interfaces WHERE name='wlan0'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM interfaces WHERE name='eth0' AND wifi_state IS NULL AND "
                     "wifi_channel IS NULL AND wifi_signal_dbm IS NULL"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_wifi WHERE default_interface IS NULL AND "
                     "reason IS NULL AND default_gateway='10.0.0.1'"), 1);
  std::string first = Wifi();

  // Older and same packets change nothing, not even sampled_at.
  for (int64_t seq : {4, 5}) {
    // Sequence 4 is older than the last applied one and 5 equals it; both are dropped whole, even
    // though their interface list differs.
    ASSERT_FALSE(Apply(seq, snap(t2, {eth0()}), Time::Unix(2001)));
    EXPECT_EQ(Wifi(), first) << seq;
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM interfaces"), 2) << seq;
  }

  // The same list again (order aside): rows keep updated_at, agent_wifi advances.
  ASSERT_FALSE(Apply(6, snap(t2, {wlan0(), eth0()}), Time::Unix(2030)));
  // The content is the same, so the hash matches and both interface rows keep updated_at 2000, yet
  // the agent_wifi row still takes sequence 6 and sampled time t2.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM interfaces WHERE updated_at = ?", {Time::Unix(2000)}), 2);
  EXPECT_EQ(QueryInt("SELECT last_sequence FROM agent_wifi"), 6);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_wifi WHERE sampled_at = ?", {t2}), 1);

  // A changed signal alone rewrites every row; a figure of another instant is not used.
  ASSERT_FALSE(Apply(7, snap(t3, {eth0(), wlan0()}), Time::Unix(2060),
                     {wifi("wifi.signal_dbm", -67.9, t3), wifi("wifi.quality_pct", 70, t3.Add(-Second))}));
  // The signal figure at t3 changes the hash, so both rows are rewritten with received time 2060
  // although the interface list is unchanged. The quality figure from one second earlier is
  // ignored, leaving wifi_quality_pct NULL on both rows.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM interfaces WHERE updated_at = ?", {Time::Unix(2060)}), 2);
  EXPECT_EQ(QueryInt("SELECT wifi_signal_dbm FROM interfaces WHERE name='wlan0'"), -67);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM interfaces WHERE wifi_quality_pct IS NULL"), 2);
}

// The guard compares sequences as uint64. half is 2^63, which would be negative as a signed 64-bit
// value, yet it must count as newer than half - 1, and top must count as newest.
TEST_F(SnapshotTest, GuardOrdersSequencesAsUnsigned) {
  constexpr uint64_t half = uint64_t(1) << 63, top = std::numeric_limits<uint64_t>::max();
  // Each snapshot is sampled at its own time, which shows whether it was applied.
  struct Step {
    uint64_t seq;
    bool applied;
  };
  // Trace: half-1 is applied; half is larger and applied; half-1 and 1 are older and dropped; top
  // is applied; half is older than top and top equals it, so both are dropped.
  const Step steps[] = {{half - 1, true}, {half, true},  {half - 1, false}, {1, false},
                        {top, true},      {half, false}, {top, false}};
  int64_t at = 1000, want = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seq);
    at += 30;
    ASSERT_FALSE(Apply(s.seq, snap(Time::Unix(at), {eth0()}), Time::Unix(at)));
    // want holds the sampled time of the last applied step, so one check per step covers both
    // outcomes.
    if (s.applied) want = at;
    EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_wifi WHERE sampled_at=?", {Time::Unix(want)}), 1);
  }
}

TEST_F(SnapshotTest, RepeatedInterfaceNameKeepsTheFirstEntry) {
  tel::InterfaceState dup = eth0();
  dup.Gateway = "192.168.1.1";
  // The second eth0 entry differs only in its gateway; only the first entry is stored.
  ASSERT_FALSE(Apply(1, snap(Time::Unix(1000), {eth0(), wlan0(), dup}), Time::Unix(2000)));
  EXPECT_EQ(QueryText("SELECT gateway FROM interfaces WHERE name='eth0'"), "10.0.0.1");
  // The stored hash equals the hash of the list without the duplicate. The column reads back as
  // int64, so the expected uint64 is cast before comparing.
  EXPECT_EQ(QueryInt("SELECT iface_hash FROM agent_wifi"),
            static_cast<int64_t>(ifaceContentHash({eth0(), wlan0()}, {})));
  // A name cut to its limit collides with an entry that has exactly that name.
  tel::InterfaceState longName = eth0();
  longName.Name = std::string(kMaxIfaceName, 'x') + "-tail";
  tel::InterfaceState cutName = eth0();
  cutName.Name = std::string(kMaxIfaceName, 'x');
  // Both names come to the same kMaxIfaceName characters once the first is cut, so the second
  // counts as a repeat and only one row results.
  ASSERT_FALSE(Apply(2, snap(Time::Unix(1030), {longName, cutName}), Time::Unix(2030)));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM interfaces"), 1);
}

TEST_F(SnapshotTest, DevicesAreSiteWideAndKeepTheirFirstSighting) {
  tel::InventoryItem d{.Kind = "device", .Op = "upsert", .ID = "aa", .MAC = "aa:bb", .IP = "10.0.0.9",
                       .Hostname = "printer", .Vendor = "Acme"};
  // Device ids join site and MAC, e.g. site_default/aa:bb, so the same MAC reported in site_b
  // later makes a second row.
  ASSERT_FALSE(Inventory("site_default", d, Time::Unix(100)));
  tel::InventoryItem again = d;
  again.Hostname = "";
  again.IP = "10.0.0.10";
  // The repeat upsert replaces ip and hostname, including the empty hostname, and moves last_seen
  // to 200 while first_seen stays at 100.
  ASSERT_FALSE(Inventory("site_default", again, Time::Unix(200)));
  tel::InventoryItem removed = d;
  removed.Op = "remove";
  // Neither the remove at 300 nor the item of another kind changes the device row, so last_seen
  // stays at 200.
  ASSERT_FALSE(Inventory("site_default", removed, Time::Unix(300)));
  tel::InventoryItem other = d;
  other.Kind = "service";
  ASSERT_FALSE(Inventory("site_default", other, Time::Unix(300)));
  ASSERT_FALSE(Inventory("site_b", d, Time::Unix(400)));
  EXPECT_EQ(QueryText("SELECT ip || '|' || hostname || '|' || vendor FROM devices WHERE "
                      "id='site_default/aa:bb'"),
            "10.0.0.10||Acme");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM devices WHERE site_id='site_default' AND first_seen=? "
                     "AND last_seen=?", {Time::Unix(100), Time::Unix(200)}), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM devices"), 2);
}

TEST(Encode, SliceAndMap) {
  EXPECT_EQ(encodeSlice({}), "");
  EXPECT_EQ(encodeSlice({"a", "<b>"}), R"(["a","\u003cb\u003e"])");
  EXPECT_EQ(encodeMap({}), "");
  EXPECT_EQ(encodeMap({{"z", "1"}, {"a", "2"}}), R"({"a":"2","z":"1"})");
}

}  // namespace
}  // namespace quorvin::servercore::ingest
