// The JSON lines exchanged with the game sensor, one object per line, selected by "type".
// They have no schema message and are unrelated to the agent link's records of the same names.
// Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "protocol/gamesense/records.h"

namespace quorvin::protocol::gamesense {

// The line types.
inline constexpr char kLineHello[] = "hello";
// Each constant is compared with Envelope::Type to choose the struct a whole line decodes into.
inline constexpr char kLineProbe[] = "probe";
inline constexpr char kLineStatus[] = "status";
inline constexpr char kLineSec[] = "sec";
inline constexpr char kLineGap[] = "gap";
inline constexpr char kLineHost[] = "host";
inline constexpr char kLineConfig[] = "config";

// The members every line has; decoded first to learn a line's type.
struct Envelope {
  // Each line struct also keeps "type", so encoding a decoded line writes it back.
  std::string Type;
  int64_t Proto = 0;  // sensor protocol version
  bool operator==(const Envelope&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Envelope;
    // Full lines of every type decode into Envelope in the test, so members not listed here are
    // passed over.
    return json::Fields(Field("type", &T::Type), Field("proto", &T::Proto));
  }
};

struct Hello {
  std::string Type;
  int64_t Proto = 0;
  std::string SensorVersion;
  std::string Source;
  std::string PMVersion;
  std::vector<std::string> Caps;
  bool operator==(const Hello&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Hello;
    // Members marked kOmitEmpty may be left out of a line, while sensor_version and proto are
    // always listed.
    return json::Fields(Field("type", &T::Type), Field("proto", &T::Proto),
                        Field("sensor_version", &T::SensorVersion),
                        Field("source", &T::Source, json::kOmitEmpty),
                        Field("pm_version", &T::PMVersion, json::kOmitEmpty),
                        Field("caps", &T::Caps, json::kOmitEmpty));
  }
};

// The only line of a capability probe run.
struct Probe {
  std::string Type;
  int64_t Proto = 0;
  std::string SensorVersion;
  // "ok" is written even when false. "gpu_ok" is marked kOmitEmpty.
  bool OK = false;
  std::string Reason;
  bool GPUOK = false;
  std::string PMVersion;
  bool operator==(const Probe&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Probe;
    return json::Fields(Field("type", &T::Type), Field("proto", &T::Proto),
                        Field("sensor_version", &T::SensorVersion), Field("ok", &T::OK),
                        Field("reason", &T::Reason, json::kOmitEmpty),
                        Field("gpu_ok", &T::GPUOK, json::kOmitEmpty),
                        Field("pm_version", &T::PMVersion, json::kOmitEmpty));
  }
};

struct Status {
  std::string Type;
  std::string State;
  // Held as optional so a pid of 0 stays distinct from no pid. The test checks a status line
  // carrying 0.
  std::optional<int64_t> PID;
  std::string Proc;
  std::string Title;
  std::string ProfileID;
  std::string Reason;
  bool operator==(const Status&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Status;
    // Only state and type lack kOmitEmpty, so a status line can be as small as those two members.
    return json::Fields(Field("type", &T::Type), Field("state", &T::State),
                        Field("pid", &T::PID, json::kOmitEmpty),
                        Field("proc", &T::Proc, json::kOmitEmpty),
                        Field("title", &T::Title, json::kOmitEmpty),
                        Field("profile_id", &T::ProfileID, json::kOmitEmpty),
                        Field("reason", &T::Reason, json::kOmitEmpty));
  }
};

// One second of a watched game; the sample's members follow proc in the same object.
struct Sec {
  std::string Type;
  Time TS;
  int64_t PID = 0;
  std::string Proc;
  // Embedded rather than nested, so the sample's members share the top-level object after proc.
  gamesense::Sample Sample;
  bool operator==(const Sec&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Sec;
    // The order here is the order members are written, which the byte-for-byte test depends on.
    return json::Fields(Field("type", &T::Type), Field("ts", &T::TS), Field("pid", &T::PID),
                        Field("proc", &T::Proc), json::Embed(&T::Sample));
  }
};

// A frameless second.
struct GapSec {
  std::string Type;
  Time TS;
  int64_t PID = 0;
  std::string Proc;
  std::string Reason;
  bool operator==(const GapSec&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = GapSec;
    // Unlike Status, none of these members is marked kOmitEmpty, including reason.
    return json::Fields(Field("type", &T::Type), Field("ts", &T::TS), Field("pid", &T::PID),
                        Field("proc", &T::Proc), Field("reason", &T::Reason));
  }
};

// Machine readings of one second; the sample's members follow ts.
struct HostSec {
  std::string Type;
  Time TS;
  gamesense::HostSample HostSample;
  bool operator==(const HostSec&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = HostSec;
    // The host sample is embedded, so its members follow ts in the same object.
    return json::Fields(Field("type", &T::Type), Field("ts", &T::TS),
                        json::Embed(&T::HostSample));
  }
};

struct ConfigProfile {
  std::string ID;
  // Absent and empty list decode to different values, and "exe" has no kOmitEmpty.
  std::optional<std::vector<std::string>> Exe;
  int64_t TargetFPS = 0;
  std::string Tier;
  bool operator==(const ConfigProfile&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = ConfigProfile;
    // A target_fps of 0 may be left out, while id and tier are always listed.
    return json::Fields(Field("id", &T::ID), Field("exe", &T::Exe),
                        Field("target_fps", &T::TargetFPS, json::kOmitEmpty),
                        Field("tier", &T::Tier));
  }
};

// Agent to sensor: what to watch and how.
struct Config {
  std::string Type;
  int64_t Proto = 0;
  bool GPU = false;
  std::string Mode;
  std::vector<ConfigProfile> Profiles;
  bool operator==(const Config&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = Config;
    // gpu and mode are listed whether or not they are set, and profiles may be left out when
    // empty.
    return json::Fields(Field("type", &T::Type), Field("proto", &T::Proto), Field("gpu", &T::GPU),
                        Field("mode", &T::Mode),
                        Field("profiles", &T::Profiles, json::kOmitEmpty));
  }
};

}  // namespace quorvin::protocol::gamesense
