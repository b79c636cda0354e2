// The regular-tier collectors of the local network: InterfaceCollector reports every interface
// (state, addresses, gateway, DNS servers, Wi-Fi link) as one snapshot plus link metrics;
// ARPCollector turns the neighbour table into device inventory items, with host names found by
// reverse DNS and cached. Each is called by one task at a time (its server's tier loop); the
// platform must outlive them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/internal/collector/collector.h"
#include "agent/internal/platform/platform.h"
#include "base/time/time.h"
#include "protocol/permission/permission.h"

namespace quorvin::agent::collector {

using base::time::Duration;
using base::time::Time;

class InterfaceCollector : public Collector {
 public:
  InterfaceCollector(std::shared_ptr<const platform::Platform> p, bool reportAddr, bool reportGateway,
                     bool reportWiFi, bool reportSSID, base::time::Clock clock = {});
  // The collector the effective permissions allow, or null without network.interface.status.read.
  static std::unique_ptr<InterfaceCollector> ForPermissions(std::shared_ptr<const platform::Platform> p,
                                                            const protocol::permission::Set& effective);

  std::string Name() const override { return "interface"; }
  collector::Tier Tier() const override { return kTierRegular; }
  base::Result<Result> Collect(const Context& ctx) override;

  bool reportAddr, reportGateway, reportWiFi, reportSSID;

 private:
  std::shared_ptr<const platform::Platform> p_;
  base::time::Clock clock_;
};

class ARPCollector : public Collector {
 public:
  // Reverse lookup: the names of an address (the system resolver's by default).
  using LookupFunc = std::function<base::Result<std::vector<std::string>>(const Context&, const std::string& ip)>;

  ARPCollector(std::shared_ptr<const platform::Platform> p, bool reportHostname, LookupFunc lookup = {},
               base::time::Clock clock = {});
  // The collector the effective permissions allow, or null without network.neighbor.read.
  static std::unique_ptr<ARPCollector> ForPermissions(std::shared_ptr<const platform::Platform> p,
                                                      const protocol::permission::Set& effective);

  std::string Name() const override { return "arp"; }
  collector::Tier Tier() const override { return kTierRegular; }
  base::Result<Result> Collect(const Context& ctx) override;

  // Host names of the IPs: cached ones younger than 10 minutes as they are, the rest looked up,
  // at most 8 at a time, 400 ms each.
  std::unordered_map<std::string, std::string> resolveHostnames(const Context& ctx, const std::vector<std::string>& ips);
  size_t cacheSizeForTest();

  static constexpr Duration kCacheTTL = base::time::Minute * 10;
  static constexpr size_t kCacheCap = 4096;
  static constexpr int kParallel = 8;

  const bool reportHostname;

 private:
  struct hostEntry {
    std::string name;
    Time at;    // when the lookup finished
    Time seen;  // when the address was last in the table
  };
  std::string reverseLookup(const Context& ctx, const std::string& ip) const;
  void prune(Time now);  // requires mu_

  std::shared_ptr<const platform::Platform> p_;
  LookupFunc lookup_;
  base::time::Clock clock_;
  std::mutex mu_;  // guards cache_
  std::unordered_map<std::string, hostEntry> cache_;
};

// Whether a MAC text names one device: not empty, broadcast, all zero or a group address.
bool usableMAC(std::string_view mac);

}  // namespace quorvin::agent::collector
