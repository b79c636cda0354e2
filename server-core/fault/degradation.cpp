/*
 * Watches latency and loss against a baseline band alongside the availability detector.
 * degradationChecks picks the metrics for a monitor's kind and settings. LoadDegradationChecks
 * loads one state per metric and wraps them in checkSet, which advanceDetector calls through
 * Advance for each round and through Save once per run. advanceDegradation confirms an info signal
 * through confirmDegradation or resolves it. It stands down while availability is failing and
 * resolves its own signal as superseded while availability fires.
 */
#include "server-core/fault/degradation_internal.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "protocol/config/config.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"

namespace quorvin::servercore::fault {

namespace config = protocol::config;
namespace errors = base::errors;

namespace {

constexpr char kICMPRTT[] = "probe.icmp.rtt_ms";
constexpr char kICMPLoss[] = "probe.icmp.loss_pct";
constexpr char kComparatorBaseline[] = "gte_baseline";

// The check set handed to the availability pass.
class checkSet : public DegradationChecks {
 public:
  // deps and out are held by reference, so the set must not outlive the call that built it.
  checkSet(const Deps& deps, std::string agent_id, std::string site_id, std::string agent_name,
           Round last, TxOut& out, Time now, std::vector<degCheck> checks)
      : deps_(deps),
        agentID_(std::move(agent_id)),
        siteID_(std::move(site_id)),
        agentName_(std::move(agent_name)),
        last_(std::move(last)),
        out_(out),
        now_(now),
        checks_(std::move(checks)) {}

  Error Advance(const Context& ctx, store::Tx& tx, const Round& round, bool failing,
                bool firing) override {
    // Each check sees the round in turn; the first error stops the rest and is returned.
    for (degCheck& c : checks_) {
      if (Error err = advanceDegradation(deps_, ctx, tx, c, agentID_, siteID_,
                                         degInput{agentName_, round, failing, firing, now_, out_}))
        return err;
    }
    return Error();
  }
  Error Save(const Context& ctx, store::Tx& tx) override {
    // Every check is saved under the last round's target, serial and revision.
    return saveDegradationChecks(ctx, tx, last_.TargetID, agentID_, checks_, last_, now_);
  }

