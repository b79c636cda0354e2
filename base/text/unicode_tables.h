// Unicode property and case tables used by unicode.cpp, generated from the Unicode character
// database by gen/unicode_tables.py. Sorted, non-overlapping ranges searched by binary search.
// Immutable, thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace quorvin::base::text::tables {

struct Range {
  char32_t lo, hi;  // inclusive
};

// Code points lo, lo+stride, ... up to hi map to cp + delta.
struct CaseRange {
  char32_t lo, hi;
  uint8_t stride;
  int32_t delta;
};

std::span<const Range> Print();
std::span<const Range> Space();
std::span<const CaseRange> Lower();
std::span<const CaseRange> Upper();
std::span<const CaseRange> Fold();

inline bool In(std::span<const Range> t, char32_t cp) {
  size_t lo = 0, hi = t.size();
  while (lo < hi) {
    size_t m = lo + (hi - lo) / 2;
    if (cp < t[m].lo) hi = m;
    else if (cp > t[m].hi) lo = m + 1;
    else return true;
  }
  return false;
}

// cp mapped through t; cp itself when t has no entry for it.
inline char32_t Map(std::span<const CaseRange> t, char32_t cp) {
  size_t lo = 0, hi = t.size();
  while (lo < hi) {
    size_t m = lo + (hi - lo) / 2;
    if (cp < t[m].lo) hi = m;
    else if (cp > t[m].hi) lo = m + 1;
    else if ((cp - t[m].lo) % t[m].stride != 0) return cp;  // between the run's members
    else return static_cast<char32_t>(static_cast<int32_t>(cp) + t[m].delta);
  }
  return cp;
}

}  // namespace quorvin::base::text::tables
