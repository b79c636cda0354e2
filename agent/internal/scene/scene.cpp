/*
 * Builds an incident snapshot from four groups run in a fixed order: network, agent, resources and
 * targets, each returning a group result with a status and reason and writing its data into the
 * shared snapshot. Each group except agent and targets first passes gate, which turns a missing
 * effective permission into a denied or unsupported result without collecting anything. Targets
 * are resolved concurrently, at most kTargetSlots at a time, each into its own preallocated slot.
 * SystemLoad keeps the last CPU reading under mu_ so that a reading with no time to wait can still
 * be measured against the previous call.
 */
#include "agent/internal/scene/scene.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/errors/error.h"
#include "base/net/net.h"

namespace quorvin::agent::scene {

namespace {

namespace net = base::net;
using base::Error;
using base::time::Duration;
using base::time::Millisecond;
using telemetry::SnapshotGroupResult;
using telemetry::SnapshotTargetResult;

constexpr char kNetwork[] = "network";
constexpr char kAgent[] = "agent";
constexpr char kResources[] = "resources";
constexpr char kTargets[] = "targets";
constexpr char kStatusRead[] = "network.interface.status.read";
constexpr char kAddressRead[] = "network.interface.address.read";
constexpr char kGatewayProbe[] = "network.gateway.probe";
constexpr char kCPURead[] = "host.cpu.read";
constexpr char kMemoryRead[] = "host.memory.read";
// Upper bound on targets resolved at the same time.
constexpr int kTargetSlots = 4;

SnapshotGroupResult groupResult(std::string group, std::string status, std::string reason) {
  return {std::move(group), std::move(status), std::move(reason), base::time::Now().UTC()};
}

bool deadlinePassed(const Context& ctx) {
  return base::errors::Is(ctx.Err(), base::context::DeadlineExceeded());
}

// Why a group stopped when the scope ended.
std::string ctxReason(const Context& ctx) { return deadlinePassed(ctx) ? "timeout" : "collection_failed"; }
// Why a target's resolution stopped when the scope ended.
std::string ctxErrorClass(const Context& ctx) { return deadlinePassed(ctx) ? "timeout" : "canceled"; }

// The refusal of a gated group, or none when its permission is effective.
std::optional<SnapshotGroupResult> gate(const char* group, bool effective, bool supported) {
  // Supported but not granted is a denial; neither granted nor supported means the platform lacks
  // it.
  if (effective) return std::nullopt;
  if (supported) return groupResult(group, kDenied, "permission_denied");
  return groupResult(group, kUnsupported, "unsupported_platform");
}

SnapshotGroupResult collectNetwork(const Context& ctx, const Deps& d, telemetry::IncidentSnapshot& out) {
  // Network needs the interface status permission; address and gateway permissions only widen what
  // is read.
  if (auto refused = gate(kNetwork, d.Effective.Has(kStatusRead), d.Supported.Has(kStatusRead))) return *refused;
  if (ctx.Done()) return groupResult(kNetwork, kFailed, ctxReason(ctx));
  const bool addrs = d.Effective.Has(kAddressRead);
  // Address permission also brings gateways and DNS servers; gateway permission alone brings
  // gateways only.
  const bool gateways = addrs || d.Effective.Has(kGatewayProbe);
  if (!d.Platform) return groupResult(kNetwork, kFailed, "collection_failed");
  Error routeErr;
  auto ifaces = d.Platform->Interfaces({.Addrs = addrs, .Gateways = gateways, .DNS = addrs}, &routeErr);
  bool routesRead = gateways;
  if (!ifaces) return groupResult(kNetwork, kFailed, "collection_failed");
  // Interfaces without routes still make the record, only without a default route.
  if (routeErr) routesRead = false;
  telemetry::SnapshotNetwork n;
  for (const auto& i : *ifaces) {
    // Without address permission an interface is kept with its name and flags but an empty address
    // list.
    n.Interfaces.push_back({i.Name, addrs ? i.Addrs : std::vector<std::string>{}, i.Up, i.IsWireless});
    if (!addrs) continue;
    // DNS servers are merged across interfaces, keeping the first-seen order and dropping repeats.
    for (const auto& s : i.DNS)
      if (std::find(n.DNSServers.begin(), n.DNSServers.end(), s) == n.DNSServers.end()) n.DNSServers.push_back(s);
  }
  if (routesRead) {
    auto [gw, name] = platform::ResolveIPv4Gateway(*ifaces, "");
    if (!gw.empty()) n.DefaultRoute = telemetry::SnapshotRoute{gw, name};
  }
  out.Network = std::move(n);
  return groupResult(kNetwork, kCollected, "");
}

SnapshotGroupResult collectAgent(const Deps& d, telemetry::IncidentSnapshot& out) {
  out.Agent = telemetry::SnapshotAgentInfo{d.Identity.AgentID, d.Identity.Hostname, d.Identity.OS,
                                           d.Identity.Version};
  return groupResult(kAgent, kCollected, "");
}

// The CPU reading: a 250 ms window, or none when the deadline is less than 500 ms away.
std::optional<double> sampleCPU(const Context& ctx, Load& load) {
  Duration window = Millisecond * 250;
  // With a deadline 300 ms away the window becomes zero, so CPUPercent compares against the
  // previous call's reading instead of sleeping.
  if (auto dl = ctx.Deadline(); dl && *dl - base::time::SteadyNanos() < (Millisecond * 500).count())
    window = Duration();
  return load.CPUPercent(ctx, window);
}

SnapshotGroupResult collectResources(const Context& ctx, const Deps& d, telemetry::IncidentSnapshot& out) {
  const bool cpu = d.Effective.Has(kCPURead), mem = d.Effective.Has(kMemoryRead);
  // The group proceeds when either reading is granted, and is denied only when neither is.
  if (auto refused = gate(kResources, cpu || mem, d.Supported.Has(kCPURead) || d.Supported.Has(kMemoryRead)))
    return *refused;
  if (ctx.Done()) return groupResult(kResources, kFailed, ctxReason(ctx));
  telemetry::SnapshotResources r;
  bool any = false;
  if (cpu && d.Load) {
    if (auto v = sampleCPU(ctx, *d.Load)) r.CPUPercent = *v, any = true;
  }
  if (mem && d.Load) {
    if (auto m = d.Load->Memory()) {
      r.MemoryTotalBytes = m->Total;
      r.MemoryUsedBytes = m->Used();
      any = true;
    }
  }
  // Nothing read at all counts as failure; the reason is timeout only when the deadline has
  // passed.
  if (!any) return groupResult(kResources, kFailed, ctxReason(ctx));
  out.Resources = r;
  return groupResult(kResources, kCollected, "");
}

// An address literal; an IPv4-mapped one as its IPv4 address.
std::optional<net::Addr> literal(std::string_view s) {
  auto a = net::ParseAddr(s);
  if (!a) return std::nullopt;
  // Unmapping turns an IPv4-mapped literal into its IPv4 address, so both forms meet the same
  // policy.
  return a->Unmap();
}

std::vector<net::Addr> osGateways(const std::vector<platform::IfaceInfo>& ifaces) {
  std::vector<net::Addr> out;
  for (const auto& i : ifaces)
    for (const auto& g : i.Gateways)
      if (auto a = literal(g)) out.push_back(*a);
  return out;
}

void resolveGateway(const config::SnapshotTargetRef& t, const Deps& d, SnapshotTargetResult& r) {
  // Either address or gateway permission is enough to read the gateway.
  if (!d.Effective.Has(kAddressRead) && !d.Effective.Has(kGatewayProbe)) {
    r.ErrorClass = "permission_denied";
    return;
  }
  Error routeErr;
  auto ifaces = d.Platform ? d.Platform->Interfaces({.Gateways = true}, &routeErr)
                           : base::Result<std::vector<platform::IfaceInfo>>(base::errors::New("no platform"));
  // A route read error fails the target even when interfaces were returned, unlike collectNetwork.
  if (!ifaces || routeErr) {
    r.ErrorClass = "route_unreadable";
    return;
  }
  auto [gw, name] = platform::ResolveIPv4Gateway(*ifaces, t.Iface);
  if (gw.empty()) {
    r.ErrorClass = "no_gateway";
    return;
  }
  // The guard check is skipped when the gateway is not a literal or no guard is set; the
  // OS-reported gateways go along for comparison.
  if (auto a = literal(gw); a && d.Guard) {
    const auto own = osGateways(*ifaces);
    if (!d.Guard->CheckGateway(*a, own).allowed) {
      r.ErrorClass = "policy_denied";
      return;
    }
  }
  r.ResolvedIPs = {gw};
}

struct resolved {
  std::vector<net::Addr> addrs;
  std::string errorClass;
};

resolved resolveHost(const Context& ctx, const Deps& d, const std::string& host) {
  if (auto a = literal(host)) {
    // A literal is kept without a guard or when the guard is bypassed; a name, by contrast, needs
    // a guard below.
    if (!d.Guard || d.Guard->bypass() || d.Guard->CheckAddr(*a).allowed) return {{*a}, ""};
    return {{}, "policy_denied"};
  }
  if (ctx.Done()) return {{}, ctxErrorClass(ctx)};
  if (!d.Guard) return {{}, "policy_denied"};
  if (d.Guard->CheckHost(host).denied) return {{}, "policy_denied"};
  auto got = d.Guard->ResolveVetted(ctx, host);
  if (!got) {
    // A guard block inside resolution is reported as a policy refusal, not a DNS error.
    if (base::errors::As<guard::BlockedError>(got.error())) return {{}, "policy_denied"};
    if (ctx.Done()) return {{}, ctxErrorClass(ctx)};
    return {{}, "dns_error"};
  }
  std::vector<net::Addr> addrs = std::move(*got);
  // Unmapped and sorted, so the same answers give the same order in the snapshot.
  for (auto& a : addrs) a = a.Unmap();
  std::sort(addrs.begin(), addrs.end());
  return {std::move(addrs), ""};
}

// Host and port of an http target's URL; no host when the URL does not parse or names none.
std::pair<std::string, int64_t> httpHostPort(const std::string& target, int64_t reqPort) {
  auto u = net::ParseURL(target);
  if (!u || u->Hostname().empty()) return {"", 0};
  int64_t port = reqPort;
  // An explicit request port wins; otherwise the URL's port, if it is one to five digits, then the
  // scheme default.
  if (port <= 0) {
    const std::string p = u->Port();
    port = 0;
    if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      port = std::stoll(p);
    if (port == 0 && p.empty()) port = u->scheme == "https" ? 443 : 80;
  }
  return {u->Hostname(), port};
}

void resolveTarget(const Context& ctx, const config::SnapshotTargetRef& t, const Deps& d, SnapshotTargetResult& r) {
  r.MonitorID = t.MonitorID;
  r.Kind = t.Kind;
  r.Target = t.Target;
  if (t.Kind == config::kKindGateway) {
    resolveGateway(t, d, r);
    return;
  }
  std::string host = t.Target;
  int64_t port = t.Port;
  if (t.Kind == config::kKindHTTP) std::tie(host, port) = httpHostPort(t.Target, t.Port);
  if (host.empty()) {
    r.ErrorClass = "invalid_target";
    return;
  }
  resolved res = resolveHost(ctx, d, host);
  for (const auto& a : res.addrs) r.ResolvedIPs.push_back(a.String());
  r.ErrorClass = res.errorClass;
  // A port of zero or less leaves the target with resolved addresses but no endpoints.
  if (port <= 0) return;
  const std::string ps = std::to_string(port);
  for (const auto& a : res.addrs) r.Endpoints.push_back(net::JoinHostPort(a.String(), ps));
  // With nothing resolved, the host itself with its port is listed so the record still shows what
  // was meant.
  if (res.addrs.empty()) r.Endpoints.push_back(net::JoinHostPort(host, ps));
}

SnapshotGroupResult collectTargets(const Context& ctx, const config::IncidentSnapshotRequest& req, const Deps& d,
                                   telemetry::IncidentSnapshot& out) {
  // Presized so each task writes only its own slot and the results need no lock.
  out.Targets.assign(req.Targets.size(), {});
  std::mutex mu;
  std::condition_variable cv;
  // Counting semaphore: free slots guarded by mu and waited on through cv.
  int free = kTargetSlots;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(req.Targets.size());
    for (size_t i = 0; i < req.Targets.size(); ++i) {
      // Each target gets a thread, but the wait below lets only kTargetSlots of them resolve at
      // once.
      tasks.emplace_back([&, i] {
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return free > 0; });
          --free;
        }
        resolveTarget(ctx, req.Targets[i], d, out.Targets[i]);
        {
          std::lock_guard lk(mu);
          ++free;
        }
        // Wakes one waiting task now that a slot is free.
        cv.notify_one();
      });
    }
  }  // joins every task
  // The group always reports collected; failures are kept in each target's ErrorClass.
  return groupResult(kTargets, kCollected, "");
}

}  // namespace

