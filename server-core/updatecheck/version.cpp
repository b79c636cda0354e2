/*
 * Parses release tags into numeric components plus a prerelease string and orders two tags by
 * them; Service uses Newer to set UpdateAvailable.
 */
#include "server-core/updatecheck/version.h"

#include <algorithm>

#include "base/text/text.h"

namespace quorvin::servercore::updatecheck {

Version Parse(std::string_view text) {
  Version v;
  std::string_view s = base::text::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  std::string_view numeric = s;
  // Only the first dash splits: "1.2-rc-1" gives numbers "1.2" and prerelease "rc-1".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    numeric = s.substr(0, dash);
    v.prerelease = std::string(s.substr(dash + 1));
  }
  // "", "v" or "-rc" leave no numbers and stay invalid.
  if (numeric.empty()) return v;
  for (const std::string& piece : base::text::Split(numeric, ".")) {
    base::Result<int64_t> n = base::text::ParseInt(piece);
    // One bad piece resets the whole result, so nothing partial is marked valid.
    if (!n || *n < 0) return Version{};
    v.numbers.push_back(*n);
  }
  v.valid = true;
  return v;
}

bool Newer(std::string_view tag, std::string_view current) {
  const Version cur = Parse(current);
  if (!cur.valid) return true;
  const Version lat = Parse(tag);
  if (!lat.valid) return false;
  // Missing components count as 0, so "1.2" equals "1.2.0".
  const size_t n = std::max(lat.numbers.size(), cur.numbers.size());
  for (size_t i = 0; i < n; i++) {
    const int64_t a = i < lat.numbers.size() ? lat.numbers[i] : 0;
    const int64_t b = i < cur.numbers.size() ? cur.numbers[i] : 0;
    if (a != b) return a > b;
  }
  if (lat.prerelease == cur.prerelease) return false;
  // With equal numbers "1.3.0" beats "1.3.0-rc.1"; two prereleases compare bytewise, so "rc.10"
  // sorts below "rc.9".
  if (lat.prerelease.empty()) return true;
  if (cur.prerelease.empty()) return false;
  return lat.prerelease > cur.prerelease;
}

}  // namespace quorvin::servercore::updatecheck
