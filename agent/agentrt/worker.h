// The per-server worker: gives the agent an identity on one server (the stored credential, or a
// new one by enrolment, retried after 5 s doubling to 300 s) and keeps a session to it through
// the session runner, enrolling again when the server reports the agent deleted. runServer runs
// in one task per server and emits that server's events from it; it only reads its inputs.
#pragma once

#include <functional>
#include <string>

#include "agent/agentrt/config.h"
#include "agent/internal/session/session.h"
#include "protocol/config/config.h"
#include "protocol/permission/policy.h"
#include "protocol/telemetry/snapshot.h"

namespace quorvin::agent::agentrt {

// The incident scene collection of one server, for the agent ID of the current identity.
using sceneCollector = std::function<protocol::telemetry::IncidentSnapshot(
    const Context&, const protocol::config::IncidentSnapshotRequest&, const std::string& agent_id)>;

// What a worker reads of its server's runtime.
struct serverLink {
  ServerConfig cfg;
  protocol::permission::PermissionReport report;
  session::Deps deps;   // CollectIncidentSnapshot is the worker's, made from scene
  sceneCollector scene;  // may be empty: incident-scene requests are then ignored
};

struct identityOf {
  std::string agentID, siteID, agentToken;
};

// Returns success when ctx ends, an error only for what retrying cannot cure.
Error runServer(const Context& ctx, const serverLink& srv, const std::string& agent_id, const std::string& site_id,
                const std::string& agent_token, const runEnv& env);

// One enrolment attempt, the credential stored on success.
Result<identityOf> enrollServer(const Context& ctx, const serverLink& srv, const runEnv& env);

// True when d passed, false when ctx ended first.
bool sleepCtx(const Context& ctx, Duration d);

}  // namespace quorvin::agent::agentrt
