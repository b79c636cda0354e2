/*
 * Tests the pure helpers (payload, status mapping, echo matching, Wi-Fi figures, resolver picking
 * and gateway choice), plus two tests that read this machine's Wi-Fi through NewLinux. nlBuf
 * builds netlink attribute sets with libmnl, so the nl80211 parsers see the layout the kernel
 * sends. The machine tests compare against sysfs rather than fixed values, so they hold with or
 * without Wi-Fi hardware.
 */
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/platform/ping_internal.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/platform/platform_internal.h"

namespace quorvin::agent::platform {
namespace {

TEST(PingPayload, SizesAndFill) {
  EXPECT_EQ(pingPayload(0), "quorvin-probe");
  EXPECT_EQ(pingPayload(-3), "quorvin-probe");
  // 20 bytes are the whole text followed by its first 7 bytes.
  EXPECT_EQ(pingPayload(20), "quorvin-probequorvin");
  EXPECT_EQ(pingPayload(5), "quorv");
  std::string big = pingPayload(70000);
  // 70000 exceeds kMaxPayload, so the payload stops at 65500 bytes; the last byte still follows
  // the cycle: 65499 % 13 = 5, the 'i'.
  ASSERT_EQ(big.size(), 65500u);
  EXPECT_EQ(big[65499], "quorvin-probe"[65499 % 13]);
}

// Each status is checked for its reason code and printed name; 11040 is absent from the name
// table, so it prints as a bare number.
TEST(IPStatus, NamesReasonsAndSources) {
  struct Case {
    int status;
    int reason;
    const char* name;
  } cases[] = {
      {11002, 3, "IP_DEST_NET_UNREACHABLE (11002)"}, {11003, 3, "IP_DEST_HOST_UNREACHABLE (11003)"},
      {11005, 3, "IP_DEST_PORT_UNREACHABLE (11005)"}, {11010, 1, "IP_REQ_TIMED_OUT (11010)"},
      {11013, 9, "IP_TTL_EXPIRED_TRANSIT (11013)"},   {11040, 9, "IP_STATUS 11040"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mapIPStatus(c.status), c.reason) << c.status;
    EXPECT_EQ(ipStatusName(c.status), c.name);
  }
  EXPECT_EQ(statusFromICMP(3, 0), 11002);
  EXPECT_EQ(statusFromICMP(3, 1), 11003);
  EXPECT_EQ(statusFromICMP(3, 2), 11004);
  EXPECT_EQ(statusFromICMP(3, 3), 11005);
  // 3/13 is not listed in the inner switch and reaches the host-unreachable default.
  EXPECT_EQ(statusFromICMP(3, 13), 11003);  // administratively prohibited
  EXPECT_EQ(statusFromICMP(11, 0), 11013);
  // TTL expiry is an error but not unreachability, so its reason is 9, not 3.
  EXPECT_EQ(mapIPStatus(statusFromICMP(11, 0)), 9);
  EXPECT_EQ(statusFromErrno(ENETUNREACH), 11002);
  EXPECT_EQ(statusFromErrno(EHOSTUNREACH), 11003);
  EXPECT_EQ(statusFromErrno(EACCES), 11003);
  EXPECT_EQ(statusFromErrno(ENOBUFS), 11050);
}

// A raw socket hands every ICMP message to every reader: only our reply or an error quoting our
// request counts.
TEST(EchoMatch, RawRepliesAndQuotedErrors) {
  // inet_addr gives the address in network byte order, the form echoMatch takes for dst.
  const uint32_t dst = inet_addr("192.0.2.7");
  const std::string payload = "quorvin-probe";
  // A minimal 20-byte IPv4 header: 0x45 is version 4 with five 32-bit words, byte 9 is the
  // protocol (1, ICMP), and source and destination sit at offsets 12 and 16.
  auto ipHeader = [](uint32_t src, uint32_t to) {
    std::vector<uint8_t> h(20, 0);
    h[0] = 0x45;
    h[9] = 1;
    std::memcpy(&h[12], &src, 4);
    std::memcpy(&h[16], &to, 4);
    return h;
  };
  // The echo header stores identifier and sequence big-endian at offsets 4 and 6, followed by the
  // payload; type 0 is a reply, type 8 a request, and the checksum stays zero.
  auto echo = [&](uint8_t type, uint16_t id, uint16_t seq, std::string_view pl) {
    // Sized at once: g++ 12 warns falsely of an out-of-bounds copy when an insert grows a vector
    // made from a list.
    std::vector<uint8_t> e(8 + pl.size(), 0);
    e[0] = type;
    e[4] = uint8_t(id >> 8);
    e[5] = uint8_t(id);
    e[6] = uint8_t(seq >> 8);
    e[7] = uint8_t(seq);
    std::copy(pl.begin(), pl.end(), e.begin() + 8);
    return e;
  };
  // a is taken by value, so the result is a new vector and the arguments stay unchanged.
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const uint32_t other = inet_addr("192.0.2.8");
  // Errors quote our request's IP header and the first 8 bytes of its ICMP header, enough to
  // compare identifier 7 and sequence 9. A reply from another source, our own outgoing request, a
  // quote of another sequence and a three-byte packet must all be ignored.
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    echoKind kind;
    int status;
  } cases[] = {
      {"our reply", cat(ipHeader(dst, 0), echo(0, 7, 9, payload)), echoKind::kReply, 0},
      {"other identifier", cat(ipHeader(dst, 0), echo(0, 8, 9, payload)), echoKind::kNone, 0},
      {"other sequence", cat(ipHeader(dst, 0), echo(0, 7, 10, payload)), echoKind::kNone, 0},
      {"other payload", cat(ipHeader(dst, 0), echo(0, 7, 9, "quorvin-probX")), echoKind::kNone, 0},
      {"other source", cat(ipHeader(other, 0), echo(0, 7, 9, payload)), echoKind::kNone, 0},
      {"our own request", cat(ipHeader(0, dst), echo(8, 7, 9, payload)), echoKind::kNone, 0},
      {"host unreachable quoting us",
       cat(cat(ipHeader(other, 0), {3, 1, 0, 0, 0, 0, 0, 0}), cat(ipHeader(0, dst), echo(8, 7, 9, ""))),
       echoKind::kError, 11003},
      {"time exceeded quoting us",
       cat(cat(ipHeader(other, 0), {11, 0, 0, 0, 0, 0, 0, 0}), cat(ipHeader(0, dst), echo(8, 7, 9, ""))),
       echoKind::kError, 11013},
      {"error quoting another echo",
       cat(cat(ipHeader(other, 0), {3, 1, 0, 0, 0, 0, 0, 0}), cat(ipHeader(0, dst), echo(8, 7, 10, ""))),
       echoKind::kNone, 0},
      {"truncated", {0x45, 0, 0}, echoKind::kNone, 0},
  };
  for (const Case& c : cases) {
    // Every case is read as a raw socket would see it, against identifier 7, sequence 9 and the
    // probe payload.
    echoMatchResult m = echoMatch(c.pkt, true, dst, 7, 9, payload);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    EXPECT_EQ(m.status, c.status) << c.name;
  }
  // Datagram sockets get the bare ICMP message; the kernel owns the identifier.
  EXPECT_EQ(echoMatch(echo(0, 4242, 9, payload), false, dst, 0, 9, payload).kind, echoKind::kReply);
}

// The expected channels step by 5 MHz from each band's base: (5180 - 5000) / 5 = 36 and (6115 -
// 5950) / 5 = 33. 2484 is channel 14, 5181 is off the grid (band 5, channel 0), and 900 lies
// outside every band.
TEST(WiFiFigures, BandChannelQuality) {
  struct Case {
    uint32_t f;
    const char* band;
    int64_t channel;
  } cases[] = {{2412, "2.4", 1}, {2437, "2.4", 6}, {2484, "2.4", 14}, {5180, "5", 36},
               {5955, "6", 1},   {6115, "6", 33}, {5181, "5", 0},    {900, "", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(bandFromFrequencyMHz(c.f), c.band) << c.f;
    EXPECT_EQ(channelFromFrequencyMHz(c.f), c.channel) << c.f;
  }
  // The expectations follow quality = 2 * (dBm + 100) clamped to 0..100: -75 gives 50, -50 or
  // stronger gives 100, -100 or weaker gives 0.
  EXPECT_EQ(qualityFromDBm(-50), 100);
  EXPECT_EQ(qualityFromDBm(-30), 100);
  EXPECT_EQ(qualityFromDBm(-75), 50);
  EXPECT_EQ(qualityFromDBm(-100), 0);
  EXPECT_EQ(qualityFromDBm(-110), 0);
}

// Attribute sets as the kernel sends them, built with libmnl.
class nlBuf {
 public:
  // A 4096-byte zeroed buffer holds one netlink message; the header sits at its start and
  // attributes are appended through h().
  nlBuf() : buf_(4096, 0) { nlh_ = mnl_nlmsg_put_header(buf_.data()); }
  nlmsghdr* h() { return nlh_; }
  std::span<const uint8_t> attrs() const {
    // Only the attributes after the netlink header, up to the message's current length, as the
    // parse functions take them.
    return {reinterpret_cast<const uint8_t*>(mnl_nlmsg_get_payload(nlh_)), nlh_->nlmsg_len - MNL_NLMSG_HDRLEN};
  }

 private:
  std::vector<char> buf_;
  nlmsghdr* nlh_;
};

// Ifindex is fixed at 3 and the SSID is put as raw bytes without a terminator; a null ssid or a
// zero frequency leaves that attribute out, as for a disconnected interface.
nlBuf ifaceAttrs(const char* name, const char* ssid, uint32_t freq, uint32_t iftype = NL80211_IFTYPE_STATION) {
  nlBuf b;
  mnl_attr_put_u32(b.h(), NL80211_ATTR_IFINDEX, 3);
  mnl_attr_put_strz(b.h(), NL80211_ATTR_IFNAME, name);
  mnl_attr_put_u32(b.h(), NL80211_ATTR_IFTYPE, iftype);
  if (ssid) mnl_attr_put(b.h(), NL80211_ATTR_SSID, std::strlen(ssid), ssid);
  if (freq) mnl_attr_put_u32(b.h(), NL80211_ATTR_WIPHY_FREQ, freq);
  return b;
}

// rx uses the 32-bit bitrate attribute and tx the 16-bit one, so both encodings are exercised; the
// signed dBm travels as an unsigned byte.
nlBuf stationAttrs(int8_t signal, uint32_t rx32, uint16_t tx16) {
  nlBuf b;
  mnl_attr_put(b.h(), NL80211_ATTR_MAC, 6, "\x02\x00\x00\x00\x00\x01");
  nlattr* info = mnl_attr_nest_start(b.h(), NL80211_ATTR_STA_INFO);
  mnl_attr_put_u8(b.h(), NL80211_STA_INFO_SIGNAL, static_cast<uint8_t>(signal));
  nlattr* rx = mnl_attr_nest_start(b.h(), NL80211_STA_INFO_RX_BITRATE);
  mnl_attr_put_u32(b.h(), NL80211_RATE_INFO_BITRATE32, rx32);
  mnl_attr_nest_end(b.h(), rx);
  nlattr* tx = mnl_attr_nest_start(b.h(), NL80211_STA_INFO_TX_BITRATE);
  mnl_attr_put_u16(b.h(), NL80211_RATE_INFO_BITRATE, tx16);
  mnl_attr_nest_end(b.h(), tx);
  mnl_attr_nest_end(b.h(), info);
  return b;
}

TEST(WiFiStatus, FromRecordedAttributeSets) {
  {  // connected on 5 GHz with a station entry
    nlWiFi w;
    parseInterfaceAttrs(ifaceAttrs("wlan0", "home-net", 5180).attrs(), w);
    // Rates come in units of 100 kbit/s, so 8667 becomes 866.7 Mbps and 1733 becomes 173.3; -61
    // dBm gives quality 2 * 39 = 78.
    parseStationAttrs(stationAttrs(-61, 8667, 1733).attrs(), w);
    WiFiStatus s = wifiStatus(w, true);
    EXPECT_EQ(s.ID, "wlan0");
    EXPECT_EQ(s.State, "connected");
    EXPECT_EQ(s.SSID, "home-net");
    EXPECT_EQ(s.Band, "5");
    EXPECT_EQ(s.Channel, 36);
    EXPECT_EQ(s.SignalDBm, -61);
    EXPECT_EQ(s.Quality, 78);
    EXPECT_EQ(s.RxMbps, 866.7);
    EXPECT_EQ(s.TxMbps, 173.3);
    EXPECT_EQ(wifiStatus(w, false).SSID, "");
  }
  {  // connected on 2.4 GHz without station data: no signal, quality or rates
    nlWiFi w;
    parseInterfaceAttrs(ifaceAttrs("wlp2s0", "cafe", 2437).attrs(), w);
    WiFiStatus s = wifiStatus(w, true);
    EXPECT_EQ(s.State, "connected");
    EXPECT_EQ(s.Band, "2.4");
    EXPECT_EQ(s.Channel, 6);
    EXPECT_FALSE(s.SignalDBm || s.Quality || s.RxMbps || s.TxMbps);
  }
  {  // 6 GHz
    nlWiFi w;
    parseInterfaceAttrs(ifaceAttrs("wlan1", "six", 5955).attrs(), w);
    EXPECT_EQ(wifiStatus(w, true).Band, "6");
    EXPECT_EQ(wifiStatus(w, true).Channel, 1);
  }
  {  // disconnected: no SSID attribute
    nlWiFi w;
    parseInterfaceAttrs(ifaceAttrs("wlan0", nullptr, 0).attrs(), w);
    WiFiStatus s = wifiStatus(w, true);
    EXPECT_EQ(s.State, "disconnected");
    EXPECT_EQ(s.Band, "");
    EXPECT_EQ(s.Channel, 0);
  }
  {  // an over-long SSID attribute keeps 32 bytes; a truncated attribute stream stops cleanly
    nlWiFi w;
    // The 40-byte SSID must be cut to 32. Dropping the last 3 bytes then breaks the final
    // (frequency) attribute, and the name parsed before it must survive.
    nlBuf b = ifaceAttrs("wlan0", "0123456789012345678901234567890123456789", 2412);
    parseInterfaceAttrs(b.attrs(), w);
    EXPECT_EQ(w.ssid->size(), 32u);
    nlWiFi cut;
    parseInterfaceAttrs(b.attrs().first(b.attrs().size() - 3), cut);
    EXPECT_EQ(cut.name, "wlan0");
  }
}

// Every case carries an SSID and a frequency; only station and P2P client types count as
// connected, and the rest must also hide SSID and band.
TEST(WiFiStatus, OnlyClientInterfacesReportAConnection) {
  struct Case {
    const char* name;
    uint32_t iftype;
    const char* want;
  };
  const Case cases[] = {
      {"station", NL80211_IFTYPE_STATION, "connected"},
      {"P2P client", NL80211_IFTYPE_P2P_CLIENT, "connected"},
      {"access point serving its SSID", NL80211_IFTYPE_AP, "disconnected"},
      {"mesh point", NL80211_IFTYPE_MESH_POINT, "disconnected"},
      {"P2P group owner", NL80211_IFTYPE_P2P_GO, "disconnected"},
      {"ad-hoc", NL80211_IFTYPE_ADHOC, "disconnected"},
      {"monitor", NL80211_IFTYPE_MONITOR, "disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlWiFi w;
    parseInterfaceAttrs(ifaceAttrs("wlan0", "home-net", 5180, c.iftype).attrs(), w);
    WiFiStatus s = wifiStatus(w, true);
    EXPECT_EQ(s.State, c.want);
    if (std::string_view(c.want) != "connected") {
      EXPECT_EQ(s.SSID, "");  // the network it serves is not one it is connected to
      EXPECT_EQ(s.Band, "");
    }
  }
  // An interface whose type was not reported is not taken for a station.
  nlWiFi untyped{.name = "wlan9", .ifindex = 4, .ssid = "x", .freqMHz = 2412};
  // An absent iftype is not taken for a client, even with an SSID.
  EXPECT_EQ(wifiStatus(untyped, true).State, "disconnected");
}

// What the kernel says about this machine's Wi-Fi, read apart from netlink: cfg80211 (the module
// that registers the nl80211 family) shows under /sys/module when loaded or built in, and each
// Wi-Fi interface has a phy80211 link in sysfs.
struct MachineWiFi {
  // The cfg80211 module directory stands for the nl80211 family being available; devices are
  // interfaces with a phy80211 link, sorted for comparison. The error-code iterator yields
  // nothing, rather than throwing, when /sys/class/net cannot be read.
  bool family = std::filesystem::exists("/sys/module/cfg80211");
  std::vector<std::string> devices;
  MachineWiFi() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec))
      if (std::filesystem::exists(e.path() / "phy80211")) devices.push_back(e.path().filename().string());
    std::sort(devices.begin(), devices.end());
  }
};

