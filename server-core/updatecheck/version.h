// Release version texts: "1.2.3", "v1.2.3", "1.2.3-rc.1". Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::servercore::updatecheck {

struct Version {
  std::vector<int64_t> numbers;
  std::string prerelease;  // everything after the first "-"
  bool valid = false;
};

// Trims, drops one leading lower-case "v", splits off the prerelease at the first "-" and reads
// the dot-separated decimal numbers (a "+" sign is accepted, a negative number is not).
Version Parse(std::string_view text);

// Whether tag names a newer release than current. Any tag counts as newer than a current version
// that does not parse (a development build); a tag that does not parse is never newer.
// Prereleases compare as plain byte strings, and a release beats its own prerelease.
bool Newer(std::string_view tag, std::string_view current);

}  // namespace quorvin::servercore::updatecheck
