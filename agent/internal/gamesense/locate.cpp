/*
 * Resolves the sensor path from the environment, else from the directory of /proc/self/exe; any
 * file-system error means not found.
 */
#include "agent/internal/gamesense/locate.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorvin::agent::gamesense {

bool fileExists(const std::string& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  // status follows symlinks, so a link to a regular file counts and a dangling link does not.
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

std::optional<std::string> Locate() {
  const char* env = std::getenv(kSensorPathEnv);
  if (env != nullptr && *env != '\0') {
    if (fileExists(env)) return std::string(env);
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string beside = (self.parent_path() / kSensorName).string();
  if (fileExists(beside)) return beside;
  return std::nullopt;
}

}  // namespace quorvin::agent::gamesense
