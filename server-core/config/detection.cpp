/*
 * Reads and updates two kinds of per-target fault detection settings: sensitivity for probe kinds
 * that have a built-in availability detector, and resource thresholds for host monitors. Both
 * update paths follow one order inside a single transaction: check the target's kind, validate,
 * upsert with a revision bump, end the target's firing signals, clear its detector state, reread
 * the revision and commit. Only after the commit are the terminations and the target's status
 * published. Reads fall back to defaults when no row is stored, and then leave UpdatedAt empty.
 */
#include "server-core/config/detection.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text/text.h"
#include "protocol/config/config.h"
#include "server-core/config/service_internal.h"
#include "server-core/fault/host.h"
#include "server-core/fault/vocab.h"

namespace quorvin::servercore::config {

namespace {

// These are the six probe kinds that can take sensitivity settings. Host is not among them; it has
// its own thresholds below.
bool hasAvailabilityDetector(std::string_view kind) {
  using namespace protocol::config;
  for (const char* k : {kKindICMP, kKindGateway, kKindDNS, kKindHTTP, kKindTCP, kKindNAT})
    if (kind == k) return true;
  return false;
}

// Ends the target's firing signals and clears its detector state inside tx; the returned
// termination's step runs after the commit.
Result<fault::Termination> restartDetection(const Service& s, const Context& ctx, store::Tx& tx,
                                            const std::string& target_id) {
  fault::Termination ended;
  // With no terminator configured, detection is not restarted. The empty termination then has no
  // Publish step, so afterRestart only publishes the status.
  if (s.term == nullptr) return ended;
  std::vector<std::string> ids{target_id};
  Result<fault::Termination> t = s.term->TerminateForTargetsTx(ctx, tx, ids, fault::kReasonConfigurationChanged);
  if (!t) return t.error();
  ended = std::move(*t);
  // Both steps share tx with the settings write, so they take effect only when that write commits.
  if (Error err = s.term->ClearDetectorStateTx(ctx, tx, ids)) return err;
  return ended;
}

// Callers run this only after a successful commit, so nothing is announced for a change that did
// not commit.
void afterRestart(const Service& s, const Context& ctx, const fault::Termination& ended, std::string_view site_id,
                  const std::string& target_id) {
  if (ended.Publish) ended.Publish(ctx);
  publishTargetStatus(s, site_id, {target_id});
}

}  // namespace

// Detection sensitivity ----------------------------------------------------------------------

Result<DetectionSettings> Service::GetDetectionSettings(const Context& ctx, std::string_view target_id) const {
  DetectionSettings out{.TargetID = std::string(target_id), .Settings = fault::DefaultDetection()};
  // An unknown target fails here, before defaults could hide it.
  if (Error err = db->Read().QueryRow(ctx, "SELECT kind FROM probe_tasks WHERE id=?", {target_id}).Scan(out.Kind))
    return err;
  fault::DetectionSettings& d = out.Settings;
  int64_t smart = 0;
  Error err = db->Read()
                  .QueryRow(ctx,
                            "SELECT profile, fail_rounds, recover_rounds, icmp_loss_pct, smart_enabled, "
                            "smart_sensitivity, revision, updated_at FROM probe_detection_settings WHERE target_id=?",
                            {target_id})
                  .Scan(d.Profile, d.FailRounds, d.RecoverRounds, d.ICMPLossPct, smart, d.SmartSensitivity,
                        d.Revision, out.UpdatedAt);
  // With no stored row, the settings are reassigned to defaults so that nothing the failed Scan
  // touched survives, and the missing UpdatedAt marks that nothing was ever saved.
  if (base::errors::Is(err, store::ErrNoRows())) {
    out.Settings = fault::DefaultDetection();
    out.UpdatedAt.reset();
    return out;
  }
  if (err) return err;
  // smart_enabled is stored as an integer, and only 1 counts as on.
  d.SmartEnabled = smart == 1;
  d = d.Normalize();
  if (out.UpdatedAt) out.UpdatedAt = out.UpdatedAt->UTC();
  return out;
}

Result<DetectionSettings> Service::UpdateDetectionSettings(const Context& ctx, std::string_view target_id,
                                                           fault::DetectionSettings req) const {
  // A known profile overrides any rounds in the request. For example, fail_rounds 50 with a preset
  // profile is replaced by the preset's value and passes the range check below; without a preset
  // it is rejected.
  if (fault::ProfilePair preset = fault::ProfileRounds(req.Profile); preset.ok) {
    req.FailRounds = preset.FailRounds;
    req.RecoverRounds = preset.RecoverRounds;
  }
  if (req.FailRounds < 1 || req.FailRounds > 20 || req.RecoverRounds < 1 || req.RecoverRounds > 20)
    return base::errors::New("fail_rounds and recover_rounds must be between 1 and 20");
  // The check is written as a negated range so that NaN fails too.
  if (!(req.ICMPLossPct > 0 && req.ICMPLossPct <= 100))
    return base::errors::New("icmp_loss_pct must be greater than 0 and at most 100");
  if (req.SmartSensitivity != fault::kSensitivityLoose && req.SmartSensitivity != fault::kSensitivityStandard &&
      req.SmartSensitivity != fault::kSensitivitySensitive)
    return base::errors::New("smart_sensitivity must be one of loose, standard, sensitive");
  fault::DetectionSettings d = req.Normalize();

  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();
  DetectionSettings out{.TargetID = std::string(target_id)};
  std::string site;
  // A missing target fails here through Scan. The site is kept for status publishing after the
  // commit.
  if (Error err = tx->QueryRow(ctx, "SELECT site_id, kind FROM probe_tasks WHERE id=?", {target_id}).Scan(site, out.Kind))
    return err;
  if (!hasAvailabilityDetector(out.Kind)) {
    return base::errors::New(
        fmt::format("target kind {} has no built-in availability detector", base::text::Quote(out.Kind)));
  }
  base::time::Time now = base::time::NowFrom(clock).UTC();
  // A first save stores revision 1, and each later save adds one to the stored revision.
  Result<store::ExecResult> res = tx->Exec(
      ctx,
      "INSERT INTO probe_detection_settings(target_id, profile, fail_rounds, recover_rounds, icmp_loss_pct, "
      "smart_enabled, smart_sensitivity, revision, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, 1, ?) "
      "ON CONFLICT(target_id) DO UPDATE SET profile=excluded.profile, fail_rounds=excluded.fail_rounds, "
      "recover_rounds=excluded.recover_rounds, icmp_loss_pct=excluded.icmp_loss_pct, "
      "smart_enabled=excluded.smart_enabled, smart_sensitivity=excluded.smart_sensitivity, "
      "revision=probe_detection_settings.revision+1, updated_at=excluded.updated_at",
      {target_id, d.Profile, d.FailRounds, d.RecoverRounds, d.ICMPLossPct, boolInt(d.SmartEnabled),
       d.SmartSensitivity, now});
  if (!res) return res.error();
  std::string id(target_id);
  Result<fault::Termination> ended = restartDetection(*this, ctx, *tx, id);
  if (!ended) return ended.error();
  // The new revision is computed by the database, so it is read back inside the same transaction
  // to be reported.
  if (Error err =
          tx->QueryRow(ctx, "SELECT revision FROM probe_detection_settings WHERE target_id=?", {target_id}).Scan(d.Revision))
    return err;
  if (Error err = tx->Commit()) return err;
  afterRestart(*this, ctx, *ended, site, id);
  out.Settings = d;
  out.UpdatedAt = now;
  return out;
}

// Host thresholds ----------------------------------------------------------------------------

namespace {

// Sixteen columns, in the order readHostSettings scans them and the upsert binds them, with
// revision last.
constexpr char kHostColumns[] =
    "cpu_enabled, cpu_pct, cpu_duration_s, mem_enabled, mem_pct, mem_duration_s, load_enabled, load_per_core, "
    "load_duration_s, net_enabled, net_rx_mbps, net_tx_mbps, net_duration_s, disk_enabled, disk_pct, revision";

// Holds the settings plus their save time, which stays empty when no row exists.
struct storedHost {
  fault::HostSettings set;
  std::optional<base::time::Time> updatedAt;
};

// Takes any Querier, so GetHostDetection can read outside a transaction and UpdateHostDetection
// inside its own. Enabled flags are stored as integers, with nonzero meaning on. A NULL rate reads
// as 0, meaning that direction is not watched.
Result<storedHost> readHostSettings(const Context& ctx, store::Querier& q, std::string_view target_id) {
  storedHost h{.set = fault::DefaultHostSettings()};
  fault::HostSettings& s = h.set;
  int64_t cpu = 0, mem = 0, load = 0, net = 0, disk = 0;
  std::optional<double> rx, tx;
  Error err = q.QueryRow(ctx,
                         fmt::format("SELECT {}, updated_at FROM host_detection_settings WHERE target_id=?",
                                     kHostColumns),
                         {target_id})
                  .Scan(cpu, s.CPUPct, s.CPUDurationS, mem, s.MemPct, s.MemDurationS, load, s.LoadPerCore,
                        s.LoadDurationS, net, rx, tx, s.NetDurationS, disk, s.DiskPct, s.Revision, h.updatedAt);
  // Returns fresh defaults rather than h, so nothing scanned before the failure is kept.
  if (base::errors::Is(err, store::ErrNoRows())) return storedHost{.set = fault::DefaultHostSettings()};
  if (err) return err;
  s.CPUEnabled = cpu != 0;
  s.MemEnabled = mem != 0;
  s.LoadEnabled = load != 0;
  s.NetEnabled = net != 0;
  s.DiskEnabled = disk != 0;
  s.NetRxMbps = rx.value_or(0);
  s.NetTxMbps = tx.value_or(0);
  if (h.updatedAt) h.updatedAt = h.updatedAt->UTC();
  return h;
}

Result<std::string> hostMonitorSite(const Context& ctx, store::Querier& q, std::string_view target_id) {
  std::string site, kind;
  if (Error err = q.QueryRow(ctx, "SELECT site_id, kind FROM probe_tasks WHERE id=?", {target_id}).Scan(site, kind))
    return err;
  // Only host monitors have these thresholds, so any other kind is an error rather than defaults.
  if (kind != protocol::config::kKindHost)
    return base::errors::New(fmt::format("target {} is not a host monitor", target_id));
  return site;
}

}  // namespace

HostDetection hostDetectionFrom(std::string_view target_id, std::string_view site_id, const fault::HostSettings& s) {
  // A rate of 0 or less goes out as null, the same meaning a NULL column has.
  auto rate = [](double v) { return v > 0 ? std::optional<double>(v) : std::nullopt; };
  return HostDetection{
      .TargetID = std::string(target_id),
      .SiteID = std::string(site_id),
      .CPU = {s.CPUEnabled, s.CPUPct, s.CPUDurationS},
      .Mem = {s.MemEnabled, s.MemPct, s.MemDurationS},
      .Load = {s.LoadEnabled, s.LoadPerCore, s.LoadDurationS},
      .Net = {s.NetEnabled, rate(s.NetRxMbps), rate(s.NetTxMbps), s.NetDurationS},
      .Disk = {s.DiskEnabled, s.DiskPct},
      .Revision = s.Revision,
  };
}

Error validateHostPatch(const HostDetectionPatch& p) {
  // This runs before the patch is applied. applyHostPatch turns both an explicit rate of 0 and a
  // null into 0, and validateHostSettings accepts 0, so only here can an explicit 0 be told apart
  // and refused. For example, rx_mbps 0 is refused, while rx_mbps null clears that threshold.
  if (!p.Net) return Error();
  for (auto [name, rate] : {std::pair{"net.rx_mbps", &p.Net->RxMbps}, std::pair{"net.tx_mbps", &p.Net->TxMbps}}) {
    // !(x > 0) rejects zero, negatives and NaN. A field that is Set without a value is allowed.
    if (rate->Set && rate->Value && !(*rate->Value > 0))
      return base::errors::New(
          fmt::format("{} must be greater than 0 (send null to stop watching that direction)", name));
  }
  return Error();
}

void applyHostPatch(fault::HostSettings& s, const HostDetectionPatch& p) {
  // Each part of the patch overwrites only the fields it carries. An absent part or field keeps
  // the current value.
  auto pct = [](const std::optional<HostPctPatch>& f, bool& on, double& v, int64_t& d) {
    if (!f) return;
    if (f->Enabled) on = *f->Enabled;
    if (f->Pct) v = *f->Pct;
    if (f->DurationS) d = *f->DurationS;
  };
  pct(p.CPU, s.CPUEnabled, s.CPUPct, s.CPUDurationS);
  pct(p.Mem, s.MemEnabled, s.MemPct, s.MemDurationS);
  if (p.Load) {
    if (p.Load->Enabled) s.LoadEnabled = *p.Load->Enabled;
    if (p.Load->PerCore) s.LoadPerCore = *p.Load->PerCore;
    if (p.Load->DurationS) s.LoadDurationS = *p.Load->DurationS;
  }
  if (p.Net) {
    if (p.Net->Enabled) s.NetEnabled = *p.Net->Enabled;
    // A rate that is Set with no value becomes 0, which stops watching that direction.
    if (p.Net->RxMbps.Set) s.NetRxMbps = p.Net->RxMbps.Value.value_or(0);
    if (p.Net->TxMbps.Set) s.NetTxMbps = p.Net->TxMbps.Value.value_or(0);
    if (p.Net->DurationS) s.NetDurationS = *p.Net->DurationS;
  }
  if (p.Disk) {
    if (p.Disk->Enabled) s.DiskEnabled = *p.Disk->Enabled;
    if (p.Disk->Pct) s.DiskPct = *p.Disk->Pct;
  }
}

// Checks the merged settings, so fields the patch left alone are checked too. Disk has a
// percentage but no duration.
Error validateHostSettings(const fault::HostSettings& s) {
  for (auto [name, v] : {std::pair{"cpu.pct", s.CPUPct}, std::pair{"mem.pct", s.MemPct}, std::pair{"disk.pct", s.DiskPct}}) {
    if (!(v > 0 && v <= 100)) return base::errors::New(fmt::format("{} must be greater than 0 and at most 100", name));
  }
  if (!(s.LoadPerCore > 0 && s.LoadPerCore <= 100))
    return base::errors::New("load.per_core must be greater than 0 and at most 100");
  for (auto [name, v] : {std::pair{"cpu.duration_s", s.CPUDurationS}, std::pair{"mem.duration_s", s.MemDurationS},
                         std::pair{"load.duration_s", s.LoadDurationS}, std::pair{"net.duration_s", s.NetDurationS}}) {
    // Bounds are inclusive: 30 and 3600 seconds both pass.
    if (v < 30 || v > 3600) return base::errors::New(fmt::format("{} must be between 30 and 3600", name));
  }
  if (s.NetRxMbps < 0 || s.NetTxMbps < 0 || std::isnan(s.NetRxMbps) || std::isnan(s.NetTxMbps))
    return base::errors::New("net.rx_mbps and net.tx_mbps must be greater than 0");
  // Net alerting with both rates at 0 is refused. For example, with rx 50 stored and tx not
  // watched, a patch sending rx null leaves nothing to watch, so it fails while net is enabled.
  if (s.NetEnabled && !(s.NetRxMbps > 0) && !(s.NetTxMbps > 0))
    return base::errors::New("net alerting needs at least one of rx_mbps or tx_mbps");
  return Error();
}

Result<HostDetection> Service::GetHostDetection(const Context& ctx, std::string_view target_id) const {
  // The host kind is checked before the settings are read, so a non-host target gets an error
  // rather than defaults.
  Result<std::string> site = hostMonitorSite(ctx, db->Read(), target_id);
  if (!site) return site.error();
  Result<storedHost> h = readHostSettings(ctx, db->Read(), target_id);
  if (!h) return h.error();
  HostDetection out = hostDetectionFrom(target_id, *site, h->set);
  out.UpdatedAt = h->updatedAt;
  return out;
}

Result<HostDetection> Service::UpdateHostDetection(const Context& ctx, std::string_view target_id,
                                                   const HostDetectionPatch& patch) const {
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();
  Result<std::string> site = hostMonitorSite(ctx, *tx, target_id);
  if (!site) return site.error();
  Result<storedHost> h = readHostSettings(ctx, *tx, target_id);
  if (!h) return h.error();
  if (Error err = validateHostPatch(patch)) return err;
  // The patch is applied to a copy, and nothing is written until the merged result validates.
  fault::HostSettings s = h->set;
  applyHostPatch(s, patch);
  if (Error err = validateHostSettings(s)) return err;

  auto rate = [](double v) { return v > 0 ? std::optional<double>(v) : std::nullopt; };
  base::time::Time now = base::time::NowFrom(clock).UTC();
  // Fifteen placeholders plus a literal 2 fill the sixteen columns, so a first save stores
  // revision 2 and an existing row's revision goes up by one. Rates of 0 are written as NULL.
  Result<store::ExecResult> res = tx->Exec(
      ctx,
      fmt::format("INSERT INTO host_detection_settings(target_id, {}, updated_at) VALUES(?, {}, 2, ?) "
                  "ON CONFLICT(target_id) DO UPDATE SET cpu_enabled=excluded.cpu_enabled, "
                  "cpu_pct=excluded.cpu_pct, cpu_duration_s=excluded.cpu_duration_s, "
                  "mem_enabled=excluded.mem_enabled, mem_pct=excluded.mem_pct, "
                  "mem_duration_s=excluded.mem_duration_s, load_enabled=excluded.load_enabled, "
                  "load_per_core=excluded.load_per_core, load_duration_s=excluded.load_duration_s, "
                  "net_enabled=excluded.net_enabled, net_rx_mbps=excluded.net_rx_mbps, "
                  "net_tx_mbps=excluded.net_tx_mbps, net_duration_s=excluded.net_duration_s, "
                  "disk_enabled=excluded.disk_enabled, disk_pct=excluded.disk_pct, "
                  "revision=host_detection_settings.revision+1, updated_at=excluded.updated_at",
                  kHostColumns, placeholders(15)),
      {target_id, boolInt(s.CPUEnabled), s.CPUPct, s.CPUDurationS, boolInt(s.MemEnabled), s.MemPct,
       s.MemDurationS, boolInt(s.LoadEnabled), s.LoadPerCore, s.LoadDurationS, boolInt(s.NetEnabled),
       rate(s.NetRxMbps), rate(s.NetTxMbps), s.NetDurationS, boolInt(s.DiskEnabled), s.DiskPct, now});
  if (!res) return res.error();
  std::string id(target_id);
  Result<fault::Termination> ended = restartDetection(*this, ctx, *tx, id);
  if (!ended) return ended.error();
  // As with probe settings, the revision comes from the database and is read back before the
  // commit.
  if (Error err =
          tx->QueryRow(ctx, "SELECT revision FROM host_detection_settings WHERE target_id=?", {target_id}).Scan(s.Revision))
    return err;
  if (Error err = tx->Commit()) return err;
  // Runs only after the commit; the terminations and the status are published outside the
  // transaction.
  afterRestart(*this, ctx, *ended, *site, id);
  // Returns the merged settings with the reread revision and the time just stored.
  HostDetection out = hostDetectionFrom(target_id, *site, s);
  out.UpdatedAt = now;
  return out;
}

}  // namespace quorvin::servercore::config
