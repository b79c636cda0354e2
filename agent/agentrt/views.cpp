/*
 * Works out per-server permissions from machine facts. probeMachine runs for a configuration and
 * records what the machine supports. It checks temperature and the game sensor only when the
 * configuration grants them. viewsFor combines those facts with one server's policy into granted,
 * supported and effective sets, a probe access guard, a policy hash and the report for that
 * server. gameSupport turns the sensor probe's outcome into supported game permissions or
 * per-permission reasons. policyText and policyHash give the policy a canonical text and its
 * SHA-256.
 */
#include "agent/agentrt/views_internal.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/internal/collector/hostmetrics.h"
#include "agent/internal/gamesense/locate.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::agentrt {

namespace {

// The permissions that need nothing of the platform.
const char* const kPlatformIndependent[] = {
    "probe.dns", "probe.http", "probe.http.extended", "probe.tcp", "probe.nat", "host.cpu.read",
    "host.memory.read", "host.disk.read", "host.load.read", "host.uptime.read", "host.network.io.read",
    "host.process.basic.read", "host.process.owner.read", "host.process.resource.read",
    "host.connection.summary.read", "host.connection.local.read", "host.connection.remote.read",
    "host.connection.owner.read", "host.process.io.read"};

// Used by viewsFor to give a reason for each game permission granted to a server that does not own
// games.
const char* const kGamePerms[] = {"game.process.detect", "game.performance.read", "game.gpu.read"};

// Either of these two permissions is enough to look for the sensor; game.gpu.read alone is not.
bool gameProbeGranted(const permission::Set& granted) {
  return granted.Has("game.process.detect") || granted.Has("game.performance.read");
}

// TCP traceroutes learn each hop from the ICMP errors the routers send back, which only a raw
// ICMP socket receives.
bool rawICMPCapable() {
  // The socket only tests the capability and is closed at once. Any failure to open it counts as
  // not capable.
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  // Comma-separated with no trailing comma; an empty vector gives "".
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
  return out;
}

}  // namespace

machineFacts probeMachine(const Context& ctx, const platform::Platform& p, const Config& cfg,
                          const machineProbes& probes) {
  machineFacts f;
  for (const char* id : kPlatformIndependent) f.baseSupported.Add(id);
  for (const auto& id : p.Supports()) f.baseSupported.Add(id);
  f.baseSupported.Add("diagnostic.traceroute.icmp");
  // ICMP traceroute is always listed. TCP traceroute is listed only when the injected probe, or
  // the raw ICMP socket test, reports that ICMP errors can be captured.
  if (probes.icmpErrorCaptureCapable ? probes.icmpErrorCaptureCapable() : rawICMPCapable())
    f.baseSupported.Add("diagnostic.traceroute.tcp");

  bool tempGranted = false;
  // Temperature is probed once if any server was granted it, since all servers share these facts.
  for (const auto& s : cfg.Servers) {
    const auto& g = policyOf(cfg, s).Granted;
    if (g && g->Has("host.temperature.read")) tempGranted = true;
  }
  if (tempGranted)
    f.temperatureReadable =
        probes.temperatureSupported ? probes.temperatureSupported(ctx) : collector::TemperatureSupported();

  permission::Set firstGranted;
  if (!cfg.Servers.empty()) {
    const auto& g = policyOf(cfg, cfg.Servers[0]).Granted;
    if (g) firstGranted = *g;
  }
  // The sensor is looked for only when the first server was granted detect or performance. It is
  // probed with GPU telemetry only if that server was also granted game.gpu.read.
  if (gameProbeGranted(firstGranted)) {
    std::optional<std::string> path = probes.locateSensor ? probes.locateSensor() : gamesense::Locate();
    if (path) {
      f.sensorPath = *path;
      const bool gpu = firstGranted.Has("game.gpu.read");
      f.sensor = probes.probeSensor ? probes.probeSensor(ctx, *path, gpu) : gamesense::Probe(ctx, *path, gpu);
    }
  }
  // Runs even without a sensor so that the reasons get filled in.
  auto gs = gameSupport(firstGranted, !f.sensorPath.empty(), f.sensor);
  f.gameSupported = std::move(gs.supported);
  f.gameReasons = std::move(gs.reasons);
  return f;
}

gameSupportResult gameSupport(const permission::Set& granted, bool sensorFound,
                              const std::optional<gamesense::ProbeAnswer>& answer) {
  gameSupportResult out;
  // Without detect or performance granted, nothing is supported and no reasons are given.
  if (!gameProbeGranted(granted)) return out;
  const bool gpuWanted = granted.Has("game.gpu.read");
  std::string reason = kReasonSensorMissing;
  if (sensorFound) {
    if (answer && answer->OK) {
      out.supported.Add("game.process.detect");
      out.supported.Add("game.performance.read");
      if (answer->GPUOK)
        out.supported.Add("game.gpu.read");
      else if (gpuWanted)
        out.reasons["game.gpu.read"] = kReasonGPUUnavailable;
      return out;
    }
    // A sensor that is found but not OK gives the probe's own reason, or "probe_failed" with no
    // answer. Example: an answer with Reason "x" puts "x" on every requested game permission,
    // while no sensor found gives "sensor_missing".
    reason = answer ? answer->Reason : std::string("probe_failed");
  }
  out.reasons["game.process.detect"] = reason;
  out.reasons["game.performance.read"] = reason;
  if (gpuWanted) out.reasons["game.gpu.read"] = reason;
  return out;
}