TEST(WiFi, NoFamilyOrDeviceIsNotAnError) {
  // Without nl80211 the reading is unreadable with reason driver; with it, ok, one adapter per
  // Wi-Fi interface (none is not an error).
  MachineWiFi m;
  WiFiResult r = NewLinux()->WiFi(false);
  if (!m.family) {
    EXPECT_EQ(r.State, kWiFiUnreadable);
    EXPECT_EQ(r.Reason, kWiFiReasonDriver);
    EXPECT_TRUE(r.Adapters.empty());
    return;
  }
  EXPECT_EQ(r.State, kWiFiOK);
  EXPECT_EQ(r.Reason, "");
  std::vector<std::string> got;
  for (const WiFiStatus& a : r.Adapters) got.push_back(a.ID);
  std::sort(got.begin(), got.end());
  // The sorted adapter IDs must equal the sysfs list exactly, so an interface missing on either
  // side fails.
  EXPECT_EQ(got, m.devices);
}

TEST(WiFi, AdapterStateFollowsTheLink) {
  MachineWiFi m;
  if (m.devices.empty()) GTEST_SKIP() << "machine lacks a Wi-Fi device";
  WiFiResult r = NewLinux()->WiFi(false);
  ASSERT_EQ(r.State, kWiFiOK);
  for (const WiFiStatus& a : r.Adapters) {
    SCOPED_TRACE(a.ID);
    // operstate serves only as a bound: a down link must not report connected, while any other
    // state allows all three.
    std::ifstream f("/sys/class/net/" + a.ID + "/operstate");
    std::string oper;
    f >> oper;
    EXPECT_THAT(a.State, ::testing::AnyOf(kWiFiConnected, kWiFiDisconnected, kWiFiUnreadable));
    // An interface the kernel has down cannot be associated.
    if (oper == "down") EXPECT_NE(a.State, kWiFiConnected);
    EXPECT_EQ(a.SSID, "");  // not asked for
  }
}

