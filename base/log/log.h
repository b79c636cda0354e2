// The process-wide text log: one line per write, "YYYY/MM/DD HH:MM:SS message" in UTC. A write
// that would take the file past the size limit first rotates it (name.1 .. name.3 kept).
// Until Open() succeeds and after Close() lines go to stderr; a line that cannot be written
// because the file could not be reopened after a rotation is dropped. Safe from many threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/errors/error.h"

namespace quorvin::base::log {

constexpr int64_t kMaxBytes = 10 << 20;
constexpr int kKeep = 3;

// Opens (appends to) path, creating it 0600; its existing size counts towards max_bytes.
// Replaces a log opened before (kept when this fails). max_bytes is for tests.
Error Open(const std::string& path, int64_t max_bytes = kMaxBytes);
void Close();

// Writes one line; a newline is added when missing.
void Print(std::string_view msg);

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  Print(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace quorvin::base::log
