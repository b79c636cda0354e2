/*
 * Implements the shared fault vocabulary helpers. These rank severities and layers, hold the
 * metric kinds that baselines track, and pack host detector keys as "family|subject". They also
 * build incident open keys, whose prefixes keep per-signal, group availability, degradation and
 * host-resource incidents apart.
 */
#include "server-core/fault/vocab.h"

#include <utility>

namespace quorvin::servercore::fault {

namespace {

std::string Join(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  out.append(id);
  return out;
}

}  // namespace

// Keeps the highest-ranked severity that RankSeverity recognizes; on a tie the earlier entry wins,
// because only a strictly greater rank replaces it. With no recognized entry, empty input
// included, it returns kDefaultSeverity.
std::string MaxSeverity(const std::vector<std::string>& severities) {
  const std::string* best = nullptr;
  int best_rank = -1;
  for (const auto& s : severities) {
    vocab::SeverityRank r = vocab::RankSeverity(s);
    if (!r.ok) continue;
    if (r.Rank > best_rank) {
      best = &s;
      best_rank = r.Rank;
    }
  }
  return best ? *best : std::string(kDefaultSeverity);
}

// The outer loop follows LayerOrder, so the result is the earliest layer in that order that is
// present in layers, not the first one in the input; if none is present it returns "".
std::string FirstLayer(const std::vector<std::string>& layers) {
  for (const auto& layer : vocab::LayerOrder()) {
    for (const auto& l : layers) {
      if (l == layer) return layer;
    }
  }
  return "";
}

// The transparent comparator lets callers look up a string_view without building a string.
const std::set<std::string, std::less<>>& BaselineMetricKinds() {
  static const std::set<std::string, std::less<>> kinds{
      "probe.icmp.rtt_ms",     "probe.icmp.jitter_ms",  "probe.icmp.loss_pct",
      "probe.dns.resolve_ms",  "probe.http.latency_ms", "probe.tcp.connect_ms"};
  return kinds;
}

HostDetectorKey SplitHostDetectorKey(std::string_view key) {
  size_t bar = key.find('|');
  if (bar == std::string_view::npos) return {std::string(key), ""};
  return {std::string(key.substr(0, bar)), std::string(key.substr(bar + 1))};
}

// Inverse of SplitHostDetectorKey when family holds no bar. An empty subject still gets the bar:
// ("host_cpu", "") gives "host_cpu|", which splits back to host_cpu and "".
std::string HostDetectorKeyOf(std::string_view family, std::string_view subject) {
  std::string out(family);
  out += '|';
  out.append(subject);
  return out;
}

std::string SignalOpenKey(std::string_view signal_id) { return Join("sig:", signal_id); }
std::string GroupOpenKey(std::string_view group_id) { return Join("grp:", group_id); }
std::string DegradationGroupOpenKey(std::string_view group_id) { return Join("deg:grp:", group_id); }
std::string HostGroupOpenKey(std::string_view group_id) { return Join("hostm:grp:", group_id); }
std::string AgentOpenKey(std::string_view agent_id) { return Join("agent:", agent_id); }

// Without merging, or without a group, every signal opens its own incident keyed by its id.
// Otherwise signals of one family and group share one key: group g1 gives "grp:g1", "deg:grp:g1"
// or "hostm:grp:g1", so the three families never merge into each other. The final return covers
// values outside the enum.
std::string ChooseOpenKey(OpenKeyFamily family, std::string_view signal_id,
                          std::string_view group_id, bool group_merges) {
  if (!group_merges || group_id.empty()) return SignalOpenKey(signal_id);
  switch (family) {
    case OpenKeyFamily::Availability:
      return GroupOpenKey(group_id);
    case OpenKeyFamily::Degradation:
      return DegradationGroupOpenKey(group_id);
    case OpenKeyFamily::HostResources:
      return HostGroupOpenKey(group_id);
  }
  return SignalOpenKey(signal_id);
}

// Only the recovered reason counts as resolved; any other reason, such as "configuration_changed",
// is a termination.
std::string_view SignalEndKind(std::string_view reason) {
  return reason == kReasonRecovered ? kTimelineFaultResolved : kTimelineFaultTerminated;
}

std::string_view IncidentEndKind(std::string_view reason) {
  return reason == kReasonRecovered ? kTimelineIncidentResolved : kTimelineIncidentTerminated;
}

}  // namespace quorvin::servercore::fault
