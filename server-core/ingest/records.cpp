/*
 * Stores what an agent reports about its surroundings inside ingest's open transaction. Device
 * inventory items are upserted into the site's devices table keyed by site and MAC. An interface
 * snapshot first reads agent_wifi for the last applied sequence and content hash, then gathers the
 * round's Wi-Fi figures with wifiNumericsForRound, normalizes the list with appliedInterfaces and
 * hashes both through ifaceHashStream. The interfaces rows are deleted and reinserted only when
 * that hash differs, while the agent_wifi row is upserted for every accepted snapshot.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "base/json/json.h"
#include "base/text/text.h"
#include "server-core/ingest/records_internal.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::ingest {

using store::Arg;

std::string cut(std::string_view s, size_t n) { return base::text::TruncateRunes(s, n); }

namespace {

// A figure for an integer column: absent unless finite and within int64 after truncation.
std::optional<int64_t> intFigure(double v) {
  // Truncates toward zero, so a signal of -72.9 becomes -72 and 99.6 percent becomes 99; NaN and
  // infinities are absent rather than stored.
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // 2^63 is exactly representable; every double below it (and at or above -2^63) fits.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

// Real columns keep the value as is; only NaN and infinities become absent.
std::optional<double> realFigure(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// A length prefix before each text keeps field boundaries fixed: "ab" then "c" gives 2:ab1:c,
// while "a" then "bc" gives 1:a2:bc, so the two hash differently.
void field(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// An empty text becomes an absent value, so the column gets no value instead of an empty string.
std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::map<std::string, wifiNumeric> wifiNumericsForRound(const std::vector<tel::Metric>& metrics,
                                                        Time sampled_at) {
  std::map<std::string, wifiNumeric> out;
  for (const tel::Metric& m : metrics) {
    // Only metrics stamped with exactly the snapshot's time count; a target's entry is created
    // only when one of its figures is usable, and a later metric of the same kind and target
    // overwrites an earlier one.
    if (!m.TS.Equal(sampled_at)) continue;
    if (m.Kind == "wifi.signal_dbm") {
      if (auto v = intFigure(m.Value)) out[m.Target].signalDBm = v;
    } else if (m.Kind == "wifi.quality_pct") {
      if (auto v = intFigure(m.Value)) out[m.Target].qualityPct = v;
    } else if (m.Kind == "wifi.link_rx_mbps") {
      if (auto v = realFigure(m.Value)) out[m.Target].rxMbps = v;
    } else if (m.Kind == "wifi.link_tx_mbps") {
      if (auto v = realFigure(m.Value)) out[m.Target].txMbps = v;
    }
  }
  return out;
}

std::vector<tel::InterfaceState> appliedInterfaces(const std::vector<tel::InterfaceState>& in) {
  std::vector<tel::InterfaceState> out;
  std::set<std::string> seen;
  for (const tel::InterfaceState& s : in) {
    // Duplicates are found after cutting, so two names that agree in their first 256 characters
    // count as one and the later entry is dropped.
    std::string name = cut(s.Name, kMaxIfaceName);
    if (!seen.insert(name).second) continue;  // the table holds one row per name
    tel::InterfaceState a = s;
    a.Name = std::move(name);
    if (a.WiFi) a.WiFi->SSID = cut(a.WiFi->SSID, kMaxSSID);
    out.push_back(std::move(a));
  }
  return out;
}

std::string nullFloat64Key(std::optional<double> v) {
  if (!v) return "-";
  return base::text::FormatFloatG(*v);
}

std::string encodeSlice(const std::vector<std::string>& list) {
  // An empty list and a failed encoding both give "", so the stored text cannot tell them apart.
  if (list.empty()) return "";
  base::Result<std::string> s = base::json::Marshal(list);
  return s ? *s : "";
}

std::string encodeMap(const std::map<std::string, std::string>& m) {
  if (m.empty()) return "";
  base::Result<std::string> s = base::json::Marshal(m);
  return s ? *s : "";
}

std::string ifaceHashStream(const std::vector<tel::InterfaceState>& ifaces,
                            const std::map<std::string, wifiNumeric>& figures) {
  // Sorts pointers by name so the stream, and hence the hash, does not depend on the order in
  // which the agent listed its interfaces; the list itself is left untouched.
  std::vector<const tel::InterfaceState*> order;
  order.reserve(ifaces.size());
  for (const tel::InterfaceState& s : ifaces) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->Name < b->Name; });
  std::string out;
  for (const tel::InterfaceState* s : order) {
    field(out, s->Name);
    field(out, encodeSlice(s->Addrs));
    field(out, s->Gateway);
    field(out, encodeSlice(s->DNS));
    field(out, s->Up ? "true" : "false");
    field(out, s->IsWireless ? "true" : "false");
    if (s->WiFi) {
      field(out, s->WiFi->State);
      field(out, s->WiFi->Reason);
      field(out, s->WiFi->SSID);
      field(out, s->WiFi->Band);
      field(out, std::to_string(s->WiFi->Channel));
    } else {
      // A single "-" field marks an interface without Wi-Fi details, in place of the five fields
      // written above.
      field(out, "-");
    }
    // An interface with no figures this round hashes as four "-" fields, the same as one whose
    // figures were all unusable.
    wifiNumeric f;
    if (auto it = figures.find(s->Name); it != figures.end()) f = it->second;
    field(out, f.signalDBm ? std::to_string(*f.signalDBm) : "-");
    field(out, f.qualityPct ? std::to_string(*f.qualityPct) : "-");
    field(out, nullFloat64Key(f.rxMbps));
    field(out, nullFloat64Key(f.txMbps));
  }
  return out;
}

uint64_t ifaceContentHash(const std::vector<tel::InterfaceState>& ifaces,
                          const std::map<std::string, wifiNumeric>& figures) {
  // FNV-1a 64: start from the offset basis, then for each byte xor it in and multiply by the FNV
  // prime, letting the product wrap modulo 2^64.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : ifaceHashStream(ifaces, figures)) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

Error applyInventory(const Context& ctx, store::Tx& tx, std::string_view /*agent_id*/,
                     std::string_view site_id, const tel::InventoryItem& item, Time received) {
  // Other kinds and device removals return success without touching the table, so they never fail
  // the transaction.
  if (item.Kind != "device" || item.Op == "remove") return Error();
  std::string mac = cut(item.MAC, kMaxDeviceField);
  // The id joins the site and the cut MAC, so the same MAC seen by any agent of the site maps to
  // one row; on conflict id and first_seen keep their first values while ip, hostname, vendor and
  // last_seen follow the latest item.
  std::string id = std::string(site_id) + "/" + mac;
  Result<store::ExecResult> res = tx.Exec(
      ctx,
      "INSERT INTO devices(id, site_id, mac, ip, hostname, vendor, first_seen, last_seen) "
      "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(site_id, mac) DO UPDATE SET ip=excluded.ip, "
      "hostname=excluded.hostname, vendor=excluded.vendor, last_seen=excluded.last_seen",
      {id, site_id, mac, cut(item.IP, kMaxDeviceField), cut(item.Hostname, kMaxDeviceField),
       cut(item.Vendor, kMaxDeviceField), received, received});
  if (!res) return base::errors::Wrap(res.error(), "upsert device");
  return Error();
}

