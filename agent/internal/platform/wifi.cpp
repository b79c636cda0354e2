// Wi-Fi state over nl80211 (libnl-genl for the generic-netlink exchange, libmnl to read the
// attributes): one dump of the wireless interfaces, then one station dump per associated one.
#include <libmnl/libmnl.h>
#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <cmath>
#include <functional>

#include "agent/internal/platform/platform_internal.h"

namespace quorvin::agent::platform {

namespace {

// Calls f(type, attr) for every well-formed attribute of the stream.
void eachAttr(std::span<const uint8_t> attrs, const std::function<void(uint16_t, const nlattr*)>& f) {
  // No explicit empty check is needed: mnl_attr_ok is false when fewer bytes remain than an
  // attribute header, and the walk ends at the first malformed attribute.
  const auto* a = reinterpret_cast<const nlattr*>(attrs.data());
  int len = static_cast<int>(attrs.size());
  while (mnl_attr_ok(a, len)) {
    f(mnl_attr_get_type(a), a);
    len -= static_cast<int>(MNL_ALIGN(a->nla_len));
    a = mnl_attr_next(a);
  }
}

std::span<const uint8_t> payloadOf(const nlattr* a) {
  return {static_cast<const uint8_t*>(mnl_attr_get_payload(a)), mnl_attr_get_payload_len(a)};
}

// Rates are in units of 100 kbit/s; the 32-bit value wins when nonzero, else the 16-bit one, else
// 0.
uint32_t bitrate(const nlattr* rate) {
  uint32_t r32 = 0, r16 = 0;
  eachAttr(payloadOf(rate), [&](uint16_t t, const nlattr* a) {
    if (t == NL80211_RATE_INFO_BITRATE32 && mnl_attr_get_payload_len(a) >= 4) r32 = mnl_attr_get_u32(a);
    if (t == NL80211_RATE_INFO_BITRATE && mnl_attr_get_payload_len(a) >= 2) r16 = mnl_attr_get_u16(a);
  });
  return r32 ? r32 : r16;
}

}  // namespace

// Each field is set only when its attribute is present and long enough; the SSID is taken as raw
// bytes, cut to 32, without validation.
void parseInterfaceAttrs(std::span<const uint8_t> attrs, nlWiFi& w) {
  eachAttr(attrs, [&](uint16_t t, const nlattr* a) {
    const uint16_t len = mnl_attr_get_payload_len(a);
    if (t == NL80211_ATTR_IFNAME && mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) w.name = mnl_attr_get_str(a);
    if (t == NL80211_ATTR_IFINDEX && len >= 4) w.ifindex = mnl_attr_get_u32(a);
    if (t == NL80211_ATTR_IFTYPE && len >= 4) w.iftype = mnl_attr_get_u32(a);
    if (t == NL80211_ATTR_SSID)
      w.ssid = std::string(static_cast<const char*>(mnl_attr_get_payload(a)), std::min<uint16_t>(len, 32));
    if (t == NL80211_ATTR_WIPHY_FREQ && len >= 4) w.freqMHz = mnl_attr_get_u32(a);
  });
}

void parseStationAttrs(std::span<const uint8_t> attrs, nlWiFi& w) {
  eachAttr(attrs, [&](uint16_t t, const nlattr* a) {
    if (t != NL80211_ATTR_STA_INFO) return;
    // Marked before the inner walk, so even a station entry with no usable fields counts as seen.
    w.station = true;
    eachAttr(payloadOf(a), [&](uint16_t st, const nlattr* s) {
      if (st == NL80211_STA_INFO_SIGNAL && mnl_attr_get_payload_len(s) >= 1)
        w.signalDBm = static_cast<int8_t>(mnl_attr_get_u8(s));
      if (st == NL80211_STA_INFO_RX_BITRATE) w.rxBitrate100k = bitrate(s);
      if (st == NL80211_STA_INFO_TX_BITRATE) w.txBitrate100k = bitrate(s);
    });
  });
}

bool wifiClient(const nlWiFi& w) {
  // An interface whose type was never reported is not a client.
  return w.iftype && (*w.iftype == NL80211_IFTYPE_STATION || *w.iftype == NL80211_IFTYPE_P2P_CLIENT);
}

WiFiStatus wifiStatus(const nlWiFi& w, bool includeSSID) {
  WiFiStatus s;
  s.ID = s.Name = w.name;
  // Without an SSID, or on a non-client interface such as an access point, the adapter reports
  // disconnected.
  if (!w.ssid || !wifiClient(w)) {
    s.State = kWiFiDisconnected;
    return s;
  }
  s.State = kWiFiConnected;
  if (includeSSID) s.SSID = *w.ssid;
  s.Band = bandFromFrequencyMHz(w.freqMHz);
  s.Channel = channelFromFrequencyMHz(w.freqMHz);
  if (w.signalDBm) {
    s.SignalDBm = w.signalDBm;
    s.Quality = qualityFromDBm(*w.signalDBm);
  }
  // Rates of 0 stay unset; 8667 hundreds of kbit/s become 866.7 Mbps.
  if (w.rxBitrate100k) s.RxMbps = round1(w.rxBitrate100k / 10.0);
  if (w.txBitrate100k) s.TxMbps = round1(w.txBitrate100k / 10.0);
  return s;
}

// Frequencies in the gaps between bands, or outside them, give an empty band.
std::string bandFromFrequencyMHz(uint32_t f) {
  if (f >= 2400 && f <= 2500) return "2.4";
  if (f >= 4900 && f <= 5899) return "5";
  if (f >= 5925 && f <= 7125) return "6";
  return "";
}

int64_t channelFromFrequencyMHz(uint32_t f) {
  // A frequency off the 5 MHz grid gives channel 0.
  auto exact = [](uint32_t d) -> int64_t { return d % 5 == 0 ? d / 5 : 0; };
  if (f == 2484) return 14;
  // 2.4 GHz channels count from 2407 MHz: 2412 is 1, 2472 is 13; 2484 is the lone exception
  // handled above.
  if (f >= 2412 && f <= 2472) return exact(f - 2407);
  // 5 GHz counts from 5000 MHz, e.g. 5180 gives 36; 6 GHz counts from 5950, so 5955 gives 1.
  if (f >= 5160 && f <= 5885) return exact(f - 5000);
  if (f >= 5955 && f <= 7115) return exact(f - 5950);
  return 0;
}

// Linear from -100 dBm (0) to -50 dBm (100), clamped at both ends; -60 dBm gives 80.
int64_t qualityFromDBm(int64_t dbm) { return std::clamp<int64_t>(2 * (dbm + 100), 0, 100); }

// Rounds to one decimal, e.g. 866.66 becomes 866.7.
double round1(double v) { return std::round(v * 10) / 10; }

namespace {

struct genlSock {
  // May be null when allocation fails; readWiFi checks it before use.
  nl_sock* s = nl_socket_alloc();
  ~genlSock() {
    if (s) nl_socket_free(s);
  }
};

using msgFn = std::function<void(std::span<const uint8_t>)>;

int onValid(nl_msg* msg, void* arg) {
  nlmsghdr* nlh = nlmsg_hdr(msg);
  auto* g = static_cast<genlmsghdr*>(nlmsg_data(nlh));
  // Hands the callback only the attribute bytes after the generic-netlink header.
  const auto* data = reinterpret_cast<const uint8_t*>(genlmsg_attrdata(g, 0));
  (*static_cast<msgFn*>(arg))(std::span<const uint8_t>(data, size_t(genlmsg_attrlen(g, 0))));
  return NL_OK;
}

// One dump request; false when it could not be made.
bool dumpCmd(nl_sock* s, int family, uint8_t cmd, uint32_t ifindex, msgFn fn) {
  nl_msg* msg = nlmsg_alloc();
  if (!msg) return false;
  genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, cmd, 0);
  // An index of 0 sends no interface filter.
  if (ifindex) nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex);
  // Each call replaces the socket's valid-message callback with one bound to its own fn, so dumps
  // on the same socket must run one after another.
  nl_socket_modify_cb(s, NL_CB_VALID, NL_CB_CUSTOM, onValid, &fn);
  int rc = nl_send_auto(s, msg);
  nlmsg_free(msg);
  if (rc < 0) return false;
  // Receives until the dump ends, so every callback for this request has run before returning.
  return nl_recvmsgs_default(s) >= 0;
}

}  // namespace

