// The detectors' side of fluctuations, shared with the tests: recording a streak that ended
// unconfirmed, linking precursors to a new incident, and the small readers the listing uses.
// Every function runs on the Querier it is given, on the caller's thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server-core/fault/detector_state_internal.h"
#include "server-core/fault/fluctuations.h"
#include "server-core/fault/rounds_internal.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::fault {

// The SQL condition of a filter (without WHERE; empty when nothing applies) and its arguments in
// order.
std::pair<std::string, std::vector<store::Arg>> fluctuationWhere(const FluctuationFilter& filter);

// What a detector hands over when an unconfirmed streak ends. The summary columns (metric kind,
// value, reason code and detail) come from the last failing round.
struct fluctuationRow {
  std::string SiteID;
  std::string AgentID;
  std::string AgentName;
  std::string TargetID;
  std::string TargetName;
  std::string TargetAddr;
  int64_t TargetPort = 0;
  std::string ProbeKind;
  std::string GroupID;
  std::string Layer;
  std::string DetectorKey;
  int64_t FailRounds = 0;
  int64_t FailThreshold = 0;
  std::string Comparator;
  double Threshold = 0;
  std::vector<FailEvidence> Rounds;  // oldest first
  Time StartedAt;
  Time EndedAt;
};

// Records the availability streak that round ends; st is the detector's state as the round
// arrives, before the round clears it.
Error insertFluctuation(const Context& ctx, store::Querier& tx, std::string_view agent_id,
                        std::string_view site_id, std::string_view agent_name, const Round& round,
                        const detectorState& st);

// Inserts one row. A streak already recorded for the same target, agent, detector and start is
// left as it is, and that counts as success.
Error insertFluctuationRow(const Context& ctx, store::Querier& tx, const fluctuationRow& row);

// Claims the unlinked fluctuations of the pair that ended in the hour up to observed_at (both ends
// included) for the incident, and notes how many in its timeline at now. Never fails the caller:
// a failed update is logged and links nothing. The default of Hooks::LinkFluctuations.
void linkPrecursors(const Context& ctx, store::Querier& tx, std::string_view incident_id,
                    std::string_view target_id, std::string_view agent_id, Time observed_at,
                    Time now);

// Stored evidence as a list; empty or malformed text gives an empty list (the latter logged).
std::vector<FailEvidence> decodeRounds(std::string_view text);

// One fluctuation or fault signal of an agent, as the concurrency count sees it.
struct interval {
  std::string TargetID;
  Time From;
  Time To;
};

// Reads the (target id, from, to) rows of a query into intervals, an absent end meaning now.
Result<std::vector<interval>> collectIntervals(Result<store::Rows> rows, Time now);

// The distinct targets other than own whose intervals touch or overlap [from, to].
std::set<std::string> overlappingTargets(const std::vector<interval>& intervals,
                                         std::string_view own, Time from, Time to);

}  // namespace quorvin::servercore::fault
