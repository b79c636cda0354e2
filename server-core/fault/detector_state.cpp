#include "server-core/fault/detector_state_internal.h"

#include "base/json/json.h"
#include "server-core/fault/fluctuations_internal.h"
#include "server-core/fault/vocab.h"
#include "server-core/store/conn.h"

namespace quorvin::servercore::fault {

namespace errors = base::errors;

Result<detectorState> loadDetectorState(const Context& ctx, store::Querier& tx,
                                        std::string_view target_id, std::string_view agent_id,
                                        std::string_view detector_key) {
  detectorState st;
  std::string pending;
  int64_t found = 0;
  // The subject's firing signal comes with the row (the open index allows one), whichever row
  // links it. A row can be gone while its signal still fires (scope reconciliation deletes rows
  // and the signal is ended by a separate call); counting on without it would confirm a second
  // signal that the index refuses, failing every later packet of the agent and leaving that
  // signal to fire for ever. Such a signal is adopted instead, so this detector recovers it.
  std::optional<std::string> firing;
  Error err = tx.QueryRow(ctx,
                          "SELECT d.target_id IS NOT NULL, COALESCE(d.config_serial, 0), "
                          "COALESCE(d.detection_rev, 0), COALESCE(d.fail_rounds, 0), "
                          "COALESCE(d.ok_rounds, 0), COALESCE(d.last_round_ts, 0), "
                          "d.first_fail_ts, d.active_signal_id, d.last_value, "
                          "COALESCE(d.pending_fails, '[]'), "
                          "(SELECT id FROM fault_signals WHERE agent_id = ?2 AND target_id = ?1 "
                          "AND detector_key = ?3 AND state = 'firing' ORDER BY rowid LIMIT 1) "
                          "FROM (SELECT 1) LEFT JOIN detector_state d ON d.target_id = ?1 AND "
                          "d.agent_id = ?2 AND d.detector_key = ?3",
                          {target_id, agent_id, detector_key})
                  .Scan(found, st.configSerial, st.detectionRev, st.streak.FailRounds,
                        st.streak.OKRounds, st.lastRoundTS, st.streak.FirstFailTS, st.signalID,
                        st.lastValue, pending, firing);
  if (err) return errors::Wrap(err, "fault: load detector state");
  st.exists = found == 1;
  st.streak.PendingFails = decodeRounds(pending);

  if (st.signalID && st.signalID == firing) return st;
  if (st.signalID) {
    // The linked signal ended elsewhere: its streak ended with it.
    st.signalID.reset();
    st.streak.Clear();
  }
  if (firing) {
    st.signalID = std::move(firing);
    st.streak.Confirmed();
  }
  return st;
}

void restartIfReconfigured(detectorState& st, int64_t config_serial, int64_t detection_rev) {
  if (!st.exists || (st.configSerial == config_serial && st.detectionRev == detection_rev)) return;
  st.streak.Clear();
  st.lastRoundTS = 0;
}

Error saveDetectorState(const Context& ctx, store::Querier& tx, std::string_view target_id,
                        std::string_view agent_id, std::string_view detector_key,
                        int64_t config_serial, int64_t detection_rev, const detectorState& st,
                        Time now) {
  std::string pending = "[]";
  if (!st.streak.PendingFails.empty()) {
    auto enc = base::json::Marshal(st.streak.PendingFails);
    if (!enc) return errors::Wrap(enc.error(), "fault: encode pending fails");
    pending = std::move(*enc);
  }
  auto res = tx.Exec(
      ctx,
      "INSERT INTO detector_state (target_id, agent_id, detector_key, config_serial, "
      "detection_rev, fail_rounds, ok_rounds, last_round_ts, first_fail_ts, active_signal_id, "
      "last_value, pending_fails, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (target_id, agent_id, detector_key) DO UPDATE SET "
      "config_serial = excluded.config_serial, detection_rev = excluded.detection_rev, "
      "fail_rounds = excluded.fail_rounds, ok_rounds = excluded.ok_rounds, "
      "last_round_ts = excluded.last_round_ts, first_fail_ts = excluded.first_fail_ts, "
      "active_signal_id = excluded.active_signal_id, last_value = excluded.last_value, "
      "pending_fails = excluded.pending_fails, updated_at = excluded.updated_at",
      {target_id, agent_id, detector_key, config_serial, detection_rev, st.streak.FailRounds,
       st.streak.OKRounds, st.lastRoundTS, st.streak.FirstFailTS, st.signalID, st.lastValue, pending,
       now.UTC()});
  if (!res) return errors::Wrap(res.error(), "fault: save detector state");
  return Error();
}

}  // namespace quorvin::servercore::fault
