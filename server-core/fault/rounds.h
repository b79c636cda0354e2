// Probe rounds: the metrics one probe run leaves behind (verdict, error class, latencies, echoes
// sent), gathered per monitor and Unix second of a telemetry packet and judged as one succeeded or
// failed round, plus the availability sample stored for each round. Pure functions over values;
// safe from any thread. The pieces BuildRounds is made of are in rounds_internal.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "protocol/telemetry/records.h"
#include "server-core/baseline/service.h"
#include "server-core/fault/detection.h"

namespace quorvin::servercore::fault {

using base::time::Duration;
using base::time::Time;
using protocol::telemetry::Metric;

// The kind of the availability sample derived from each round.
inline constexpr char kRoundOKKind[] = "probe.round.ok";

// One monitor as ingest hands it in.
struct TargetMeta {
  std::string ID;
  std::string Kind;
  std::string GroupID;
  std::string Name;  // empty when unset
  std::string Addr;  // configured target, empty when unset
  int64_t Port = 0;
  bool Enabled = false;
  int64_t ConfigSerial = 0;
  DetectionSettings Det;  // normalised
  std::string ProxyID;    // the proxy fields are empty (0) for a direct monitor
  std::string ProxyType;
  std::string ProxyAddr;
  int64_t ProxyConfigSerial = 0;
  Duration MaxRoundGap;   // 0: maxRoundGap() derives it from the kind
  int64_t PingCount = 0;  // echoes per icmp/gateway round, 0 for other kinds

  // The longest tolerated gap between two rounds: MaxRoundGap when positive, else the staleness
  // window of the kind's default interval and cycle deadline with 60 s of slack.
  Duration maxRoundGap() const;

  bool operator==(const TargetMeta&) const = default;
};

// A monitor's description as its rounds carry it: the rounds one packet brings for a monitor
// share one immutable copy, so building, sorting and handing rounds on copies a pointer and not
// the description's texts. Never empty (a default one reads as an empty TargetMeta); compares by
// value. Edit gives this handle a copy of its own to change.
class MetaRef {
 public:
  MetaRef();
  explicit MetaRef(TargetMeta meta);

  const TargetMeta& operator*() const { return *p_; }
  const TargetMeta* operator->() const { return p_.get(); }
  TargetMeta& Edit();

  bool operator==(const MetaRef& o) const { return p_ == o.p_ || *p_ == *o.p_; }

 private:
  std::shared_ptr<const TargetMeta> p_;
};

// One classified round of one monitor at one Unix second.
struct Round {
  std::string TargetID;
  std::string Kind;
  std::string GroupID;
  int64_t TS = 0;
  RoundClass Class = ClassUndetermined;  // ClassOK or ClassFail in a built round
  std::string MetricKind;                // the kind's primary metric
  std::string Comparator;                // "gte": fails at or above Threshold; "lt": below it
  double Value = 0;
  double Threshold = 0;
  int64_t ReasonCode = 0;  // error class of the same second, 0 when none was reported
  std::string ReasonDetail;
  int64_t ConfigSerial = 0;
  std::string Layer;
  DetectionSettings Det;
  MetaRef Meta;
  std::string ResolverAddr;
  std::string ResolverProtocol;
  std::string StunAddr;
  std::string StunTransport;
  std::map<std::string, double> Latencies;           // finite values only
  std::map<std::string, baseline::Band> Baselines;  // attached by ingest after BuildRounds

  bool operator==(const Round&) const = default;
};


// The kind's primary metric; empty for a kind without rounds.
std::string_view SuccessMetricKind(std::string_view kind);

// Whether an icmp/gateway round sent all its echoes; a ping count below 1 accepts any round.
bool RoundComplete(int64_t ping_count, int64_t sent);

// The rounds of one packet, sorted by monitor ID (bytes) and then time. Metrics of unknown or
// disabled monitors, seconds without a primary metric, incomplete ICMP rounds and non-finite
// verdicts produce nothing.
std::vector<Round> BuildRounds(std::span<const Metric> metrics,
                               const std::map<std::string, TargetMeta>& metas);
inline std::vector<Round> BuildRounds(const std::vector<Metric>& metrics,
                                      const std::map<std::string, TargetMeta>& metas) {
  return BuildRounds(std::span<const Metric>(metrics), metas);
}

// One "probe.round.ok" sample per round, in order: 1 for a succeeded round, 0 otherwise.
std::vector<Metric> AvailabilitySamples(const std::vector<Round>& rounds);


}  // namespace quorvin::servercore::fault
