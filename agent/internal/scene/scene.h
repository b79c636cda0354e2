// The incident scene: on a server's request, the agent's network setup, identity, load and what
// it resolves for each target of the incident, each group gated by that server's permissions.
// Collect runs in the caller's task (one per request; several may run at once) and never fails:
// every problem becomes a group result or a target's error class. Deps are read-only during a
// collection; Load is shared and must be safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/internal/guard/guard.h"
#include "agent/internal/platform/platform.h"
#include "agent/internal/sysinfo/sysinfo.h"
#include "base/context/context.h"
#include "base/thread_annotations.h"
#include "protocol/config/config.h"
#include "protocol/permission/permission.h"
#include "protocol/telemetry/snapshot.h"

namespace quorvin::agent::scene {

using base::Context;
namespace config = protocol::config;
namespace permission = protocol::permission;
namespace telemetry = protocol::telemetry;

// The platform name every scene reports.
inline constexpr char kOS[] = "linux";

// The machine's load: whole-machine CPU utilisation and memory totals.
class Load {
 public:
  virtual ~Load() = default;
  // Busy percent over `window`; with a zero window, since the previous reading. None on failure.
  virtual std::optional<double> CPUPercent(const Context& ctx, base::time::Duration window) = 0;
  virtual base::Result<sysinfo::MemInfo> Memory() = 0;
};

// Load read from /proc; remembers its last CPU reading for zero-window readings.
class SystemLoad : public Load {
 public:
  explicit SystemLoad(sysinfo::System sys = sysinfo::System()) : sys_(std::move(sys)) {}
  std::optional<double> CPUPercent(const Context& ctx, base::time::Duration window) override;
  base::Result<sysinfo::MemInfo> Memory() override { return sys_.Memory(); }

 private:
  sysinfo::System sys_;
  base::Mutex mu_;
  std::optional<sysinfo::CPUTimes> last_ GUARDED_BY(mu_);
};

struct Identity {
  std::string AgentID;
  std::string Hostname;
  std::string OS;
  std::string Version;
};

struct Deps {
  std::shared_ptr<const platform::Platform> Platform;
  std::shared_ptr<const guard::Guard> Guard;
  permission::Set Effective, Granted, Supported;  // Granted is carried, not consulted
  scene::Identity Identity;
  std::shared_ptr<scene::Load> Load;  // null: CPU and memory readings fail
};

// Group statuses and reasons.
inline constexpr char kCollected[] = "collected";
inline constexpr char kDenied[] = "denied";
inline constexpr char kUnsupported[] = "unsupported";
inline constexpr char kFailed[] = "failed";

telemetry::IncidentSnapshot Collect(const Context& ctx, const config::IncidentSnapshotRequest& req, const Deps& d);

}  // namespace quorvin::agent::scene