TEST(Resolvers, ResolvConfAndPicking) {
  // The double space still splits into two words, fe80::1%eth0 loses its zone, and "nameserver
  // bad" is dropped.
  EXPECT_EQ(resolvConfServers("# c\nnameserver 192.0.2.53\nnameserver  fe80::1%eth0\nsearch x\nnameserver bad\n"),
            (std::vector<std::string>{"192.0.2.53", "fe80::1"}));
  std::vector<IfaceInfo> ifs(3);
  ifs[0] = {.ID = "vpn0", .Name = "vpn0", .DNS = {"10.0.0.53"}, .Up = true};
  ifs[1] = {.ID = "eth0", .Name = "eth0", .Gateways = {"192.168.1.1"}, .DNS = {"192.168.1.1", "10.0.0.53"}, .Up = true};
  ifs[2] = {.ID = "eth1", .Name = "eth1", .Gateways = {"192.168.2.1"}, .DNS = {"192.168.2.1"}, .Up = false};
  EXPECT_EQ(pickSystemResolvers(ifs), (std::vector<std::string>{"192.168.1.1", "10.0.0.53"}));
}

TEST(ResolveIPv4Gateway, MetricsTiesAndPreference) {
  auto iface = [](std::string name, std::optional<int64_t> metric, bool up = true, bool lo = false) {
    IfaceInfo i;
    i.ID = i.Name = name;
    i.Up = up;
    i.IsLoopback = lo;
    i.IPv4Default = IPv4Default{"gw-" + name, metric};
    return i;
  };
  using P = std::pair<std::string, std::string>;
  // "none" lacks a metric, b and c tie at 10, "down" is down and "lo" is loopback, so with no
  // preference b wins. Naming a down or unknown interface gives two empty strings; naming "none"
  // chooses it.
  std::vector<IfaceInfo> ifs = {iface("none", std::nullopt), iface("a", 20), iface("b", 10), iface("c", 10),
                                iface("down", 1, false), iface("lo", 0, true, true)};
  EXPECT_EQ(ResolveIPv4Gateway(ifs, ""), (P{"gw-b", "b"}));  // lowest, first of a tie
  EXPECT_EQ(ResolveIPv4Gateway(ifs, "a"), (P{"gw-a", "a"}));
  EXPECT_EQ(ResolveIPv4Gateway(ifs, "none"), (P{"gw-none", "none"}));
  EXPECT_EQ(ResolveIPv4Gateway(ifs, "down"), P{});
  EXPECT_EQ(ResolveIPv4Gateway(ifs, "nosuch"), P{});
  // A missing metric loses to any real one, even 1000.
  EXPECT_EQ(ResolveIPv4Gateway({iface("none", std::nullopt), iface("x", 1000)}, ""), (P{"gw-x", "x"}));
  EXPECT_EQ(ResolveIPv4Gateway({}, ""), P{});
}

}  // namespace
}  // namespace quorvin::agent::platform
