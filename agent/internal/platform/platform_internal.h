// Pieces of the Linux platform shared by its files and tests: the echo payload, the echo status
// names and their reason codes, the Wi-Fi figures from nl80211 attributes, and the choice of DNS
// servers. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/platform/platform.h"

namespace quorvin::agent::platform {

inline constexpr char kPingText[] = "quorvin-probe";
inline constexpr int64_t kMaxPayload = 65500;

// The 13 bytes of the probe text, or min(size, 65500) bytes cycling through it.
std::string pingPayload(int64_t size);

// Echo status codes, numbered as the agent reports them everywhere.
enum IPStatus : int {
  kDestNetUnreachable = 11002,
  kDestHostUnreachable = 11003,
  kDestProtUnreachable = 11004,
  kDestPortUnreachable = 11005,
  kPacketTooBig = 11009,
  kReqTimedOut = 11010,
  kTTLExpiredTransit = 11013,
  kTTLExpiredReassem = 11014,
  kParamProblem = 11015,
  kSourceQuench = 11016,
  kGeneralFailure = 11050,
};
int mapIPStatus(int status);           // 3 for 11002..11005, 1 for 11010, else 9
std::string ipStatusName(int status);  // "IP_REQ_TIMED_OUT (11010)" or "IP_STATUS 11040"
// The status of an ICMP error message (type, code), and of a failed send's errno.
int statusFromICMP(int type, int code);
int statusFromErrno(int err);

// What one nl80211 interface and its station entry told.
struct nlWiFi {
  std::string name;
  uint32_t ifindex = 0;
  std::optional<std::string> ssid;  // present while associated, or while serving a network
  std::optional<uint32_t> iftype;   // NL80211_IFTYPE_*
  uint32_t freqMHz = 0;
  std::optional<int64_t> signalDBm;
  uint32_t rxBitrate100k = 0;  // units of 100 kbit/s, 0 unknown
  uint32_t txBitrate100k = 0;
  bool station = false;  // a station entry (the access point) was reported
};
// Parses the attributes of one NL80211_CMD_NEW_INTERFACE message into w (name, type, ssid, frequency).
void parseInterfaceAttrs(std::span<const uint8_t> attrs, nlWiFi& w);
// Parses the attributes of one NL80211_CMD_NEW_STATION message into w (signal and rates).
void parseStationAttrs(std::span<const uint8_t> attrs, nlWiFi& w);
// Whether the interface is a client of a network (station or P2P client): an access point, mesh
// point or P2P group owner also carries an SSID, but that is the network it serves.
bool wifiClient(const nlWiFi& w);
WiFiStatus wifiStatus(const nlWiFi& w, bool includeSSID);
// The whole reading over nl80211; unreadable with reason driver when nl80211 cannot be asked.
WiFiResult readWiFi(bool includeSSID);

std::string bandFromFrequencyMHz(uint32_t f);
int64_t channelFromFrequencyMHz(uint32_t f);
int64_t qualityFromDBm(int64_t dbm);  // the inverse of quality/2 - 100, clamped to 0..100
double round1(double v);

// The DNS servers of `ifaces` that are up and not loopback: gateway-bearing ones first.
std::vector<std::string> pickSystemResolvers(const std::vector<IfaceInfo>& ifaces);
// The nameserver lines of a resolv.conf text.
std::vector<std::string> resolvConfServers(std::string_view text);

}  // namespace quorvin::agent::platform