 private:
  const Deps& deps_;
  std::string agentID_;
  std::string siteID_;
  std::string agentName_;
  Round last_;
  TxOut& out_;
  Time now_;
  std::vector<degCheck> checks_;
};

}  // namespace

// No metrics when smart detection is off. ICMP and gateway monitors watch round-trip time, adding
// loss only when ICMPLossPct is exactly 100. DNS, HTTP and TCP each watch one timing metric; other
// kinds watch none.
std::vector<std::string> DegradationMetricKinds(const DetectionSettings& settings,
                                                std::string_view kind) {
  if (!settings.SmartEnabled) return {};
  if (kind == config::kKindICMP || kind == config::kKindGateway) {
    std::vector<std::string> kinds{kICMPRTT};
    if (settings.ICMPLossPct == 100) kinds.emplace_back(kICMPLoss);
    return kinds;
  }
  if (kind == config::kKindDNS) return {"probe.dns.resolve_ms"};
  if (kind == config::kKindHTTP) return {"probe.http.latency_ms"};
  if (kind == config::kKindTCP) return {"probe.tcp.connect_ms"};
  return {};
}

std::string_view DegradationDetectorKey(std::string_view metric_kind) {
  if (metric_kind == kICMPLoss) return kDetectorLossDegradation;
  if (metric_kind == kICMPRTT || metric_kind == "probe.dns.resolve_ms" ||
      metric_kind == "probe.http.latency_ms" || metric_kind == "probe.tcp.connect_ms")
    return kDetectorLatencyDegradation;
  // Any other metric gets an empty key.
  return {};
}

// The margin is in percent for loss and in milliseconds otherwise. With P50 20, P95 30, a
// multiplier of 1.5 and a margin of 50, the threshold is max(45, 70) = 70.
double DegradationThreshold(const baseline::Band& band, std::string_view word,
                            std::string_view metric_kind) {
  Sensitivity s = SensitivityFor(word);
  double margin = metric_kind == kICMPLoss ? s.LossMarginPct : s.LatencyMarginMs;
  return std::max(band.P95 * s.P95Multiplier, band.P50 + margin);
}

std::vector<degCheck> degradationChecks(const DetectionSettings& settings,
                                        std::string_view kind) {
  std::vector<degCheck> checks;
  for (auto& mk : DegradationMetricKinds(settings, kind)) {
    degCheck c;
    // The key is read from mk before mk is moved.
    c.key = DegradationDetectorKey(mk);
    c.metricKind = std::move(mk);
    checks.push_back(std::move(c));
  }
  return checks;
}

Result<std::vector<degCheck>> loadCheckStates(const Context& ctx, store::Tx& tx,
                                              std::string_view target_id,
                                              std::string_view agent_id, const Round& last) {
  // Only the metrics that the last round's settings enable have their state loaded.
  std::vector<degCheck> checks = degradationChecks(last.Det, last.Kind);
  for (degCheck& c : checks) {
    auto st = loadDetectorState(ctx, tx, target_id, agent_id, c.key);
    if (!st) return st.error();
    c.st = std::move(*st);
    restartIfReconfigured(c.st, last.ConfigSerial, last.Det.Revision);
  }
  return checks;
}

// Resent rounds, rounds more than maxRoundGap ahead, and gaps are handled as in availability.
// Rounds older than the gap, rounds while availability fails, and non-OK rounds clear the streak
// without recording a fluctuation. A round that lacks the metric's band or value changes nothing
// further. Otherwise the value is counted against the sensitivity's confirm and recover rounds.
Error advanceDegradation(const Deps& deps, const Context& ctx, store::Tx& tx, degCheck& check,
                         std::string_view agent_id, std::string_view site_id,
                         const degInput& in) {
  const Round& r = in.round;
  detectorState& st = check.st;
  if (r.TS <= st.lastRoundTS) return Error();
  int64_t gap = r.Meta->maxRoundGap().WholeSeconds();
  // age is negative for rounds stamped ahead of now.
  int64_t age = in.now.UnixSec() - r.TS;
  if (age < -gap) return Error();
  if (st.streak.FailRounds > 0 && st.lastRoundTS > 0 && r.TS - st.lastRoundTS > gap)
    st.streak.Clear();
  // This is set before the checks below, so even a round ignored there is not evaluated again.
  st.lastRoundTS = r.TS;

  if (in.availFiring && st.signalID) {
    if (Error err = resolveSignal(deps, ctx, tx, *st.signalID, kReasonSuperseded, in.out,
                                  timeFromUnix(r.TS), in.now))
      return err;
    st.signalID.reset();
  }
  // None of these cases counts as a success either.
  if (age > gap || in.availFailing || r.Class != ClassOK) {
    st.streak.Clear();
    return Error();
  }

  auto band = r.Baselines.find(check.metricKind);
  auto value = r.Latencies.find(check.metricKind);
  // The streak stays as it was.
  if (band == r.Baselines.end() || value == r.Latencies.end()) return Error();
  double v = value->second;
  st.lastValue = v;
  const std::string& word = r.Det.SmartSensitivity;
  double threshold = DegradationThreshold(band->second, word, check.metricKind);
  Sensitivity sens = SensitivityFor(word);

  // Reaching the threshold counts as a failure: a value of 70 against a threshold of 70 fails.
  if (v >= threshold) {
    if (st.streak.Fail(r.TS, FailEvidence{r.TS, check.metricKind, v, 0, ""}, st.firing(),
                       sens.ConfirmRounds)) {
      auto id = confirmDegradation(deps, ctx, tx, agent_id, site_id, in.out, v, threshold,
                                   in.agentName, check, r, band->second, in.now);
      if (!id) return id.error();
      st.signalID = std::move(*id);
      st.streak.Confirmed();
    }
    return Error();
  }
  if (st.streak.Succeed(st.firing(), sens.RecoverRounds)) {
    if (Error err = resolveSignal(deps, ctx, tx, *st.signalID, kReasonRecovered, in.out,
                                  timeFromUnix(r.TS), in.now))
      return err;
    st.signalID.reset();
  }
  return Error();
}

// Unlike an availability signal, it has info severity and the comparator gte_baseline, takes its
// confirm and recover counts from the sensitivity word, and records the baseline P50 and P95. A
// merging group uses DegradationGroupOpenKey and DegradationGroupTitle.
Result<std::string> confirmDegradation(const Deps& deps, const Context& ctx, store::Tx& tx,
                                       std::string_view agent_id, std::string_view site_id,
                                       TxOut& out, double value, double threshold,
                                       std::string_view agent_name, const degCheck& check,
                                       const Round& round, const baseline::Band& band,
                                       Time now) {
  auto group = groupMeta(ctx, tx, round.GroupID);
  if (!group) return group.error();
  auto id = base::crypto::NewID("sig_");
  if (!id) return errors::Wrap(id.error(), "fault: signal id");
  Sensitivity sens = SensitivityFor(round.Det.SmartSensitivity);

  Signal sig;
  sig.ID = *id;
  sig.DetectorKey = check.key;
  sig.Severity = vocab::kSeverityInfo;
  sig.Comparator = kComparatorBaseline;
  sig.RecoverThreshold = sens.RecoverRounds;
  sig.FailThreshold = sens.ConfirmRounds;
  sig.MetricKind = check.metricKind;
  sig.Value = value;
  sig.Threshold = threshold;
  sig.BaselineP50 = band.P50;
  sig.BaselineP95 = band.P95;
  sig.SiteID = site_id;
  sig.AgentID = agent_id;
  sig.AgentName = agent_name;
  sig.TargetID = round.TargetID;
  sig.ProbeKind = round.Kind;
  sig.GroupID = round.GroupID;
  sig.Layer = round.Layer;
  sig.TargetName = round.Meta->Name;
  sig.TargetAddr = round.Meta->Addr;
  sig.Port = round.Meta->Port;
  sig.GroupName = group->Name;
  sig.ObservedAt = timeFromUnix(check.st.streak.FirstFailTS.value_or(round.TS));
  sig.ConfirmedAt = timeFromUnix(round.TS);
  sig.Rounds = check.st.streak.PendingFails;  // the caller appended this round already

  bool merge = group->Merge && !round.GroupID.empty();
  std::string key = merge ? DegradationGroupOpenKey(round.GroupID) : "sig:" + sig.ID;
  std::string title = SignalTitleLang("zh", sig);
  if (merge && !group->Name.empty()) title = DegradationGroupTitle(group->Name, "zh");

  if (Error err = openSignal(deps, ctx, tx, sig, round.Meta->Port, key, title, Time(), now, out))
    return err;
  return sig.ID;
}

Error saveDegradationChecks(const Context& ctx, store::Tx& tx, std::string_view target_id,
                            std::string_view agent_id, const std::vector<degCheck>& checks,
                            const Round& last, Time now) {
  // Stops at the first failing save and leaves the rows already written to the caller's rollback.
  for (const degCheck& c : checks) {
    if (Error err = saveDetectorState(ctx, tx, target_id, agent_id, c.key, last.ConfigSerial,
                                      last.Det.Revision, c.st, now))
      return err;
  }
  return Error();
}

Result<std::unique_ptr<DegradationChecks>> LoadDegradationChecks(
    const Deps& deps, const Context& ctx, store::Tx& tx, std::string_view agent_id,
    std::string_view site_id, std::string_view agent_name, const Round& last, TxOut& out,
    Time now) {
  auto checks = loadCheckStates(ctx, tx, last.TargetID, agent_id, last);
  if (!checks) return checks.error();
  // A null pointer makes advanceDetector skip the checks and their save.
  if (checks->empty()) return std::unique_ptr<DegradationChecks>();
  return std::unique_ptr<DegradationChecks>(
      new checkSet(deps, std::string(agent_id), std::string(site_id), std::string(agent_name),
                   last, out, now, std::move(*checks)));
}

}  // namespace quorvin::servercore::fault
