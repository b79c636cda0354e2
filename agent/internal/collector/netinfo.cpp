/*
 * Implements the interface and neighbour collectors. InterfaceCollector reads the interface list
 * once per Collect and joins Wi-Fi adapters to interfaces by ID. It emits an up metric for each
 * non-loopback interface plus Wi-Fi link metrics, and a snapshot whose fields depend on the report
 * flags. ARPCollector filters the neighbour table by MAC, then resolves host names through a
 * mutex-guarded cache filled by parallel lookup workers and pruned by age and by size.
 */
#include "agent/internal/collector/netinfo.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "agent/internal/collector/names.h"
#include "agent/internal/netio/resolver.h"
#include "base/net/net.h"
#include "base/text/text.h"

namespace quorvin::agent::collector {

namespace {

using base::time::Millisecond;

// The metric's target is the interface name.
telemetry::Metric linkMetric(Time ts, const std::string& target, const char* kind, const char* layer,
                             const char* unit, double v) {
  return telemetry::Metric{.TS = ts, .Kind = kind, .Target = target, .Layer = layer, .Value = v, .Unit = unit};
}

// A disconnected adapter reports Wi-Fi down and nothing else, and any other state besides
// connected reports nothing. A connected adapter reports up plus each optional reading that is
// present.
void wifiMetrics(std::vector<telemetry::Metric>& out, Time ts, const platform::WiFiStatus& a, const std::string& target) {
  if (a.State == platform::kWiFiDisconnected) {
    out.push_back(linkMetric(ts, target, kWiFiUp, kLayerWireless, kUnitBool, 0));
    return;
  }
  if (a.State != platform::kWiFiConnected) return;
  out.push_back(linkMetric(ts, target, kWiFiUp, kLayerWireless, kUnitBool, 1));
  if (a.SignalDBm) out.push_back(linkMetric(ts, target, kWiFiSignalDBm, kLayerWireless, kUnitDBm, double(*a.SignalDBm)));
  if (a.Quality) out.push_back(linkMetric(ts, target, kWiFiQualityPct, kLayerWireless, kUnitPct, double(*a.Quality)));
  if (a.RxMbps) out.push_back(linkMetric(ts, target, kWiFiLinkRxMbps, kLayerWireless, kUnitMbps, *a.RxMbps));
  if (a.TxMbps) out.push_back(linkMetric(ts, target, kWiFiLinkTxMbps, kLayerWireless, kUnitMbps, *a.TxMbps));
}

}  // namespace

InterfaceCollector::InterfaceCollector(std::shared_ptr<const platform::Platform> p, bool addr, bool gateway, bool wifi,
                                       bool ssid, base::time::Clock clock)
    : reportAddr(addr), reportGateway(gateway), reportWiFi(wifi), reportSSID(ssid), p_(std::move(p)),
      clock_(std::move(clock)) {}

// The gateway is reported with either the address-read or the gateway-probe permission; DNS
// servers follow the address-read permission in Collect.
std::unique_ptr<InterfaceCollector> InterfaceCollector::ForPermissions(std::shared_ptr<const platform::Platform> p,
                                                                       const protocol::permission::Set& eff) {
  if (!eff.Has("network.interface.status.read")) return nullptr;
  return std::make_unique<InterfaceCollector>(
      std::move(p), eff.Has("network.interface.address.read"),
      eff.Has("network.interface.address.read") || eff.Has("network.gateway.probe"),
      eff.Has("network.wifi.status.read"), eff.Has("network.wifi.ssid.read"));
}

base::Result<Result> InterfaceCollector::Collect(const Context&) {
  base::Error routeErr;  // tolerated: the list comes without gateways
  // Addresses and DNS servers are requested only with reportAddr, and gateways only with
  // reportGateway.
  auto ifaces = p_->Interfaces({.Addrs = reportAddr, .Gateways = reportGateway, .DNS = reportAddr}, &routeErr);
  if (!ifaces) return ifaces.error();

  // Without reportWiFi the state stays OK with no adapters, so no interface gets Wi-Fi data and
  // wireless ones are marked unreadable below.
  platform::WiFiResult wifi{platform::kWiFiOK, "", {}};
  if (reportWiFi) wifi = p_->WiFi(reportSSID);
  const Time ts = base::time::NowFrom(clock_).UTC();
  std::unordered_map<std::string, const platform::WiFiStatus*> adapters;
  // The pointers into wifi.Adapters stay valid because that vector is not modified afterwards.
  for (const auto& a : wifi.Adapters) adapters.emplace(a.ID, &a);

  Result r;
  telemetry::InterfaceSnapshot snap{.SampledAt = ts, .WiFiState = wifi.State, .WiFiReason = wifi.Reason};
  // The interface list is made present before the loop, so a snapshot with only loopback
  // interfaces carries an empty list rather than none.
  snap.Interfaces.emplace();
  if (reportGateway) {
    auto [gw, name] = platform::ResolveIPv4Gateway(*ifaces, "");
    if (!gw.empty()) snap.DefaultRoute = telemetry::SnapshotRoute{gw, name};
  }
  for (const platform::IfaceInfo& i : *ifaces) {
    // Loopback interfaces get neither a metric nor a snapshot entry.
    if (i.IsLoopback) continue;
    r.Metrics.push_back(linkMetric(ts, i.Name, kIfaceUp, kLayerLocal, kUnitBool, i.Up ? 1 : 0));
    telemetry::InterfaceState st{.Name = i.Name, .Up = i.Up, .IsWireless = i.IsWireless};
    if (reportAddr) {
      st.Addrs = i.Addrs;
      st.DNS = i.DNS;
    }
    if (reportGateway && i.IPv4Default) st.Gateway = i.IPv4Default->Gateway;
    if (auto it = adapters.find(i.ID); it != adapters.end()) {
      const platform::WiFiStatus& a = *it->second;
      st.IsWireless = true;
      telemetry::WiFiInfo w{.State = a.State, .Reason = a.Reason};
      if (a.State == platform::kWiFiConnected) {
        w.Band = a.Band;
        w.Channel = a.Channel;
        if (reportSSID) w.SSID = a.SSID;
      }
      st.WiFi = w;
      wifiMetrics(r.Metrics, ts, a, i.Name);
    } else if (i.IsWireless && snap.WiFiState == platform::kWiFiOK) {
      st.WiFi = telemetry::WiFiInfo{.State = platform::kWiFiUnreadable, .Reason = platform::kWiFiReasonDriver};
    }
    snap.Interfaces->push_back(std::move(st));
  }
  r.InterfaceSnapshot = std::move(snap);
  return r;
}

// Trims and lowercases the text, then rejects empty, broadcast, all-zero and one-character text.
// Text whose first two characters are not hex counts as usable. Otherwise the first octet's low
// (group) bit must be clear, so 01:00:5e:... fails and 00:1a:... passes.
bool usableMAC(std::string_view raw) {
  std::string mac(base::text::TrimSpace(raw));
  std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::tolower(c); });
  if (mac.empty() || mac == "ff:ff:ff:ff:ff:ff" || mac == "00:00:00:00:00:00" || mac.size() < 2) return false;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (!hex(mac[0]) || !hex(mac[1])) return true;
  const int first = std::stoi(mac.substr(0, 2), nullptr, 16);
  return (first & 1) == 0;  // the group bit
}

