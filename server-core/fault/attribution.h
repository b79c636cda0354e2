// Incident attribution: the likely place of an incident's fault ("router", "isp", "dns", "proxy",
// "service", or none) and the clues behind it, decided from what the server already holds and
// stored on the incident. Traceroute ingest calls RecomputeAttributionTx for the incidents its
// reports touch; the server's worker calls Service::RecomputeOpenAttributions (signals.h) every
// minute. Runs on the caller's transaction and thread; publishes nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::fault {

// What recomputing one incident's attribution did.
struct AttributionRecompute {
  bool Changed = false;  // the stored attribution or its clues were rewritten
  std::string SiteID;    // site of the incident's firing members; empty when it has none
};

// Decides the incident's attribution again from its firing members and writes it when the word
// or the clues differ from what is stored. An incident without firing members keeps what it has
// (a resolved incident's attribution stays as it was while it fired). Errors come back unchanged.
base::Result<AttributionRecompute> RecomputeAttributionTx(const base::Context& ctx, store::Tx& tx,
                                                          std::string_view incident_id);

}  // namespace quorvin::servercore::fault
