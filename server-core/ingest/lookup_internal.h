// What ingest reads about an agent's monitors: probe targets described for fault detection (with
// their detection settings, the agent's reported schedule and their proxy), host monitors with
// their thresholds, and the baseline bands the degradation detector needs. The lookups run on a
// reader or on the open transaction; the rest are pure functions. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/baseline/service.h"
#include "server-core/fault/host.h"
#include "server-core/fault/rounds.h"
#include "server-core/ingest/ingest.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::ingest {

// IN lists bind one parameter per id; longer lists are queried in chunks of this many.
inline constexpr size_t kInChunk = 500;

// What an agent last reported about one monitor (monitor_status).
struct reportedSchedule {
  std::optional<std::string> source;
  std::optional<int64_t> configSerial;
  std::optional<int64_t> intervalSeconds;
  std::optional<int64_t> cycleDeadlineMs;
  std::optional<int64_t> uploadSeconds;

  // Reported by the agent for this serial, with a positive interval and deadline.
  bool confirmedFor(int64_t serial) const;
};

// The targets of ids that belong to the site and are in the agent's scope, by id. Disabled
// targets and every kind are included.
base::Result<std::map<std::string, fault::TargetMeta>> probeMeta(const Context& ctx,
                                                                store::Querier& q,
                                                                std::string_view agent_id,
                                                                std::string_view site_id,
                                                                const std::vector<std::string>& ids);

// The enabled host monitors of the site in the agent's scope, each given interval_s and cores.
base::Result<std::vector<fault::HostTargetMeta>> hostMeta(const Context& ctx, store::Querier& q,
                                                            std::string_view agent_id,
                                                            std::string_view site_id,
                                                            int64_t interval_s, double cores);

// The longest gap between two rounds that still counts as continuous.
base::time::Duration roundGap(std::string_view kind, std::string_view params, int64_t serial,
                              const reportedSchedule& sched);

// Where agents dial a proxy: the WireGuard endpoint, else host:port ("" when incomplete).
std::string proxyAddr(std::string_view type, std::string_view host, int64_t port,
                      std::string_view wg_endpoint);

// The "port" member of the parameters; 0 for an empty or invalid text.
int64_t portFromParams(std::string_view params);

// The band keys the rounds' degradation detectors need, each with its round's serial.
std::map<baseline::BandKey, int64_t> bandRequests(const std::vector<fault::Round>& rounds);

// Puts each fetched band into the Baselines of the rounds that watch its metric.
void attachBaselines(std::vector<fault::Round>& rounds,
                     const std::map<baseline::BandKey, baseline::Band>& bands);

}  // namespace quorvin::servercore::ingest
