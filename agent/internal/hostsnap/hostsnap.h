// Host snapshots: on the server's request, the machine's processes and network connections, each
// detail only as far as the requested scopes (permission IDs) allow. Collect is a plain function
// run in the session's task; it keeps no state and starts no tasks. Failures become "failed"
// scope results, never a failed call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/sysinfo/sysinfo.h"
#include "base/context/context.h"
#include "base/time/time.h"
#include "protocol/permission/permission.h"
#include "protocol/telemetry/snapshot.h"

namespace quorvin::agent::hostsnap {

using base::Context;
namespace telemetry = protocol::telemetry;

// What a snapshot reads of the machine; sysinfo::System on a live agent.
class Facts {
 public:
  virtual ~Facts() = default;
  virtual base::Result<std::vector<sysinfo::Process>> Processes() const = 0;
  virtual base::Result<std::vector<sysinfo::Socket>> Sockets() const = 0;
};

class SystemFacts : public Facts {
 public:
  explicit SystemFacts(sysinfo::System sys = sysinfo::System()) : sys_(std::move(sys)) {}
  base::Result<std::vector<sysinfo::Process>> Processes() const override { return sys_.Processes(); }
  base::Result<std::vector<sysinfo::Socket>> Sockets() const override { return sys_.Sockets(); }

 private:
  sysinfo::System sys_;
};

// The snapshot of the given scopes, one scope result per ID in sorted order; IDs other than the
// eight process and connection scopes are reported "collected". ctx bounds the whole collection,
// including the 300 ms processor sample taken when host.process.resource.read is given.
telemetry::HostSnapshot Collect(const Context& ctx, std::string request_id, const protocol::permission::Set& scopes,
                                const Facts& facts, base::time::Clock clock = {});

// "timeout", "canceled" or "collection_failed" for a failure err under ctx.
std::string failReason(const Context& ctx, const base::Error& err);

// "ip:port", "[ip]:port" for an IP text with a colon, or empty for an empty IP with port 0.
std::string addrText(std::string_view ip, uint16_t port);

}  // namespace quorvin::agent::hostsnap
