// File steps shared by the key and the credentials: reading a whole file, replacing one through
// an owner-only temp file, and the directory. Errors carry the file system's texts
// ("open /x/agent.json: permission denied"). Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::agent::identity {

using base::Error;
using base::Result;

// The file's bytes; nullopt when it does not exist. An existing file readable by others is made
// owner-only on the way (failures of that are ignored).
Result<std::optional<std::string>> readSecretFile(const std::string& path);

// Writes data to a temp file named after pattern ("agent-*.json.tmp", the "*" random) in dir with
// mode 0600, fsyncs and closes it. Gives the temp path; on failure nothing is left.
Result<std::string> writeTemp(const std::string& dir, std::string_view pattern, std::string_view data);

// Creates dir and its missing parents, and gives dir itself the mode (also when it existed).
Error makeDir(const std::string& dir, unsigned mode);

}  // namespace quorvin::agent::identity