Error applyInterfaceSnapshot(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                             const std::vector<tel::Metric>& metrics, uint64_t sequence,
                             const tel::InterfaceSnapshot& snap, Time received) {
  int64_t lastSeq = 0;
  std::optional<int64_t> storedHash;
  Error err = tx.QueryRow(ctx, "SELECT last_sequence, iface_hash FROM agent_wifi WHERE agent_id=?",
                          {agent_id})
                  .Scan(lastSeq, storedHash);
  // No row yet means this agent's first snapshot and is not an error; any other read failure
  // aborts.
  bool haveRow = !err;
  if (err && !base::errors::Is(err, store::ErrNoRows())) return base::errors::Wrap(err, "read agent wifi");
  // Compared as unsigned, so sequences from 2^63 on, stored as negative numbers, still rank above
  // smaller ones; an equal sequence is skipped too, so a redelivered packet changes nothing.
  if (haveRow && seqFromColumn(lastSeq) >= sequence) return Error();

  std::map<std::string, wifiNumeric> figures = wifiNumericsForRound(metrics, snap.SampledAt);
  std::vector<tel::InterfaceState> ifaces =
      appliedInterfaces(snap.Interfaces ? *snap.Interfaces : std::vector<tel::InterfaceState>{});
  // Reinterpreted as signed to fit the integer column; the stored value is read back in the same
  // form, so the comparison below matches bit for bit.
  int64_t hash = static_cast<int64_t>(ifaceContentHash(ifaces, figures));

  // A missing row or a NULL hash forces a rewrite, as does any change in names, addresses, Wi-Fi
  // state or figures; rows are replaced wholesale by delete then insert.
  if (!haveRow || !storedHash || *storedHash != hash) {
    if (Result<store::ExecResult> r = tx.Exec(ctx, "DELETE FROM interfaces WHERE agent_id=?", {agent_id}); !r) {
      return base::errors::Wrap(r.error(), "delete interfaces");
    }
    for (const tel::InterfaceState& s : ifaces) {
      wifiNumeric f;
      if (auto it = figures.find(s.Name); it != figures.end()) f = it->second;
      // Args view their text, so every text lives in a local until the statement has run.
      std::string id = std::string(agent_id) + "/" + s.Name;
      std::string addrs = encodeSlice(s.Addrs), dns = encodeSlice(s.DNS);
      std::optional<std::string> state, reason, ssid, band;
      std::optional<int64_t> channel;
      if (s.WiFi) {
        state = nonEmpty(s.WiFi->State);
        reason = nonEmpty(s.WiFi->Reason);
        ssid = nonEmpty(s.WiFi->SSID);
        band = nonEmpty(s.WiFi->Band);
        // The channel is stored whenever Wi-Fi details exist, even when 0, while empty Wi-Fi texts
        // become absent.
        channel = s.WiFi->Channel;
      }
      const Arg args[] = {id, agent_id, s.Name, addrs, s.Gateway, dns, s.Up, s.IsWireless, state,
                          reason, ssid, band, channel, f.signalDBm, f.qualityPct, f.rxMbps,
                          f.txMbps, received};
      Result<store::ExecResult> r = tx.Exec(
          ctx,
          "INSERT INTO interfaces(id, agent_id, name, addrs, gateway, dns, up, is_wireless, "
          "wifi_state, wifi_reason, wifi_ssid, wifi_band, wifi_channel, wifi_signal_dbm, "
          "wifi_quality_pct, wifi_rx_mbps, wifi_tx_mbps, updated_at) "
          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          std::span<const Arg>(args));
      if (!r) return base::errors::Wrap(r.error(), "insert interface");
    }
  }

  std::optional<std::string> gw, iface;
  if (snap.DefaultRoute) {
    gw = nonEmpty(snap.DefaultRoute->Gateway);
    iface = nonEmpty(snap.DefaultRoute->Interface);
  }
  // Runs for every accepted snapshot, even when the interfaces were unchanged, so last_sequence
  // and sampled_at advance and an older packet arriving later is turned away by the sequence
  // check.
  Result<store::ExecResult> r = tx.Exec(
      ctx,
      "INSERT INTO agent_wifi(agent_id, state, reason, sampled_at, last_sequence, "
      "default_gateway, default_interface, iface_hash) VALUES(?,?,?,?,?,?,?,?) "
      "ON CONFLICT(agent_id) DO UPDATE SET state=excluded.state, reason=excluded.reason, "
      "sampled_at=excluded.sampled_at, last_sequence=excluded.last_sequence, "
      "default_gateway=excluded.default_gateway, default_interface=excluded.default_interface, "
      "iface_hash=excluded.iface_hash",
      {agent_id, snap.WiFiState, nonEmpty(snap.WiFiReason), snap.SampledAt, seqColumn(sequence),
       gw, iface, hash});
  if (!r) return base::errors::Wrap(r.error(), "upsert agent wifi");
  return Error();
}

}  // namespace quorvin::servercore::ingest