WiFiResult readWiFi(bool includeSSID) {
  WiFiResult unreadable{kWiFiUnreadable, kWiFiReasonDriver, {}};
  genlSock sock;
  // Any failure before the interface list is read reports the whole Wi-Fi state as unreadable.
  if (!sock.s || genl_connect(sock.s) < 0) return unreadable;
  const int family = genl_ctrl_resolve(sock.s, NL80211_GENL_NAME);
  if (family < 0) return unreadable;
  std::vector<nlWiFi> ifs;
  if (!dumpCmd(sock.s, family, NL80211_CMD_GET_INTERFACE, 0, [&](std::span<const uint8_t> a) {
        nlWiFi w;
        parseInterfaceAttrs(a, w);
        // Entries without a name are dropped.
        if (!w.name.empty()) ifs.push_back(std::move(w));
      }))
    return unreadable;
  WiFiResult r{kWiFiOK, "", {}};
  for (nlWiFi& w : ifs) {
    if (w.ssid && w.ifindex && wifiClient(w)) {
      // The station entry of a client interface is its access point; a failed dump only loses
      // the signal and rates.
      dumpCmd(sock.s, family, NL80211_CMD_GET_STATION, w.ifindex,
              [&](std::span<const uint8_t> a) { if (!w.station) parseStationAttrs(a, w); });
    }
    r.Adapters.push_back(wifiStatus(w, includeSSID));
  }
  return r;
}

}  // namespace quorvin::agent::platform
