/*
 * Evaluates one agent's packet of probe rounds for the availability detector inside the caller's
 * transaction. EvaluateAgentTx cuts the packet into runs of adjacent rounds with the same
 * TargetID. For each run, advanceDetector loads that target's stored state, feeds every round to
 * advanceAvailabilityRound and then to the degradation checks, and saves both states. A confirmed
 * fail streak opens a signal through confirmSignal, and a completed recovery resolves it. Any
 * error returns at once, so the caller can roll back the whole packet.
 */
#include "server-core/fault/availability_internal.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "server-core/fault/degradation_internal.h"
#include "server-core/fault/fluctuations_internal.h"
#include "server-core/fault/outcome.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;

Result<Outcome> Service::EvaluateAgentTx(const Context& ctx, store::Tx& tx,
                                         std::string_view agent_id, std::string_view site_id,
                                         const std::vector<Round>& rounds) {
  Outcome res;
  // An empty packet returns before the clock or the agent name is read, so no state is written.
  if (rounds.empty()) return res;
  Time now = base::time::NowFrom(deps_.clock);
  // The name is looked up once per packet and copied into every signal and fluctuation it creates;
  // a failed lookup fails the whole evaluation.
  auto name = agentDisplayName(ctx, tx, agent_id);
  if (!name) return name.error();

  std::span<const Round> all(rounds);
  // Only adjacent rounds share a run: a packet t1,t2,t1 makes three advanceDetector calls, each
  // loading and saving its target's state itself.
  for (size_t i = 0; i < all.size();) {
    size_t j = i + 1;
    while (j < all.size() && all[j].TargetID == all[i].TargetID) ++j;
    if (Error err = advanceDetector(deps_, ctx, tx, agent_id, site_id, res.Out, *name,
                                    all.subspan(i, j - i), now))
      return err;
    // Each run's target is listed once, in first-seen order, even when the run changed nothing.
    const std::string& id = all[i].TargetID;
    if (std::find(res.ChangedTargetIDs.begin(), res.ChangedTargetIDs.end(), id) ==
        res.ChangedTargetIDs.end())
      res.ChangedTargetIDs.push_back(id);
    i = j;
  }

  // Attribution runs only when the hook is set, and only after every run has been evaluated.
  if (deps_.eval.RecomputeAgentAttributions) {
    auto changes = deps_.eval.RecomputeAgentAttributions(ctx, tx, agent_id, site_id, now);
    if (!changes) return changes.error();
    for (const auto& id : changes->IncidentIDs) {
      eventbus::IncidentEvent ev;
      ev.IncidentID = id;
      ev.SiteID = std::string(site_id);
      res.Out.incidentUpdated.push_back(std::move(ev));
    }
    // These are appended without the check used above, so an id may repeat, as t1 does in the
    // tests.
    res.ChangedTargetIDs.insert(res.ChangedTargetIDs.end(), changes->TargetIDs.begin(),
                                changes->TargetIDs.end());
  }
  return res;
}

// Evaluates one run for one target. The last round's ConfigSerial and revision decide whether the
// loaded counters restart, and they are saved with the state. The degradation checks see the
// availability state after each round: they count as failing once a failed round is counted or
// while the signal fires. A null check set skips both their steps.
Error advanceDetector(const Deps& deps, const Context& ctx, store::Tx& tx,
                      std::string_view agent_id, std::string_view site_id, TxOut& out,
                      std::string_view agent_name, std::span<const Round> rounds, Time now) {
  if (rounds.empty()) return Error();
  const Round& last = rounds.back();
  auto st = loadDetectorState(ctx, tx, last.TargetID, agent_id, kDetectorAvailability);
  if (!st) return st.error();

  std::unique_ptr<DegradationChecks> checks;
  // The hook, when set, replaces the built-in loader; a null result from either means this target
  // has no checks.
  if (deps.eval.LoadDegradationChecks) {
    auto c = deps.eval.LoadDegradationChecks(ctx, tx, agent_id, site_id, agent_name, last, out, now);
    if (!c) return c.error();
    checks = std::move(*c);
  } else {
    auto c = LoadDegradationChecks(deps, ctx, tx, agent_id, site_id, agent_name, last, out, now);
    if (!c) return c.error();
    checks = std::move(*c);
  }

  // This runs before any round counts, so the whole run counts against the last round's
  // configuration. Per the tests, a new revision or serial resets the counters but keeps a firing
  // signal linked.
  restartIfReconfigured(*st, last.ConfigSerial, last.Det.Revision);

  for (const Round& r : rounds) {
    if (Error err = advanceAvailabilityRound(deps, ctx, tx, agent_id, site_id, *st,
                                             roundInput{agent_name, r, now, out}))
      return err;
    if (checks) {
      bool firing = st->firing();
      bool failing = st->streak.FailRounds >= 1 || firing;
      if (Error err = checks->Advance(ctx, tx, r, failing, firing)) return err;
    }
  }

  if (Error err = saveDetectorState(ctx, tx, last.TargetID, agent_id, kDetectorAvailability,
                                    last.ConfigSerial, last.Det.Revision, *st, now))
    return err;
  if (checks) return checks->Save(ctx, tx);
  return Error();
}

