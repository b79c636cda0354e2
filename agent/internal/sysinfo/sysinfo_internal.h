// Text helpers shared by the sysinfo sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvin::agent::sysinfo::internal {

std::vector<std::string_view> Lines(std::string_view s);  // non-empty lines
std::optional<uint64_t> U64(std::string_view s);
std::string Unescape(std::string_view s);  // mountinfo's \ooo escapes

}  // namespace quorvin::agent::sysinfo::internal
