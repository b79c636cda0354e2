// What this machine can do (machine facts, probed once per run) and what each server may have
// done (permission views: granted, supported, effective, the probe access guard and the policy
// hash), plus the PermissionReport the agent sends. Pure functions over plain values, apart from
// probeMachine, which asks the platform and starts the game sensor's probe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/agentrt/config.h"
#include "agent/internal/gamesense/output.h"
#include "agent/internal/guard/guard.h"
#include "agent/internal/platform/platform.h"
#include "base/context/context.h"
#include "protocol/permission/permission.h"
#include "protocol/permission/policy.h"

namespace quorvin::agent::agentrt {

namespace permission = protocol::permission;
using base::Context;

// Reasons of unsupported game permissions.
inline constexpr char kReasonSensorMissing[] = "sensor_missing";
inline constexpr char kReasonGPUUnavailable[] = "gpu_telemetry_unavailable";
inline constexpr char kReasonOwnedElsewhere[] = "owned_by_another_server";

struct machineFacts {
  permission::Set baseSupported;
  bool temperatureReadable = false;
  std::string sensorPath;  // empty: not looked for, or not found
  std::optional<gamesense::ProbeAnswer> sensor;  // the probe's answer; none when not probed
  std::map<std::string, std::string> gameReasons;
  permission::Set gameSupported;
};

// How probeMachine reaches the machine; empty members take the real facilities.
struct machineProbes {
  std::function<bool()> icmpErrorCaptureCapable;
  std::function<bool(const Context&)> temperatureSupported;
  std::function<std::optional<std::string>()> locateSensor;
  std::function<gamesense::ProbeAnswer(const Context&, const std::string& path, bool gpu)> probeSensor;
};

// The machine's facts for this configuration: supported permissions, temperature only when some
// server was granted it, and the game sensor only when the first server was granted games (this
// waits for the sensor's probe, at most 30 s).
machineFacts probeMachine(const Context& ctx, const platform::Platform& p, const Config& cfg,
                          const machineProbes& probes = {});

struct gameSupportResult {
  permission::Set supported;
  std::map<std::string, std::string> reasons;
};
gameSupportResult gameSupport(const permission::Set& granted, bool sensorFound,
                              const std::optional<gamesense::ProbeAnswer>& answer);

struct permViews {
  permission::Set granted;
  permission::Set supported;
  permission::Set effective;
  std::shared_ptr<const guard::Guard> guard;
  std::string source;
  std::string hash;
};

// The views and report of one server; ownsGame marks the first server.
std::pair<permViews, permission::PermissionReport> viewsFor(bool ownsGame, const Config& cfg,
                                                             const ServerConfig& server,
                                                             const machineFacts& facts);

// The lower-case hex SHA-256 of the canonical policy text.
std::string policyHash(const permission::Set& granted, const std::string& source, bool fullAccess,
                       const Config& cfg, const ServerConfig& server);
// The text policyHash hashes.
std::string policyText(const permission::Set& granted, const std::string& source, bool fullAccess,
                       const Config& cfg, const ServerConfig& server);

}  // namespace quorvin::agent::agentrt