std::pair<permViews, permission::PermissionReport> viewsFor(bool ownsGame, const Config& cfg,
                                                             const ServerConfig& server,
                                                             const machineFacts& facts) {
  const permission::Policy& pol = policyOf(cfg, server);
  permViews v;
  if (pol.Granted) v.granted = *pol.Granted;
  v.source = pol.Source;

  v.supported = facts.baseSupported;
  // Temperature is supported for a server only if the machine can read it and this server was
  // granted it.
  if (facts.temperatureReadable && v.granted.Has("host.temperature.read")) v.supported.Add("host.temperature.read");
  std::map<std::string, std::string> reasons;
  // Only the owning server gets game support and its reasons. Other servers report
  // owned_by_another_server for each game permission they were granted.
  if (ownsGame) {
    for (const auto& id : facts.gameSupported) v.supported.Add(id);
    reasons = facts.gameReasons;
  } else {
    for (const char* id : kGamePerms)
      if (v.granted.Has(id)) reasons[id] = kReasonOwnedElsewhere;
  }

  // The guard starts from the global probe access and the full-access flag, then this server's
  // narrowing is applied if it has one.
  guard::Guard g = guard::Guard::New(cfg.ProbeAccess, pol.FullAccess);
  if (server.ProbeNarrow) g = g.Narrow(*server.ProbeNarrow);
  v.guard = std::make_shared<const guard::Guard>(std::move(g));

  // Granted and supported, then pruned until every member's prerequisite is a member too.
  for (const auto& id : v.granted)
    if (v.supported.Has(id)) v.effective.Add(id);
  // Repeats until a pass removes nothing, since one removal can take away another member's
  // prerequisite. Example: A needs B, B needs C, and C is absent. The first pass visits A while B
  // is still present, then removes B; the second pass removes A; the third changes nothing.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& id : v.effective.Sorted()) {
      for (const auto& req : permission::Dependencies(id)) {
        if (!v.effective.Has(req)) {
          v.effective.Remove(id);
          changed = true;
        }
      }
    }
  }

  // The hash covers the granted set, not the effective one, so machine facts do not change it.
  v.hash = policyHash(v.granted, v.source, pol.FullAccess, cfg, server);

  permission::PermissionReport r;
  r.Supported = v.supported.Strings();
  r.Granted = v.granted.Strings();
  r.Effective = v.effective.Strings();
  r.Source = v.source;
  r.PolicyHash = v.hash;
  r.UnsupportedReasons = std::move(reasons);
  return {std::move(v), std::move(r)};
}

std::string policyText(const permission::Set& granted, const std::string& source, bool fullAccess,
                       const Config& cfg, const ServerConfig& server) {
  Limits l = cfg.Limits;
  // The limits are completed by fillLimits before they are formatted.
  fillLimits(l);
  // Each setting is one key=value line, after a first line that names the text's format. Any
  // change to a line, or to their order, changes the hash.
  std::string t = "quorvin-agent-policy/v2\n";
  t += "source=" + source + "\n";
  t += "permissions=" + joined(granted.Strings()) + "\n";
  // Full access shows as mode "bypass" whatever mode is configured.
  t += "probe_access.mode=" + (fullAccess ? std::string("bypass") : cfg.ProbeAccess.Mode) + "\n";
  t += "probe_access.allow=" + joined(cfg.ProbeAccess.AllowStrings()) + "\n";
  t += "probe_access.deny=" + joined(cfg.ProbeAccess.DenyStrings()) + "\n";
  if (server.ProbeNarrow) {
    t += "narrow.mode=" + server.ProbeNarrow->Mode + "\n";
    t += "narrow.allow=" + joined(server.ProbeNarrow->AllowStrings()) + "\n";
    t += "narrow.deny=" + joined(server.ProbeNarrow->DenyStrings()) + "\n";
  } else {
    // A server without narrowing gets the single line "narrow=none" in place of the three narrow
    // lines.
    t += "narrow=none\n";
  }
  // Durations are written as their count() values, in the order shown.
  t += fmt::format("limits={},{},{},{},{}\n", l.MinProbeInterval.count(), l.MaxProbeConcurrency,
                   l.SnapshotMinInterval.count(), l.SnapshotTimeout.count(), l.MaxTraceConcurrency);
  return t;
}

std::string policyHash(const permission::Set& granted, const std::string& source, bool fullAccess,
                       const Config& cfg, const ServerConfig& server) {
  return base::crypto::SHA256Hex(policyText(granted, source, fullAccess, cfg, server));
}

}  // namespace quorvin::agent::agentrt
