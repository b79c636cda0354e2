// Finding the game sensor executable. There is no sensor in the Linux product: one is used only
// when QUORVIN_SENSOR_PATH names it or "quorvin-sensor" lies beside the running executable.
// Reads the environment and the file system; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace quorvin::agent::gamesense {

inline constexpr char kSensorPathEnv[] = "QUORVIN_SENSOR_PATH";
inline constexpr char kSensorName[] = "quorvin-sensor";

// A non-empty QUORVIN_SENSOR_PATH is the only place tried: its file when it exists and is not a
// directory, else nothing. Otherwise quorvin-sensor beside the running executable, when it exists.
std::optional<std::string> Locate();

// The path can be examined and is not a directory.
bool fileExists(const std::string& path);

}  // namespace quorvin::agent::gamesense
