// The JSON lines exchanged with the game sensor, one object per line, selected by "type".
// They have no schema message and are unrelated to the agent link's records of the same names.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/gamesense/records.h"

namespace quorvin::protocol::gamesense {

// The members every line has; decoded first to learn a line's type.
struct Envelope {
  std::string Type;
  int64_t Proto = 0;
  bool operator==(const Envelope&) const = default;
};

struct Hello {  // "hello"
  std::string Type;
  int64_t Proto = 0;
  std::string SensorVersion;
  std::string Source;
  std::string PMVersion;
  std::vector<std::string> Caps;
  bool operator==(const Hello&) const = default;
};

struct Probe {  // "probe": the only line of a capability probe run
  std::string Type;
  int64_t Proto = 0;
  std::string SensorVersion;
  bool OK = false;
  std::string Reason;
  bool GPUOK = false;
  std::string PMVersion;
  bool operator==(const Probe&) const = default;
};

struct Status {  // "status"
  std::string Type;
  std::string State;
  std::optional<int64_t> PID;
  std::string Proc;
  std::string Title;
  std::string ProfileID;
  std::string Reason;
  bool operator==(const Status&) const = default;
};

struct Sec : Sample {  // "sec"; the sample's members follow proc
  std::string Type;
  Time TS;
  int64_t PID = 0;
  std::string Proc;
  bool operator==(const Sec&) const = default;
};

struct GapSec {  // "gap"
  std::string Type;
  Time TS;
  int64_t PID = 0;
  std::string Proc;
  std::string Reason;
  bool operator==(const GapSec&) const = default;
};

struct HostSec : HostSample {  // "host"; the sample's members follow ts
  std::string Type;
  Time TS;
  bool operator==(const HostSec&) const = default;
};

struct ConfigProfile {
  std::string ID;
  std::vector<std::string> Exe;
  int64_t TargetFPS = 0;
  std::string Tier;
  bool operator==(const ConfigProfile&) const = default;
};

struct Config {  // "config", agent to sensor
  std::string Type;
  int64_t Proto = 0;
  bool GPU = false;
  std::string Mode;
  std::vector<ConfigProfile> Profiles;
  bool operator==(const Config&) const = default;
};

}  // namespace quorvin::protocol::gamesense
