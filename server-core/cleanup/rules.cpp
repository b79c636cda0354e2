/*
 * Implements the pure cleanup rules and the two errors callers test for. Status and label of a key
 * are looked up in a NameSets that the service builds from the site's rows. Ranges are checked
 * before any job is stored. An item's detail is written either as planned counts in compact JSON
 * or as the done text, and parsePlanned reads the first form back.
 */
#include "server-core/cleanup/rules.h"

#include <fmt/format.h>

#include "base/text/text.h"

namespace quorvin::servercore::cleanup {

const Error& ErrJobRunning() {
  // A single static instance, so jobRunning can name it as the cause and errors::Is matches every
  // wrapped copy.
  static const Error e = base::errors::New("cleanup job already running");
  return e;
}

Error NewValidationError(std::string msg) {
  // Copied before the move because msg serves as both the payload and the text.
  std::string text = msg;
  return base::errors::Typed(ValidationError{std::move(msg)}, std::move(text));
}

std::string_view statusOf(const NameSets& names, const ItemKey& key) {
  // Checked first, so even a system series of an absent agent counts as deleted.
  if (!names.agents.contains(key.AgentID)) return kStatusDeleted;
  if (key.MonitorID.empty()) return kStatusSystem;
  if (!names.monitors.contains(key.MonitorID)) return kStatusDeleted;
  return kStatusLive;
}

bool isProtected(std::string_view status) { return status == kStatusLive || status == kStatusSystem; }

std::string label(const NameSets& names, const ItemKey& key) {
  std::string name = key.Target;
  if (!key.MonitorID.empty()) {
    auto m = names.monitors.find(key.MonitorID);
    if (m != names.monitors.end() && !m->second.empty()) name = m->second;
  }
  std::string out;
  if (!name.empty()) out += name + " \u00b7 ";
  out += key.Kind;
  if (!key.Target.empty() && key.Target != name) out += " (" + key.Target + ")";
  out += " @ ";
  auto a = names.agents.find(key.AgentID);
  out += (a != names.agents.end() && !a->second.empty()) ? a->second : key.AgentID;
  return out;
}

Error validateRange(int64_t from, int64_t to) {
  if (from < 0 || to < 0) return NewValidationError("negative timestamp");
  // 0 and 0 pass as the whole history, but 100 and 0 fail, because only the pair of zeros is
  // exempt.
  if ((from != 0 || to != 0) && from >= to) return NewValidationError("to_ts must be greater than from_ts");
  return Error();
}

std::string formatPlanned(const plannedCounts& p) {
  // Doubled braces are literal in fmt, so {90, 92, 1} gives {"s":90,"r":92,"e":1}.
  return fmt::format(R"({{"s":{},"r":{},"e":{}}})", p.s, p.r, p.e);
}

std::optional<plannedCounts> parsePlanned(std::string_view detail) {
  // The first-character check turns away done texts and JSON with leading space before any
  // decoding.
  if (detail.empty() || detail.front() != '{') return std::nullopt;
  plannedCounts p;
  if (base::json::Unmarshal(detail, p)) return std::nullopt;
  return p;
}

std::string doneDetail(const metrics::PurgeCounts& c) {
  return fmt::format("{} samples, {} rollup rows, {} series", c.Samples, c.Rollups, c.Series);
}

int64_t listLimit(int64_t limit) { return limit >= 1 && limit <= 50 ? limit : 10; }

}  // namespace quorvin::servercore::cleanup