std::optional<double> SystemLoad::CPUPercent(const Context& ctx, Duration window) {
  std::optional<sysinfo::CPUTimes> prev;
  // A positive window takes two readings around a sleep; a zero window uses the reading kept from
  // the previous call.
  if (window > Duration()) {
    auto a = sys_.CPU();
    if (!a) return std::nullopt;
    prev = a->All;
    if (ctx.Sleep(window)) return std::nullopt;
  } else {
    base::MutexLock lk(mu_);
    prev = last_;
  }
  auto b = sys_.CPU();
  if (!b) return std::nullopt;
  {
    base::MutexLock lk(mu_);
    // Every successful call stores its reading, so a later zero-window call has a baseline.
    last_ = b->All;
  }
  // The first zero-window call has no baseline and returns none, though it still stores one.
  if (!prev) return std::nullopt;
  return sysinfo::BusyPercent(*prev, b->All);
}

// CollectedAt is stamped after all groups, while each group result carries its own finish time.
telemetry::IncidentSnapshot Collect(const Context& ctx, const config::IncidentSnapshotRequest& req, const Deps& d) {
  telemetry::IncidentSnapshot out;
  out.RequestID = req.RequestID;
  out.IncidentID = req.IncidentID;
  std::vector<SnapshotGroupResult> groups;
  groups.push_back(collectNetwork(ctx, d, out));
  groups.push_back(collectAgent(d, out));
  groups.push_back(collectResources(ctx, d, out));
  groups.push_back(collectTargets(ctx, req, d, out));
  out.Groups = std::move(groups);
  out.CollectedAt = base::time::Now().UTC();
  return out;
}

}  // namespace quorvin::agent::scene
