// The hand-over message on the socket, shared by both ends and the tests: a 4-byte tag, the
// payload's length as a 32-bit big-endian number, then the payload. "QVDL" carries a link of
// 1 to 512 bytes of UTF-8; "QVOC" (open console) carries nothing. The receiver answers one
// byte: 1 accepted, 0 refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin::desktop::singleinstance::detail {

constexpr std::string_view kTagLink = "QVDL";
constexpr std::string_view kTagActivate = "QVOC";
constexpr size_t kHeader = 8;

inline std::string Encode(std::string_view tag, std::string_view payload) {
  std::string out(tag);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += payload;
  return out;
}

}  // namespace quorvin::desktop::singleinstance::detail
