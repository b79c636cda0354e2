/*
 * Turns one packet of probe metrics into judged rounds. BuildRounds keeps only the metrics a
 * monitor's kind cares about and gathers them into one accumulator per monitor ID and Unix second.
 * It then builds a Round from each accumulator that has a primary metric, has sent all its echoes
 * when the monitor is icmp or gateway, and gets a class other than ClassUndetermined from
 * Classify. All rounds of one monitor point at one shared MetaRef. AvailabilitySamples then maps
 * each round to one boolean sample. MetaRef copies its description on write, so a round edited
 * through Edit never changes its siblings.
 */
#include "server-core/fault/rounds_internal.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/text/text.h"
#include "protocol/config/config.h"
#include "protocol/config/timing.h"

namespace quorvin::servercore::fault {

namespace config = protocol::config;

namespace {

// The metric holding the number of echoes a round sent. It is only read for icmp and gateway
// monitors, and only to test completeness.
constexpr char kSentKind[] = "probe.icmp.sent";

// icmp and gateway share the ICMP metrics, the loss-percentage threshold and the echo-completeness
// check.
bool IsICMPKind(std::string_view kind) {
  return kind == config::kKindICMP || kind == config::kKindGateway;
}

// The rule for one monitor kind: its primary verdict metric, its error-class metric (empty when
// the kind has none), its comparator, and the layer used when the primary metric carries none.
struct KindRule {
  std::string_view kind, primary, reason, comparator, layer;
};

// The ICMP kinds judge by loss percentage with "gte" against the configured loss threshold. The
// other kinds judge their ok metric with "lt" against 1. nat has no error-class metric, so its
// rounds never carry a reason.
constexpr KindRule kRules[] = {
    {config::kKindICMP, "probe.icmp.loss_pct", "probe.icmp.error_class", "gte", "internet"},
    {config::kKindGateway, "probe.icmp.loss_pct", "probe.icmp.error_class", "gte", "lan"},
    {config::kKindDNS, "probe.dns.ok", "probe.dns.error_class", "lt", "dns"},
    {config::kKindHTTP, "probe.http.ok", "probe.http.error_class", "lt", "service"},
    {config::kKindTCP, "probe.tcp.ok", "probe.tcp.error_class", "lt", "service"},
    {config::kKindNAT, "probe.nat.ok", "", "lt", "internet"},
};

// A linear scan of the six rules. It returns nullptr for any other kind (for example "host"), and
// BuildRounds then ignores that monitor's metrics.
const KindRule* RuleFor(std::string_view kind) {
  for (const KindRule& r : kRules) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// Ordered by monitor ID and then second through the defaulted <=>. The accumulator map is
// therefore walked in that order.
struct roundKey {
  std::string targetID;
  int64_t ts = 0;
  auto operator<=>(const roundKey&) const = default;
};

// The pieces of one round seen so far. A later metric of the same kind in the same second
// overwrites the earlier one.
struct roundAcc {
  bool hasPrimary = false;
  double value = 0;
  std::string layer;
  int64_t configSerial = 0;
  bool hasReason = false;
  int64_t reasonCode = 0;
  std::string reasonDetail;
  int64_t sent = 0;
  std::string resolverAddr, resolverProtocol, stunAddr, stunTransport;
  std::map<std::string, double> latencies;
};

// Returns an empty string when the label is absent, so rounds carry "" and never a missing value.
std::string Label(const Metric& m, const char* key) {
  auto it = m.Labels.find(key);
  return it == m.Labels.end() ? std::string() : it->second;
}

}  // namespace

// Built once on first use. probe.icmp.loss_pct is both an ICMP primary metric and a latency kind,
// so ICMP rounds also list their loss under Latencies.
const std::set<std::string, std::less<>>& latencyMetricKinds() {
  static const std::set<std::string, std::less<>> kinds{
      "probe.icmp.rtt_ms",    "probe.icmp.jitter_ms",  "probe.icmp.loss_pct",
      "probe.dns.resolve_ms", "probe.http.latency_ms", "probe.tcp.connect_ms",
  };
  return kinds;
}

std::string_view SuccessMetricKind(std::string_view kind) {
  const KindRule* r = RuleFor(kind);
  return r ? r->primary : std::string_view();
}
std::string_view reasonMetricKind(std::string_view kind) {
  const KindRule* r = RuleFor(kind);
  return r ? r->reason : std::string_view();
}
std::string_view comparatorFor(std::string_view kind) {
  const KindRule* r = RuleFor(kind);
  return r ? r->comparator : std::string_view();
}
std::string_view builtinLayer(std::string_view kind) {
  const KindRule* r = RuleFor(kind);
  return r ? r->layer : std::string_view();
}

// Gives 1 for every non-ICMP kind. With the "lt" comparator, an ok value below 1 fails the round.
double thresholdFor(std::string_view kind, const DetectionSettings& settings) {
  return IsICMPKind(kind) ? settings.ICMPLossPct : 1;
}

// A ping count below 1 means no count is configured, so even sent = 0 passes. With ping_count 5,
// sent 4 fails and sent 5 passes.
bool RoundComplete(int64_t ping_count, int64_t sent) {
  return ping_count < 1 || sent >= ping_count;
}

// Only a strictly positive stored gap wins. Zero or a negative value falls back to the derived
// window.
Duration TargetMeta::maxRoundGap() const {
  if (MaxRoundGap > Duration()) return MaxRoundGap;
  // Default parameters give the kind's default interval and cycle deadline; without an upload
  // interval the slack is 60 s.
  return config::ConfiguredStaleAfter(Kind, config::ProbeParams{});
}

Time timeFromUnix(int64_t seconds) { return Time::Unix(seconds); }

// Every default handle shares one process-wide empty TargetMeta, so the pointer is never null and
// operator-> needs no check.
MetaRef::MetaRef() {
  static const std::shared_ptr<const TargetMeta> empty = std::make_shared<const TargetMeta>();
  p_ = empty;
}

MetaRef::MetaRef(TargetMeta meta) : p_(std::make_shared<const TargetMeta>(std::move(meta))) {}

// Copies the current description into a fresh object that this handle alone owns. Other rounds
// still holding the old pointer keep the old values. Each call copies again, even if the handle
// already owns its object. The returned reference stays valid only while this handle keeps that
// object.
TargetMeta& MetaRef::Edit() {
  auto own = std::make_shared<TargetMeta>(*p_);
  TargetMeta& out = *own;
  p_ = std::move(own);
  return out;
}

std::vector<Round> BuildRounds(std::span<const Metric> metrics,
                               const std::map<std::string, TargetMeta>& metas) {
  std::vector<Round> rounds;
  // Either input being empty yields no rounds, and nothing is looked up.
  if (metrics.empty() || metas.empty()) return rounds;

  std::map<roundKey, roundAcc> accs;
  for (const Metric& m : metrics) {
    // Metrics without a monitor ID are skipped, as are metrics of unknown or disabled monitors and
    // of kinds without a rule.
    if (m.MonitorID.empty()) continue;
    auto meta = metas.find(m.MonitorID);
    if (meta == metas.end() || !meta->second.Enabled) continue;
    const KindRule* rule = RuleFor(meta->second.Kind);
    if (rule == nullptr) continue;

    const bool primary = m.Kind == rule->primary;
    const bool reason = !rule->reason.empty() && m.Kind == rule->reason;
    const bool latency = latencyMetricKinds().contains(m.Kind);
    // A sent count is taken only for ICMP monitors. For other kinds it is ignored entirely.
    const bool sent = m.Kind == kSentKind && IsICMPKind(rule->kind);
    if (!primary && !reason && !latency && !sent) continue;

    // The key truncates the timestamp to its Unix second, so metrics 250 ms apart within one
    // second feed the same round.
    roundAcc& acc = accs[roundKey{m.MonitorID, m.TS.UnixSec()}];
    if (sent) {
      // The value is truncated to an integer. A sent value of 5.9 counts as 5 echoes.
      acc.sent = base::text::TruncToInt64(m.Value);
      continue;
    }
    // A non-finite latency is dropped on its own. The round it belongs to is still built.
    if (latency && std::isfinite(m.Value)) acc.latencies[m.Kind] = m.Value;
    // A metric can be a latency and the primary metric at once, as loss_pct is for ICMP. The
    // primary and reason branches are exclusive.
    if (primary) {
      acc.hasPrimary = true;
      acc.value = m.Value;
      acc.layer = m.Layer;
      acc.configSerial = m.ConfigSerial;
      acc.stunAddr = Label(m, "server");
      acc.stunTransport = Label(m, "transport");
    } else if (reason) {
      acc.hasReason = true;
      acc.reasonCode = base::text::TruncToInt64(m.Value);
      acc.reasonDetail = Label(m, "detail");
      acc.resolverAddr = Label(m, "resolver");
      acc.resolverProtocol = Label(m, "resolver_protocol");
    }
  }

  // One shared description per monitor for all its rounds.
  std::map<std::string_view, MetaRef> shared;
  // The string_view keys in shared point into the keys of accs. accs is declared first and
  // outlives shared, so those views stay valid.
  rounds.reserve(accs.size());
  for (auto& [key, acc] : accs) {
    if (!acc.hasPrimary) continue;
    // at() cannot miss here, because every accumulator key came from a monitor that was found in
    // metas.
    const TargetMeta& meta = metas.at(key.targetID);
    // An incomplete ICMP round is dropped silently rather than judged on partial loss.
    if (IsICMPKind(meta.Kind) && !RoundComplete(meta.PingCount, acc.sent)) continue;
    RoundClass cls = Classify(meta.Kind, acc.value, meta.Det);
    // Rounds that Classify cannot judge produce nothing, which is how non-finite verdicts vanish.
    if (cls == ClassUndetermined) continue;

    Round r;
    r.TargetID = key.targetID;
    r.Kind = meta.Kind;
    r.GroupID = meta.GroupID;
    r.TS = key.ts;
    r.Class = cls;
    r.MetricKind = SuccessMetricKind(meta.Kind);
    r.Comparator = comparatorFor(meta.Kind);
    r.Value = acc.value;
    r.Threshold = thresholdFor(meta.Kind, meta.Det);
    r.ConfigSerial = acc.configSerial;
    // The layer reported on the primary metric wins. An empty one falls back to the kind's
    // built-in layer.
    r.Layer = acc.layer.empty() ? std::string(builtinLayer(meta.Kind)) : acc.layer;
    r.Det = meta.Det;
    auto ref = shared.find(key.targetID);
    // The first round of a monitor creates its MetaRef. Later rounds of that monitor copy only the
    // pointer.
    if (ref == shared.end()) ref = shared.emplace(key.targetID, MetaRef(meta)).first;
    r.Meta = ref->second;
    r.StunAddr = acc.stunAddr;
    r.StunTransport = acc.stunTransport;
    // Moved, because the accumulator is not read again after this round.
    r.Latencies = std::move(acc.latencies);
    // Without an error-class metric in the same second, ReasonCode stays 0 and the three texts
    // stay empty.
    if (acc.hasReason) {
      r.ReasonCode = acc.reasonCode;
      r.ReasonDetail = acc.reasonDetail;
      r.ResolverAddr = acc.resolverAddr;
      r.ResolverProtocol = acc.resolverProtocol;
    }
    rounds.push_back(std::move(r));
  }

  // Orders rounds by monitor ID bytes and then second, the order the header promises callers.
  std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) {
    return std::tie(a.TargetID, a.TS) < std::tie(b.TargetID, b.TS);
  });
  return rounds;
}

// Produces one sample per round, in the rounds' order. The timestamp is the round's whole second
// in UTC, Target is the monitor's configured address, and Value is 1 only for ClassOK. Labels are
// left empty.
std::vector<Metric> AvailabilitySamples(const std::vector<Round>& rounds) {
  std::vector<Metric> out;
  out.reserve(rounds.size());
  for (const Round& r : rounds) {
    Metric m;
    m.TS = timeFromUnix(r.TS);
    m.Kind = kRoundOKKind;
    m.Target = r.Meta->Addr;
    m.Layer = r.Layer;
    m.Value = r.Class == ClassOK ? 1 : 0;
    m.Unit = "bool";
    m.MonitorID = r.TargetID;
    m.ConfigSerial = r.ConfigSerial;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorvin::servercore::fault
