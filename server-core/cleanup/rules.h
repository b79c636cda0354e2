// Pure rules of history cleanup: the names a site knows for its agents and monitors, the status
// and label of a series key against them, range validation, the planned counts kept in a pending
// item's detail, and the texts of a finished item. Plain values and free functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "server-core/cleanup/records.h"
#include "server-core/metrics/records.h"

namespace quorvin::servercore::cleanup {

// The site's monitors (id to name, empty when it has none) and agents (id to display name, else
// host name, else empty). A monitor or agent is present when its id is a key.
struct NameSets {
  std::unordered_map<std::string, std::string> monitors;
  std::unordered_map<std::string, std::string> agents;
};

// kStatusSystem, kStatusLive or kStatusDeleted.
std::string_view statusOf(const NameSets& names, const ItemKey& key);
// True for the statuses the protection covers: live and system.
bool isProtected(std::string_view status);

// "Home router · probe.icmp.rtt_ms (192.168.1.1) @ desk": the monitor's name (else the target),
// the kind, the target in parentheses when it differs from that name, and the agent's name (else
// its id).
std::string label(const NameSets& names, const ItemKey& key);

// A negative bound, or bounds other than 0 and 0 where from is not before to: a ValidationError.
Error validateRange(int64_t from, int64_t to);

// What an item is about to delete, stored as its detail before the purge so that a run cut short
// by a shutdown still reports the full counts when it is repeated.
struct plannedCounts {
  int64_t s = 0;  // samples
  int64_t r = 0;  // rollup rows of the three tiers
  int64_t e = 0;  // series rows
  bool operator==(const plannedCounts&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = plannedCounts;
    return base::json::Fields(Field("s", &T::s), Field("r", &T::r), Field("e", &T::e));
  }
};

std::string formatPlanned(const plannedCounts& p);
// The planned counts of a detail that starts with "{" and decodes as that object; else none.
std::optional<plannedCounts> parsePlanned(std::string_view detail);

// "%d samples, %d rollup rows, %d series".
std::string doneDetail(const metrics::PurgeCounts& c);

// The number of jobs ListJobs returns at most: limit when it lies in 1..50, else 10.
int64_t listLimit(int64_t limit);

}  // namespace quorvin::servercore::cleanup
