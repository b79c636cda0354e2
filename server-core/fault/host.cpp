/*
 * Runs the host-resource detector for one agent inside the caller's transaction. EvaluateHostTx
 * splits the packet's rounds into consecutive runs that share a monitor and detector key. For each
 * run, advanceHostDetector loads the stored state once, applies the rounds in order through
 * advanceHostRound, and saves the state once. A breaching round may confirm a signal through
 * confirmHostSignal. A clearing round records an unconfirmed streak as a fluctuation and may
 * resolve a firing signal. resolveVanishedMounts then ends firing disk signals whose mount is
 * missing from two consecutive packets that report mounts.
 */
#include <algorithm>
#include <utility>
#include <vector>

#include "base/crypto/crypto.h"
#include "server-core/fault/fluctuations_internal.h"
#include "server-core/fault/host_internal.h"
#include "server-core/fault/outcome.h"
#include "server-core/fault/signals_internal.h"
#include "server-core/fault/titles.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;

namespace {

constexpr char kProbeKindHost[] = "host";
constexpr char kComparatorGTE[] = "gte";

// Keeps first-seen order and skips ids already listed, using a linear search.
void noteChanged(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

Result<Outcome> Service::EvaluateHostTx(const Context& ctx, store::Tx& tx,
                                        std::string_view agent_id, std::string_view site_id,
                                        const std::vector<HostRound>& rounds,
                                        const std::map<std::string, HostMountView>& mounts) {
  Outcome res;
  // Returns before the agent's name is looked up, so an empty packet costs no query.
  if (rounds.empty() && mounts.empty()) return res;
  Time now = base::time::NowFrom(deps_.clock);
  auto name = agentDisplayName(ctx, tx, agent_id);
  if (!name) return name.error();

  std::span<const HostRound> all(rounds);
  // Grouping is by adjacency only, so it relies on rounds arriving sorted by monitor, then
  // detector key. Each run gets one state load and one save.
  for (size_t i = 0; i < all.size();) {
    size_t j = i + 1;
    while (j < all.size() && all[j].TargetID == all[i].TargetID &&
           all[j].DetectorKey == all[i].DetectorKey)
      ++j;
    if (Error err = advanceHostDetector(deps_, ctx, tx, agent_id, site_id, res.Out, *name,
                                        all.subspan(i, j - i), now))
      return err;
    // Every target with rounds is reported as changed, whether or not its state moved.
    noteChanged(res.ChangedTargetIDs, all[i].TargetID);
    i = j;
  }

  for (const auto& [target, view] : mounts) {
    auto ended = resolveVanishedMounts(deps_, ctx, tx, agent_id, target, view.Present, now,
                                       res.Out);
    if (!ended) return ended.error();
    // A disk monitor is reported as changed only when a mount's signal was actually ended.
    if (*ended > 0) noteChanged(res.ChangedTargetIDs, target);
  }
  return res;
}

Error advanceHostDetector(const Deps& deps, const Context& ctx, store::Tx& tx,
                          std::string_view agent_id, std::string_view site_id, TxOut& out,
                          std::string_view agent_name, std::span<const HostRound> rounds,
                          Time now) {
  if (rounds.empty()) return Error();
  const HostRound& last = rounds.back();
  // Every round in the span shares a target and detector key, so the last one identifies the state
  // row. Its config serial and revision are what the state is checked against and saved with.
  auto st = loadDetectorState(ctx, tx, last.TargetID, agent_id, last.DetectorKey);
  if (!st) return st.error();
  restartIfReconfigured(*st, last.ConfigSerial, last.Revision);
  for (const HostRound& r : rounds) {
    if (Error err = advanceHostRound(deps, ctx, tx, agent_id, site_id, *st,
                                     hostInput{agent_name, r, now, out}))
      return err;
  }
  return saveDetectorState(ctx, tx, last.TargetID, agent_id, last.DetectorKey, last.ConfigSerial,
                           last.Revision, *st, now);
}

Error advanceHostRound(const Deps& deps, const Context& ctx, store::Tx& tx,
                       std::string_view agent_id, std::string_view site_id, detectorState& st,
                       const hostInput& in) {
  const HostRound& r = in.round;
  // Rounds at or before the last applied second are dropped, so re-delivered or out-of-order
  // rounds never count twice.
  if (r.TS <= st.lastRoundTS) return Error();
  // With a 30 s interval the gap is 3 x 30 + 60 = 150 s.
  const int64_t gap = r.maxRoundGap().WholeSeconds();
  // Stamped more than a gap ahead: an agent's clock jump, which must not hold later rounds back.
  if (r.TS - in.now.UnixSec() > gap) return Error();
  // A silence longer than the gap breaks the streak. With the last round at 1000 and this one at
  // 1160, 160 > 150 clears the counts before this round is judged.
  if ((st.streak.FailRounds > 0 || st.streak.OKRounds > 0) && st.lastRoundTS > 0 &&
      r.TS - st.lastRoundTS > gap)
    st.streak.Clear();
  // The time and value are recorded before the zone is judged, so a Hold round still advances
  // lastRoundTS.
  st.lastRoundTS = r.TS;
  st.lastValue = r.Value;

  switch (r.zone()) {
    case HostZone::Hold:
      // Between RecoverBelow and Threshold, neither failure nor success counts change.
      return Error();
    case HostZone::Breach:
      // Confirmation happens only when streak.Fail reports it. The new signal's id is then kept in
      // state, and Confirmed is called so the streak is marked as confirmed.
      if (st.streak.Fail(r.TS, FailEvidence{r.TS, r.MetricKind, r.Value, 0, r.ReasonDetail},
                         st.firing(), r.FailRounds)) {
        auto id =
            confirmHostSignal(deps, ctx, tx, agent_id, site_id, in.out, in.agentName, r, st, in.now);
        if (!id) return id.error();
        st.signalID = std::move(*id);
        st.streak.Confirmed();
      }
      return Error();
    case HostZone::Clear:
      break;
  }

  // A streak that ends here without having confirmed is kept as a fluctuation.
  if (st.streak.FailRounds > 0 && !st.firing()) {
    fluctuationRow row{.SiteID = std::string(site_id),
                       .AgentID = std::string(agent_id),
                       .AgentName = std::string(in.agentName),
                       .TargetID = r.TargetID,
                       .TargetName = r.TargetName,
                       .TargetAddr = r.Subject,
                       .TargetPort = 0,
                       .ProbeKind = kProbeKindHost,
                       .GroupID = r.GroupID,
                       .Layer = vocab::kLayerLocal,
                       .DetectorKey = r.DetectorKey,
                       .FailRounds = st.streak.FailRounds,
                       .FailThreshold = r.FailRounds,
                       .Comparator = kComparatorGTE,
                       .Threshold = r.Threshold,
                       .Rounds = st.streak.PendingFails,
                       .StartedAt = timeFromUnix(st.streak.FirstFailTS.value_or(r.TS)),
                       .EndedAt = timeFromUnix(r.TS)};
    if (Error err = insertFluctuationRow(ctx, tx, row)) return err;
  }
  // The signal is resolved at the round's own second, with now passed separately as processing
  // time.
  if (st.streak.Succeed(st.firing(), r.RecoverRounds)) {
    if (Error err = resolveSignal(deps, ctx, tx, *st.signalID, kReasonRecovered, in.out,
                                  timeFromUnix(r.TS), in.now))
      return err;
    st.signalID.reset();
  }
  return Error();
}

Result<std::string> confirmHostSignal(const Deps& deps, const Context& ctx, store::Tx& tx,
                                      std::string_view agent_id, std::string_view site_id,
                                      TxOut& out, std::string_view agent_name,
                                      const HostRound& round, const detectorState& st, Time now) {
  // The group's metadata decides both whether the signal may merge into a group incident and the
  // title it gets.
  auto group = groupMeta(ctx, tx, round.GroupID);
  if (!group) return group.error();
  auto id = base::crypto::NewID("sig_");
  if (!id) return errors::Wrap(id.error(), "fault: signal id");

  Signal sig;
  sig.ID = *id;
  sig.ProbeKind = kProbeKindHost;
  sig.Layer = vocab::kLayerLocal;
  sig.Severity = vocab::kSeverityWarn;
  sig.Comparator = kComparatorGTE;
  sig.DetectorKey = round.DetectorKey;
  sig.TargetID = round.TargetID;
  sig.TargetName = round.TargetName;
  sig.TargetAddr = round.Subject;
  sig.GroupID = round.GroupID;
  sig.GroupName = group->Name;
  sig.MetricKind = round.MetricKind;
  sig.Value = round.Value;
  sig.Threshold = round.Threshold;
  sig.ReasonDetail = round.ReasonDetail;
  sig.FailThreshold = round.FailRounds;
  sig.RecoverThreshold = round.RecoverRounds;
  sig.SiteID = site_id;
  sig.AgentID = agent_id;
  sig.AgentName = agent_name;
  // Observed is the first failing round of the streak, falling back to this round; confirmed is
  // this round.
  sig.ObservedAt = timeFromUnix(st.streak.FirstFailTS.value_or(round.TS));
  sig.ConfirmedAt = timeFromUnix(round.TS);
  sig.Rounds = st.streak.PendingFails;  // the caller appended this round already

  // Merging needs both the group's permission and a group id on the round.
  bool merge = group->Merge && !round.GroupID.empty();
  std::string key = ChooseOpenKey(OpenKeyFamily::HostResources, sig.ID, round.GroupID, merge);
  std::string title = SignalTitleLang("zh", sig);
  // A merged signal of a named group takes the group title in place of the per-signal one.
  if (merge && !group->Name.empty()) title = HostGroupTitle(group->Name, "zh");

  // A zero Time is passed as the streak start.
  if (Error err = openSignal(deps, ctx, tx, sig, 0, key, title, Time(), now, out)) return err;
  return sig.ID;
}

Result<int64_t> resolveVanishedMounts(const Deps& deps, const Context& ctx, store::Tx& tx,
                                      std::string_view agent_id, std::string_view target_id,
                                      const std::set<std::string>& present, Time now, TxOut& out) {
  struct firingDisk {
    std::string id;
    std::string key;
    int64_t misses = 0;
  };
  // A LEFT JOIN with COALESCE reads a signal with no state row as 0 misses, and rowid order keeps
  // processing stable. This read must come before the reset below, which zeroes the very counts it
  // reports.
  auto firing = store::CollectRows<firingDisk>(
      tx.Query(ctx,
               "SELECT s.id, s.detector_key, COALESCE(d.subject_misses, 0) FROM fault_signals s "
               "LEFT JOIN detector_state d ON d.target_id = s.target_id AND "
               "d.agent_id = s.agent_id AND d.detector_key = s.detector_key "
               "WHERE s.agent_id = ? AND s.target_id = ? AND s.state = 'firing' AND "
               "substr(s.detector_key, 1, 10) = 'host_disk|' ORDER BY s.rowid",
               {agent_id, target_id}),
      [](store::Rows& r, firingDisk& d) { return r.Scan(d.id, d.key, d.misses); });
  if (!firing) return errors::Wrap(firing.error(), "fault: firing disk signals");

  // Every disk state of the monitor starts this packet at zero misses. Mounts still absent get
  // their count set again in the loop, so only consecutive misses accumulate.
  auto reset = tx.Exec(ctx,
                       "UPDATE detector_state SET subject_misses = 0 WHERE target_id = ? AND "
                       "agent_id = ? AND substr(detector_key, 1, 10) = 'host_disk|' AND "
                       "subject_misses > 0",
                       {target_id, agent_id});
  if (!reset) return errors::Wrap(reset.error(), "fault: reset mount misses");

  int64_t ended = 0;
  for (const firingDisk& d : *firing) {
    if (present.contains(SplitHostDetectorKey(d.key).Subject)) continue;
    // A miss recorded by the previous packet makes this the second in a row. The signal ends as
    // subject gone and its state row is deleted, so a mount that returns starts fresh.
    if (d.misses >= 1) {
      if (Error err = resolveSignal(deps, ctx, tx, d.id, kReasonSubjectGone, out, now, now))
        return err;
      auto del = tx.Exec(ctx,
                         "DELETE FROM detector_state WHERE target_id = ? AND agent_id = ? AND "
                         "detector_key = ?",
                         {target_id, agent_id, d.key});
      if (!del) return errors::Wrap(del.error(), "fault: delete mount state");
      ++ended;
      continue;
    }
    // The first miss. A signal whose row is gone gets one, so that it can still end.
    auto miss = tx.Exec(
        ctx,
        "INSERT INTO detector_state (target_id, agent_id, detector_key, active_signal_id, "
        "subject_misses, updated_at) VALUES (?, ?, ?, ?, 1, ?) "
        "ON CONFLICT (target_id, agent_id, detector_key) DO UPDATE SET subject_misses = 1, "
        "updated_at = excluded.updated_at",
        {target_id, agent_id, d.key, d.id, now.UTC()});
    if (!miss) return errors::Wrap(miss.error(), "fault: count mount miss");
  }
  return ended;
}

}  // namespace quorvin::servercore::fault
