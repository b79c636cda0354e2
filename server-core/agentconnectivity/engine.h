// The agent-connectivity engine: decides when an agent that has connected before and stays away
// gets an agent-offline fault, and when that fault ends (back long enough, muted, detection
// switched off). The fault writes themselves go through a FaultRecorder. The engine keeps, in
// memory only, since when each agent has been absent or connected. Thread-safe: Tick and
// OnMuteChanged serialise on the engine's mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "server-core/eventbus/bus.h"
#include "server-core/settings/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::agentconnectivity {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// Offline reasons, stored as the signal's reason detail.
inline constexpr char kReasonCleanShutdown[] = "clean_shutdown";
inline constexpr char kReasonVersionIncompatible[] = "version_incompatible";
inline constexpr char kReasonUnexpected[] = "unexpected";

// The offline reason for how the agent's latest session ended.
std::string OfflineReason(std::string_view disconnect_kind);

struct AgentSignalInput {
  std::string AgentID;
  std::string SiteID;
  std::string Name;    // the agent's label
  std::string Reason;  // an offline reason
  Time OfflineSince;   // zero stands for the current time
};

// What the engine needs of the fault service. Each call runs its own transaction and publishes
// after commit.
class FaultRecorder {
 public:
  virtual ~FaultRecorder() = default;
  // Agent id to the id of its firing agent-offline signal.
  virtual Result<std::map<std::string, std::string>> FiringAgentSignals(const Context& ctx) = 0;
  // The new signal's id; empty when the agent already had a firing one.
  virtual Result<std::string> OpenAgentSignal(const Context& ctx, const AgentSignalInput& in,
                                              Time now) = 0;
  // An agent without a firing agent-offline signal is no error.
  virtual Error ResolveAgentSignal(const Context& ctx, std::string_view agent_id,
                                   std::string_view reason, Time now) = 0;
};

class Engine {
 public:
  // set and bus may be null; faults null makes the engine do nothing. None is owned. An empty
  // clock means the system clock.
  Engine(store::DB* db, settings::Service* set, FaultRecorder* faults, eventbus::Bus* bus,
         base::time::Clock now = {})
      : db_(db), set_(set), faults_(faults), bus_(bus), now_(std::move(now)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One pass over the registry's agents, given the ids that currently have a session.
  Error Tick(const Context& ctx, const std::vector<std::string>& connected);

  // Called after an agent's mute flag was stored. Failures are silent: the next tick retries.
  void OnMuteChanged(const Context& ctx, std::string_view agent_id, bool muted);

 private:
  struct tickSettings {
    bool enabled = true;
    int64_t grace = 60;
    int64_t recover = 30;
  };
  tickSettings readSettings(const Context& ctx) const;
  void publish(std::string_view site_id);

  store::DB* db_;
  settings::Service* set_;
  FaultRecorder* faults_;
  eventbus::Bus* bus_;
  base::time::Clock now_;

  base::Mutex mu_;
  std::map<std::string, Time, std::less<>> absentSince_ GUARDED_BY(mu_);
  std::map<std::string, Time, std::less<>> connectedSince_ GUARDED_BY(mu_);
};

}  // namespace quorvin::servercore::agentconnectivity
