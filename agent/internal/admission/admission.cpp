/*
 * Decides, for each monitor of a desired configuration, whether it may run. Tracker checks
 * required permissions, the named proxy and the guard's verdict on the target's host, and keeps
 * that verdict as the base status per monitor ID. ApplyDesired replaces all state under mu_ and
 * returns the monitors to run with a full status frame. RuntimeBlocked and RuntimeOK later lay or
 * lift an override on a monitor and push a fresh frame into a queue that drops its oldest report
 * when full.
 */
#include "agent/internal/admission/admission.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "protocol/config/timing.h"
#include "protocol/permission/required.h"

namespace quorvin::agent::admission {

namespace net = base::net;

// Rounds up to whole seconds: 1.5 s gives 2, 3 s gives 3, and zero or negative gives 0.
int64_t ceilSeconds(Duration d) {
  if (d <= Duration()) return 0;
  const int64_t s = d.WholeSeconds();
  return base::time::Second * s < d ? s + 1 : s;
}

std::string redactedTarget(std::string_view target) {
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string(target);
  const size_t start = scheme + 3;
  const size_t end = std::min(target.find_first_of("/?#", start), target.size());
  // The last @ before any path, query or fragment ends the userinfo, so an @ inside the password
  // is masked too.
  const size_t at = target.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  const std::string_view userinfo = target.substr(start, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(target);
  return std::string(target.substr(0, start)) + std::string(userinfo.substr(0, colon)) + ":xxxxx" +
         std::string(target.substr(start + at));
}

// A URL gives its hostname and host:port gives the host; anything else is returned trimmed.
std::string hostOnly(std::string_view text) {
  const std::string_view t = base::text::TrimSpace(text);
  if (t.find("://") != std::string_view::npos) {
    if (base::Result<net::URL> u = net::ParseURL(t); u && !u->host.empty()) return u->Hostname();
  }
  if (base::Result<net::HostPort> hp = net::SplitHostPort(t)) return hp->host;
  return std::string(t);
}

// The host known before any probe runs: the resolver for DNS (empty when none is set), the target
// for NAT, TCP and ICMP, and the URL host for HTTP. Any other kind returns empty and so skips the
// host checks.
std::string staticHost(const config::ProbeTarget& m) {
  if (m.Kind == config::kKindDNS) return m.Params.ResolverServer.empty() ? "" : hostOnly(m.Params.ResolverServer);
  if (m.Kind == config::kKindNAT || m.Kind == config::kKindTCP || m.Kind == config::kKindICMP) return hostOnly(m.Target);
  if (m.Kind == config::kKindHTTP) {
    if (base::Result<net::URL> u = net::ParseURL(m.Target); u && !u->host.empty()) return u->Hostname();
  }
  return "";
}

Tracker::Tracker(permission::Set effective, permission::Set granted, permission::Set supported, guard::Guard g,
                 ProxySet proxies, std::string policyHash, Duration minProbeInterval, Duration uploadInterval)
    : effective_(std::move(effective)),
      granted_(std::move(granted)),
      supported_(std::move(supported)),
      guard_(std::move(g)),
      proxies_(std::move(proxies)),
      policyHash_(std::move(policyHash)),
      minProbeInterval_(minProbeInterval),
      uploadIntervalSeconds_(ceilSeconds(uploadInterval)) {}

frame::MonitorStatusEntry Tracker::evaluate(const config::ProbeTarget& m) const {
  frame::MonitorStatusEntry e{.MonitorID = m.MonitorID, .Status = kActive};
  std::vector<std::string> blocked, unsupported;
  // Each missing permission is either unsupported (granted, but the platform lacks it) or blocked
  // (not granted).
  for (const permission::ID& id : permission::RequiredForTarget(m)) {
    if (effective_.Has(id)) continue;
    if (granted_.Has(id) && !supported_.Has(id))
      unsupported.push_back(id);
    else
      blocked.push_back(id);
  }
  // Blocked outranks unsupported: one ungranted permission gives kPermissionBlocked even when
  // others are only unsupported.
  if (!blocked.empty()) {
    e.Status = kPermissionBlocked;
    e.MissingPermissions = std::move(blocked);
    return e;
  }
  if (!unsupported.empty()) {
    e.Status = kUnsupported;
    e.MissingPermissions = std::move(unsupported);
    return e;
  }

  const std::string host = staticHost(m);
  const base::Result<net::Addr> literal = net::ParseAddrBracketed(host);
  if (!m.ProxyID.empty()) {
    // Proxies are read fresh on each evaluation; with no proxy source, every proxy ID counts as
    // missing.
    const std::map<std::string, config::ProxySpec> specs = proxies_ ? proxies_() : decltype(specs)();
    auto it = specs.find(m.ProxyID);
    if (it == specs.end()) {
      e.Status = kUnsupported;
      e.Reason = kProxyMissing;
      return e;
    }
    if (!config::ProxyCapable(m.Kind, it->second.Type, m.Params)) {
      e.Status = kUnsupported;
      e.Reason = kProxyUnsupported;
      return e;
    }
    // Such a proxy gets the name unresolved, so its addresses are never vetted here.
    if (it->second.DNSModeOrDefault() == "remote" && !host.empty() && !literal) {
      const guard::HostDecision d = guard_.CheckHost(host);
      // A remote-DNS proxy needs the name allowed by name and not denied. A literal address skips
      // this and is checked below.
      if (d.denied || !d.allowed_by_name) {
        e.Status = kUnsupported;
        e.Reason = kProxyRemoteDNSDenied;
        return e;
      }
    }
  }

  // No static host means nothing to check, so the monitor stays active.
  if (host.empty()) return e;
  bool refused = false;
  std::string matched;
  if (literal) {
    const guard::AddrDecision d = guard_.CheckAddr(*literal);
    // A literal address must be allowed outright.
    refused = !d.allowed;
    matched = d.matched;
  } else {
    // A name merely not allowed by itself stays active: its addresses are judged at run time.
    const guard::HostDecision d = guard_.CheckHost(host);
    refused = d.denied;
    matched = d.matched;
  }
  // Both a refused literal and a denied name are reported with kLiteralDenied and the matched
  // selector.
  if (refused) {
    e.Status = kTargetBlocked;
    e.MatchedSelector = std::move(matched);
    e.Reason = kLiteralDenied;
  }
  return e;
}

// Copies the config serial and run timing into the entry. The interval is raised to
// minProbeInterval_ when that is positive: 10 s becomes 30 s with a 30 s minimum.
void Tracker::stampSchedule(frame::MonitorStatusEntry& e, const config::ProbeTarget& m) const {
  e.TargetConfigSerial = m.ConfigSerial;
  Duration interval = config::EffectiveInterval(m.Kind, m.Params);
  if (minProbeInterval_ > Duration() && interval < minProbeInterval_) interval = minProbeInterval_;
  e.EffectiveIntervalSeconds = interval.WholeSeconds();
  e.CycleDeadlineMs = config::CycleDeadline(m.Kind, m.Params).WholeMilliseconds();
}

frame::MonitorStatus Tracker::frameLocked() const {
  frame::MonitorStatus s{.ConfigVersion = configVersion_, .PolicyHash = policyHash_,
                         .UploadIntervalSeconds = uploadIntervalSeconds_};
  std::vector<frame::MonitorStatusEntry>& out = s.Statuses.emplace();  // [] when there are none
  out.reserve(order_.size());
  for (const std::string& id : order_) {
    const frame::MonitorStatusEntry& b = base_.at(id);
    auto o = runtime_.find(id);
    // A runtime override shows only over an active base status; any static verdict wins.
    out.push_back(o != runtime_.end() && b.Status == kActive ? o->second : b);
  }
  return s;
}

// When the queue is full, the oldest reports are dropped one at a time until the new one fits, so
// the newest state always gets in.
void Tracker::push(frame::MonitorStatus report) {
  // Called with mu_ held, so reports enter the queue in the order their state changed; the
  // queue's own lock is a leaf and neither call waits.
  while (!updates_.TrySend(report)) (void)updates_.TryReceive();
}

std::pair<std::vector<config::ProbeTarget>, frame::MonitorStatus> Tracker::ApplyDesired(
    int64_t version, const std::vector<config::ProbeTarget>& monitors) {
  std::vector<config::ProbeTarget> run;
  std::lock_guard lock(mu_);
  configVersion_ = version;
  // Every earlier verdict and override is dropped; later runtime reports for IDs or serials no
  // longer present are then ignored.
  base_.clear();
  runtime_.clear();
  order_.clear();
  // A report of the previous configuration still waiting would land after this one's.
  (void)updates_.TryReceive();
  bool logged = false;
  for (const config::ProbeTarget& m : monitors) {
    if (m.MonitorID.empty()) {
      // Nothing to key its status by: it does not run.
      if (refusalLoggedFor_ != version) {
        base::log::Printf("admission: monitor without monitor_id refused (kind {}, target {}, configuration {})",
                          base::text::Quote(m.Kind), base::text::Quote(redactedTarget(m.Target)), version);
        logged = true;
      }
      continue;
    }
    frame::MonitorStatusEntry e = evaluate(m);
    stampSchedule(e, m);
    // Only active monitors are returned to run; the rest are reported with their reason.
    const bool active = e.Status == kActive;
    // A repeated id keeps its first place in the report and its later verdict.
    if (!base_.contains(m.MonitorID)) order_.push_back(m.MonitorID);
    base_[m.MonitorID] = std::move(e);
    if (active) run.push_back(m);
  }
  if (logged) refusalLoggedFor_ = version;
  return {std::move(run), frameLocked()};
}

void Tracker::RuntimeBlocked(std::string_view monitorID, int64_t serial, std::string_view matched,
                             std::string_view reason) {
  std::lock_guard lock(mu_);
  auto b = base_.find(monitorID);
  // Reports for unknown monitors or a different serial are stale and ignored.
  if (b == base_.end() || b->second.TargetConfigSerial != serial) return;
  // An identical override is not pushed again.
  if (auto o = runtime_.find(monitorID); o != runtime_.end() && o->second.Status == kTargetBlocked &&
                                         o->second.MatchedSelector == matched && o->second.Reason == reason)
    return;
  // The override keeps the base entry's timing and serial, so the frame still shows the schedule.
  runtime_[std::string(monitorID)] = frame::MonitorStatusEntry{
      .MonitorID = std::string(monitorID),
      .Status = kTargetBlocked,
      .MatchedSelector = std::string(matched),
      .Reason = std::string(reason),
      .EffectiveIntervalSeconds = b->second.EffectiveIntervalSeconds,
      .CycleDeadlineMs = b->second.CycleDeadlineMs,
      .TargetConfigSerial = b->second.TargetConfigSerial,
  };
  push(frameLocked());
}

void Tracker::RuntimeOK(std::string_view monitorID, int64_t serial) {
  std::lock_guard lock(mu_);
  auto o = runtime_.find(monitorID);
  // With no override there is nothing to lift, so no frame is pushed.
  if (o == runtime_.end()) return;
  auto b = base_.find(monitorID);
  if (b == base_.end() || b->second.TargetConfigSerial != serial) return;
  runtime_.erase(o);
  push(frameLocked());
}

}  // namespace quorvin::agent::admission