ARPCollector::ARPCollector(std::shared_ptr<const platform::Platform> p, bool hostname, LookupFunc lookup,
                           base::time::Clock clock)
    : reportHostname(hostname), p_(std::move(p)), lookup_(std::move(lookup)), clock_(std::move(clock)) {
  // The default lookup parses the IP and queries one resolver shared by all copies of the lambda;
  // an unparsable IP returns its parse error.
  if (!lookup_) {
    auto res = std::make_shared<netio::Resolver>();
    lookup_ = [res](const Context& ctx, const std::string& ip) -> base::Result<std::vector<std::string>> {
      auto a = base::net::ParseAddr(ip);
      if (!a) return a.error();
      return res->LookupAddr(ctx, *a);
    };
  }
}

std::unique_ptr<ARPCollector> ARPCollector::ForPermissions(std::shared_ptr<const platform::Platform> p,
                                                           const protocol::permission::Set& eff) {
  if (!eff.Has("network.neighbor.read")) return nullptr;
  return std::make_unique<ARPCollector>(std::move(p), eff.Has("network.neighbor.hostname.read"));
}

// Neighbours with unusable MACs are dropped before any lookup. Each item is keyed by its MAC, so
// the same device is upserted in place.
base::Result<Result> ARPCollector::Collect(const Context& ctx) {
  auto table = p_->Neighbors();
  if (!table) return table.error();
  const Time ts = base::time::NowFrom(clock_).UTC();
  std::vector<const platform::Neighbor*> kept;
  std::vector<std::string> ips;
  for (const auto& n : *table) {
    if (!usableMAC(n.MAC)) continue;
    kept.push_back(&n);
    ips.push_back(n.IP);
  }
  std::unordered_map<std::string, std::string> names;
  // Without hostname reporting, names stays empty and every item's Hostname is blank.
  if (reportHostname) names = resolveHostnames(ctx, ips);
  Result r;
  for (const platform::Neighbor* n : kept) {
    auto it = names.find(n->IP);
    r.Inventory.push_back(telemetry::InventoryItem{.Kind = "device", .Op = "upsert", .ID = n->MAC, .MAC = n->MAC,
                                                   .IP = n->IP,
                                                   .Hostname = it == names.end() ? "" : it->second,
                                                   .LastSeen = ts});
  }
  return r;
}

