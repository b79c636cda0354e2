// The read side of the LAN inventory that ingest keeps: a site's discovered devices, one agent's
// interfaces with their Wi-Fi details and its Wi-Fi collection state, and the hourly ageing-out of
// devices. The service holds nothing but its handles, so it is safe to share between threads.
// Every read goes through the writer connection, not the reader pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/settings/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::inventory {

using base::Context;
using base::Error;
using base::Result;

// One discovered LAN device of a site.
struct Device {
  std::string MAC;  // as the agent reported it
  std::string IP;
  std::string Hostname;
  std::string Vendor;
  std::optional<base::time::Time> FirstSeen;
  std::optional<base::time::Time> LastSeen;

  bool operator==(const Device&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("mac", &Device::MAC), Field("ip", &Device::IP),
                              Field("hostname", &Device::Hostname), Field("vendor", &Device::Vendor),
                              Field("first_seen", &Device::FirstSeen),
                              Field("last_seen", &Device::LastSeen));
  }
};

// The Wi-Fi details of a wireless interface row.
struct InterfaceWiFi {
  std::string State;  // "connected", "disconnected" or "unreadable" as the agent reports it
  std::string Reason;
  std::string SSID;
  std::string Band;
  int64_t Channel = 0;
  std::optional<int64_t> SignalDBM;
  std::optional<int64_t> QualityPct;
  std::optional<double> RxMbps;
  std::optional<double> TxMbps;

  bool operator==(const InterfaceWiFi&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using W = InterfaceWiFi;
    return base::json::Fields(Field("state", &W::State), Field("reason", &W::Reason, kOmitEmpty),
                              Field("ssid", &W::SSID, kOmitEmpty), Field("band", &W::Band, kOmitEmpty),
                              Field("channel", &W::Channel, kOmitEmpty),
                              Field("signal_dbm", &W::SignalDBM), Field("quality_pct", &W::QualityPct),
                              Field("rx_mbps", &W::RxMbps), Field("tx_mbps", &W::TxMbps));
  }
};

// One network interface of an agent.
struct Interface {
  std::string Name;
  std::vector<std::string> Addrs;  // always a list, never null
  std::string Gateway;
  std::vector<std::string> DNS;
  bool Up = false;
  bool IsWireless = false;
  std::optional<base::time::Time> UpdatedAt;
  std::optional<InterfaceWiFi> WiFi;  // only on rows that carry a Wi-Fi state

  bool operator==(const Interface&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("name", &Interface::Name), Field("addrs", &Interface::Addrs),
                              Field("gateway", &Interface::Gateway, kOmitEmpty),
                              Field("dns", &Interface::DNS), Field("up", &Interface::Up),
                              Field("is_wireless", &Interface::IsWireless),
                              Field("updated_at", &Interface::UpdatedAt),
                              Field("wifi", &Interface::WiFi, kOmitEmpty));
  }
};

// The agent's default route as its last Wi-Fi collection saw it; a missing column is empty text.
struct DefaultRoute {
  std::string Gateway;
  std::string Interface;
  bool operator==(const DefaultRoute&) const = default;
};

// The collection-level Wi-Fi state of an agent. Stale is the caller's to decide from SampledAt;
// the default route travels beside the collection and is never part of its JSON.
struct WiFiCollection {
  std::string State;  // empty when the agent has no collection row
  std::string Reason;
  std::optional<base::time::Time> SampledAt;
  bool Stale = false;
  std::optional<DefaultRoute> Route;

  bool operator==(const WiFiCollection&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("state", &WiFiCollection::State),
                              Field("reason", &WiFiCollection::Reason, kOmitEmpty),
                              Field("sampled_at", &WiFiCollection::SampledAt),
                              Field("stale", &WiFiCollection::Stale));
  }
};

// What ListInterfaces read. Err set with a non-empty Interfaces means the cursor failed after
// those rows; a failure before the rows leaves Interfaces empty and keeps what Collection got.
struct InterfaceListing {
  WiFiCollection Collection;
  std::vector<Interface> Interfaces;
  Error Err;
};

// The ages after which devices are deleted: random-looking (locally administered) addresses may
// age out sooner than the rest, never later.
struct RetentionWindows {
  base::time::Duration Normal;
  base::time::Duration Random;
  bool operator==(const RetentionWindows&) const = default;
};

// The windows for device_retention_days and device_random_mac_retention_days; absent when
// retention is off (normal_days 0 or less).
std::optional<RetentionWindows> WindowsFor(int64_t normal_days, int64_t random_days);

// The decoded JSON list of strings in text; empty for empty text or anything that is not such a list.
std::vector<std::string> DecodeList(std::string_view text);

class Service {
 public:
  // settings may be null: the integer settings then read as their defaults. clock empty = now.
  Service(store::DB* db, const settings::Service* settings, base::time::Clock clock = {})
      : db_(db), settings_(settings), clock_(std::move(clock)) {}

  // The site's devices, most recently seen first; those never seen last.
  Result<std::vector<Device>> ListDevices(const Context& ctx, std::string_view site_id) const;

  // The agent's Wi-Fi collection and its interfaces by name. A missing collection row is not an
  // error: the collection is then empty and has no default route.
  InterfaceListing ListInterfaces(const Context& ctx, std::string_view agent_id) const;

  // Deletes the devices of every site whose last report is older than their window; returns how
  // many went. Devices never reported are kept.
  Result<int64_t> Retention(const Context& ctx) const;

 private:
  int64_t IntSetting(const Context& ctx, std::string_view key) const;

  store::DB* db_;
  const settings::Service* settings_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::inventory
