// The agent runtime's entry: Run enrols with and reports to every configured server until its
// scope ends (or every server's worker has stopped), measuring what each server's permissions
// allow; PruneCredentials drops the stored credentials of servers no longer configured.
// Run may be called again after it returned (the desktop restarts its agent that way), never
// twice at once for one data directory.
#pragma once

#include <cstdint>

#include "agent/agentrt/config.h"
#include "base/context/context.h"
#include "base/errors/error.h"

namespace quorvin::agent::agentrt {

// Blocks until ctx ends (then none) or until every server's worker has stopped on its own; the
// error joins, one line per such server in configuration order, "server \"name\": <its error>".
// A configuration or start-up failure is returned before anything runs. cfg is copied.
Error Run(const base::Context& ctx, const Config& cfg);

// Forgets the stored credentials of every server not named in cfg.Servers; gives how many went.
Result<int64_t> PruneCredentials(const Config& cfg);

}  // namespace quorvin::agent::agentrt
