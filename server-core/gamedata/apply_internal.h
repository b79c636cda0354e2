// Pieces of Apply shared with its tests: the histogram blob, the per-run delta and its saturating
// fold, and the small text helpers. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/gamesense/records.h"

namespace quorvin::servercore::gamedata {

inline constexpr char kPermGamePerformance[] = "game.performance.read";
inline constexpr char kPermGameGPU[] = "game.gpu.read";

// Ownership queries bind one parameter per run id; lists are cut into chunks of this many so a
// packet never reaches SQLite's variable limit.
inline constexpr size_t kInChunk = 500;

// The totals one call adds to a run.
struct runDelta {
  std::vector<uint32_t> hist = std::vector<uint32_t>(24, 0);
  int64_t presented = 0;
  int64_t displayed = 0;
  int64_t dropped = 0;
  int64_t stutterCount = 0;
  double stutterExcess = 0;
  bool sawDisplayed = false;
  bool sawDropped = false;
  bool sawStutter = false;
};

// Adds one stored bucket; counts saturate instead of wrapping.
void fold(runDelta& d, const protocol::gamesense::Bucket& b);

// a + b, held at the int64 (and 0..UINT32_MAX) bounds.
int64_t satAdd(int64_t a, int64_t b);
uint32_t satAdd32(uint32_t a, uint32_t b);

// "log24_v1" with exactly 24 counts.
bool knownLayout(const protocol::gamesense::Histogram& h);

// Little-endian uint32 counts; decodeHist gives nothing unless the length is a non-zero multiple
// of 4.
std::string encodeHist(const std::vector<uint32_t>& counts);
std::optional<std::vector<uint32_t>> decodeHist(std::string_view blob);

// JSON array text; nothing for an empty list or an encoding failure.
std::optional<std::string> encodeStrings(const std::vector<std::string>& list);
// JSON array text; "[]" for an empty list or an encoding failure.
std::string mustJSON(const std::vector<std::string>& list);
// An empty text or invalid JSON gives an empty list.
std::vector<std::string> decodeStrings(std::string_view text);
// n question marks joined by commas; empty for n <= 0.
std::string placeholders(int64_t n);

}  // namespace quorvin::servercore::gamedata