// Rounds that are not newer than the last counted one, or that are stamped more than maxRoundGap
// ahead of now, leave the state untouched. A longer gap between rounds restarts only a failing
// streak: with 300 s allowed, failures at kT+60 and kT+420 are 360 s apart, so the second starts a
// new streak of one, while succeeded rounds keep counting. Classes other than fail and OK update
// the last timestamp and value but move no counter.
Error advanceAvailabilityRound(const Deps& deps, const Context& ctx, store::Tx& tx,
                               std::string_view agent_id, std::string_view site_id,
                               detectorState& st, const roundInput& in) {
  const Round& r = in.round;
  // A resent or reordered round was already counted, or belongs before what was.
  if (r.TS <= st.lastRoundTS) return Error();
  const int64_t gap = r.Meta->maxRoundGap().WholeSeconds();
  // A round stamped more than a gap ahead (an agent whose clock jumped) would become the last
  // round and hold back every true round until the clock caught up with it.
  if (r.TS - in.now.UnixSec() > gap) return Error();
  if (st.streak.FailRounds > 0 && st.lastRoundTS > 0 && r.TS - st.lastRoundTS > gap)
    st.streak.Clear();
  st.lastRoundTS = r.TS;
  st.lastValue = r.Value;

  // Fail returns true only on the confirming round; per the tests, a failure while the signal
  // fires opens nothing new.
  if (r.Class == ClassFail) {
    if (st.streak.Fail(r.TS, FailEvidence{r.TS, r.MetricKind, r.Value, r.ReasonCode, r.ReasonDetail},
                       st.firing(), r.Det.FailRounds)) {
      auto id = confirmSignal(deps, ctx, tx, agent_id, site_id, in.out, in.agentName, r, st,
                              in.now);
      if (!id) return id.error();
      st.signalID = std::move(*id);
      st.streak.Confirmed();
    }
    return Error();
  }
  if (r.Class != ClassOK) return Error();

  // A streak that ends here without having confirmed is kept as a fluctuation.
  if (st.streak.FailRounds > 0 && !st.firing()) {
    // This is written before Succeed, while the fail count and its evidence are still held; after
    // F,F,S it holds two failed rounds. A failed insert fails the packet.
    if (Error err = insertFluctuation(ctx, tx, agent_id, site_id, in.agentName, r, st))
      return err;
  }
  // The signal resolves only when the succeeded rounds reach RecoverRounds while firing, and it
  // resolves at the round's own time rather than at now.
  if (st.streak.Succeed(st.firing(), r.Det.RecoverRounds)) {
    if (Error err = resolveSignal(deps, ctx, tx, *st.signalID, kReasonRecovered, in.out,
                                  timeFromUnix(r.TS), in.now))
      return err;
    st.signalID.reset();
  }
  return Error();
}

// A merging group with a GroupID gets the open key grp:<GroupID>, so all its monitors share one
// incident; otherwise the key is the signal's own id. For rounds S,F,F,F at kT to kT+180,
// ObservedAt is the first failure at kT+60 and ConfirmedAt is kT+180, with three rounds of
// evidence.
Result<std::string> confirmSignal(const Deps& deps, const Context& ctx, store::Tx& tx,
                                  std::string_view agent_id, std::string_view site_id,
                                  TxOut& out, std::string_view agent_name, const Round& round,
                                  const detectorState& st, Time now) {
  auto group = groupMeta(ctx, tx, round.GroupID);
  if (!group) return group.error();
  auto id = base::crypto::NewID("sig_");
  if (!id) return errors::Wrap(id.error(), "fault: signal id");

  Signal sig;
  sig.ID = *id;
  sig.DetectorKey = kDetectorAvailability;
  sig.Severity = vocab::kSeverityWarn;
  sig.SiteID = site_id;
  sig.AgentID = agent_id;
  sig.AgentName = agent_name;
  sig.TargetID = round.TargetID;
  sig.ProbeKind = round.Kind;
  sig.GroupID = round.GroupID;
  sig.Layer = round.Layer;
  sig.MetricKind = round.MetricKind;
  sig.Comparator = round.Comparator;
  sig.Value = round.Value;
  sig.Threshold = round.Threshold;
  sig.ReasonCode = round.ReasonCode;
  sig.ReasonDetail = round.ReasonDetail;
  sig.ResolverAddr = round.ResolverAddr;
  sig.ResolverProtocol = round.ResolverProtocol;
  sig.StunAddr = round.StunAddr;
  sig.StunTransport = round.StunTransport;
  sig.TargetName = round.Meta->Name;
  sig.TargetAddr = round.Meta->Addr;
  sig.Port = round.Meta->Port;  // before any title is rendered: a TCP title names the port
  sig.ProxyID = round.Meta->ProxyID;
  sig.ProxyType = round.Meta->ProxyType;
  sig.ProxyAddr = round.Meta->ProxyAddr;
  sig.ProxyConfigSerial = round.Meta->ProxyConfigSerial;
  sig.GroupName = group->Name;
  sig.FailThreshold = round.Det.FailRounds;
  sig.RecoverThreshold = round.Det.RecoverRounds;
  sig.ObservedAt = timeFromUnix(st.streak.FirstFailTS.value_or(round.TS));
  sig.ConfirmedAt = timeFromUnix(round.TS);
  sig.Rounds = st.streak.PendingFails;  // the caller appended this round already

  bool merge = group->Merge && !round.GroupID.empty();
  std::string key = merge ? "grp:" + round.GroupID : "sig:" + sig.ID;
  std::string title = SignalTitleLang("zh", sig);
  if (merge && !group->Name.empty()) title = group->Name;

  if (Error err = openSignal(deps, ctx, tx, sig, round.Meta->Port, key, title, sig.ObservedAt,
                             now, out))
    return err;
  return sig.ID;
}

}  // namespace quorvin::servercore::fault
