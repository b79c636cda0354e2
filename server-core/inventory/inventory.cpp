/*
 * Reads the LAN inventory tables for a site or an agent, and ages out old devices. ListDevices
 * maps the devices table to Device values. ListInterfaces first reads the agent's agent_wifi row
 * through ReadCollection, then its interface rows. Retention turns two integer settings into
 * windows with WindowsFor and deletes across all sites in one statement. Throughout, NULL text
 * columns become empty strings and JSON list columns go through DecodeList.
 */
#include "server-core/inventory/inventory.h"

#include <utility>

#include "server-core/settings/keys.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::inventory {

using base::time::Duration;
using base::time::Hour;
using base::time::Time;

// Examples: (7, 1) gives 7 days and 1 day; (7, 10) and (7, 0) give 7 days for both; any
// normal_days of 0 or less turns retention off.
std::optional<RetentionWindows> WindowsFor(int64_t normal_days, int64_t random_days) {
  if (normal_days <= 0) return std::nullopt;
  const Duration day = Hour * 24;
  RetentionWindows w{day * normal_days, day * normal_days};
  // A longer random-address window than the normal one would keep throw-away addresses longer
  // than real ones; it falls back to the normal window instead.
  if (random_days > 0 && random_days <= normal_days) w.Random = day * random_days;
  return w;
}

std::vector<std::string> DecodeList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // On any decode error the result is discarded, so callers see either the whole list or an empty
  // one.
  if (base::json::Unmarshal(text, out)) return {};
  return out;
}

Result<std::vector<Device>> Service::ListDevices(const Context& ctx, std::string_view site_id) const {
  // DESC puts the NULL last_seen rows last.
  return store::CollectRows<Device>(
      db_->Query(ctx,
                 "SELECT mac, ip, hostname, vendor, first_seen, last_seen FROM devices "
                 "WHERE site_id = ? ORDER BY last_seen DESC",
                 {site_id}),
      [](store::Rows& rows, Device& d) {
        std::optional<std::string> ip, hostname, vendor;
        if (Error err = rows.Scan(d.MAC, ip, hostname, vendor, d.FirstSeen, d.LastSeen))
          return err;
        d.IP = ip.value_or("");
        d.Hostname = hostname.value_or("");
        d.Vendor = vendor.value_or("");
        return Error();
      });
}

namespace {

// Fills c from the agent's agent_wifi row. With no row it returns no error and leaves c as given,
// which for ListInterfaces is still empty.
Error ReadCollection(const Context& ctx, store::DB& db, std::string_view agent_id, WiFiCollection& c) {
  std::string state;
  std::optional<std::string> reason, gateway, iface;
  std::optional<Time> sampled_at;
  Error err = db.QueryRow(ctx,
                          "SELECT state, reason, sampled_at, default_gateway, default_interface "
                          "FROM agent_wifi WHERE agent_id = ?",
                          {agent_id})
                  .Scan(state, reason, sampled_at, gateway, iface);
  if (base::errors::Is(err, store::ErrNoRows())) return Error();
  if (err) return err;
  c.State = std::move(state);
  c.Reason = reason.value_or("");
  c.SampledAt = sampled_at;
  if (gateway || iface) c.Route = DefaultRoute{gateway.value_or(""), iface.value_or("")};
  return Error();
}

}  // namespace

InterfaceListing Service::ListInterfaces(const Context& ctx, std::string_view agent_id) const {
  InterfaceListing out;
  // A failed collection read returns before the interface query runs, so Interfaces stays empty.
  if (Error err = ReadCollection(ctx, *db_, agent_id, out.Collection)) {
    out.Err = std::move(err);
    return out;
  }
  Result<store::Rows> rows = db_->Query(
      ctx,
      "SELECT name, addrs, gateway, dns, up, is_wireless, updated_at, wifi_state, wifi_reason, "
      "wifi_ssid, wifi_band, wifi_channel, wifi_signal_dbm, wifi_quality_pct, wifi_rx_mbps, "
      "wifi_tx_mbps FROM interfaces WHERE agent_id = ? ORDER BY name",
      {agent_id});
  // A row that does not scan drops what was read; a cursor that fails later keeps it.
  out.Err = store::ForEachRow(std::move(rows), [&out](store::Rows& r) -> Error {
    Interface i;
    std::optional<std::string> addrs, gateway, dns, state, reason, ssid, band;
    std::optional<int64_t> up, wireless, channel;
    InterfaceWiFi w;
    if (Error err = r.Scan(i.Name, addrs, gateway, dns, up, wireless, i.UpdatedAt, state, reason, ssid,
                           band, channel, w.SignalDBM, w.QualityPct, w.RxMbps, w.TxMbps)) {
      out.Interfaces.clear();
      return err;
    }
    // NULL or unparsable list columns become empty lists, never an error.
    i.Addrs = DecodeList(addrs.value_or(""));
    i.DNS = DecodeList(dns.value_or(""));
    i.Gateway = gateway.value_or("");
    // Flags are integer columns: NULL reads as false and any non-zero value, such as 2, reads as
    // true.
    i.Up = up.value_or(0) != 0;
    i.IsWireless = wireless.value_or(0) != 0;
    // The Wi-Fi block exists only when wifi_state is non-NULL. The four figures were scanned
    // straight into w and keep NULL as absent.
    if (state) {
      w.State = std::move(*state);
      w.Reason = reason.value_or("");
      w.SSID = ssid.value_or("");
      w.Band = band.value_or("");
      w.Channel = channel.value_or(0);
      i.WiFi = std::move(w);
    }
    out.Interfaces.push_back(std::move(i));
    return Error();
  });
  return out;
}

int64_t Service::IntSetting(const Context& ctx, std::string_view key) const {
  // Only the first member of the pair returned by the settings service is used.
  if (settings_ != nullptr) return settings_->Int(ctx, key).first;
  // Without a settings service the key's declared default is used, or 0 for a key with no bounds.
  // For the normal window, 0 means retention is off.
  std::optional<settings::IntBounds> b = settings::BoundsOf(key);
  return b ? b->Default : 0;
}

Result<int64_t> Service::Retention(const Context& ctx) const {
  std::optional<RetentionWindows> w = WindowsFor(IntSetting(ctx, settings::kDeviceRetentionDays),
                                                 IntSetting(ctx, settings::kDeviceRandomMacRetentionDays));
  // With retention off nothing is deleted and the database is not touched.
  if (!w) return int64_t{0};
  // Each cutoff is now minus its window, and the first bound parameter is the random one. With
  // 1-day and 7-day windows, a MAC such as 0A:… lowercases to 0a, whose second character a selects
  // now - 1 day, while 00:… uses now - 7 days.
  const Time now = base::time::NowFrom(clock_).UTC();
  // The second hex digit carries the locally administered bit of the first octet, which
  // randomised addresses set.
  Result<store::ExecResult> res = db_->Exec(
      ctx,
      "DELETE FROM devices WHERE last_seen IS NOT NULL AND last_seen < "
      "CASE WHEN substr(lower(mac), 2, 1) IN ('2', '3', '6', '7', 'a', 'b', 'e', 'f') THEN ? ELSE ? END",
      {now.Add(-w->Random), now.Add(-w->Normal)});
  if (!res) return res.error();
  // rows_affected counts the deleted devices over every site.
  return res->rows_affected;
}

}  // namespace quorvin::servercore::inventory