std::string ARPCollector::reverseLookup(const Context& ctx, const std::string& ip) const {
  // Each lookup gets its own 400 ms deadline under the caller's context. Only the first name is
  // kept, trimmed and without its trailing root dot, so "printer.lan." becomes "printer.lan";
  // errors and empty answers give "".
  auto [c, cancel] = base::context::WithTimeout(ctx, Millisecond * 400);
  auto names = lookup_(c, ip);
  cancel();
  if (!names || names->empty()) return "";
  std::string n(base::text::TrimSpace(names->front()));
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

void ARPCollector::prune(Time now) {
  // Addresses gone from the table for the cache's lifetime leave it; past the cap the longest
  // unseen go first.
  std::erase_if(cache_, [&](const auto& kv) { return now.Sub(kv.second.seen) >= kCacheTTL; });
  if (cache_.size() <= kCacheCap) return;
  std::vector<std::pair<Time, std::string>> order;
  for (const auto& [ip, e] : cache_) order.emplace_back(e.seen, ip);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.Before(b.first); });
  // order runs oldest-seen first, so erasing from its front removes the longest-unseen entries
  // until the cache is back at the cap.
  for (size_t i = 0; cache_.size() > kCacheCap; ++i) cache_.erase(order[i].second);
}

std::unordered_map<std::string, std::string> ARPCollector::resolveHostnames(const Context& ctx,
                                                                            const std::vector<std::string>& ips) {
  std::unordered_map<std::string, std::string> out;
  std::vector<std::string> queue;
  {
    const Time now = base::time::NowFrom(clock_);
    std::lock_guard l(mu_);
    for (const std::string& ip : ips) {
      // Empty and repeated IPs are skipped.
      if (ip.empty() || out.count(ip)) continue;
      auto it = cache_.find(ip);
      // Being in the table refreshes seen even when the cached name is stale, so prune keeps the
      // entry.
      if (it != cache_.end()) it->second.seen = now;
      // A name whose lookup finished less than the TTL ago is used as it is, including an empty
      // one. Otherwise the address is queued and provisionally mapped to "".
      if (it != cache_.end() && now.Sub(it->second.at) < kCacheTTL) {
        out[ip] = it->second.name;
      } else {
        out[ip] = "";
        queue.push_back(ip);
      }
    }
    // Runs while mu_ is held, as prune requires.
    prune(now);
  }
  if (queue.empty()) return out;

  // Workers take queue indexes from the atomic counter, so each address is looked up exactly once.
  // out and cache_ have separate locks, and neither is held during a lookup.
  std::mutex outMu;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < queue.size();) {
      const std::string name = reverseLookup(ctx, queue[i]);
      {
        std::lock_guard l(outMu);
        out[queue[i]] = name;
      }
      const Time done = base::time::NowFrom(clock_);
      std::lock_guard l(mu_);
      // Both times are set to completion, so an empty result is cached for the full TTL before the
      // address is tried again.
      cache_[queue[i]] = hostEntry{name, done, done};
    }
  };
  std::vector<std::jthread> workers;
  // Starts at most kParallel (8) threads, fewer when the queue is shorter.
  for (size_t i = 0; i < std::min<size_t>(kParallel, queue.size()); ++i) workers.emplace_back(worker);
  workers.clear();  // joins
  std::lock_guard l(mu_);
  // Prunes again because the new entries may have pushed the cache past its cap.
  prune(base::time::NowFrom(clock_));
  return out;
}

size_t ARPCollector::cacheSizeForTest() {
  std::lock_guard l(mu_);
  return cache_.size();
}

}  // namespace quorvin::agent::collector
