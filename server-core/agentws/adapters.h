// The server's own services in the hub's roles. Each adapter only forwards to the service it
// wraps, which must outlive it; as thread-safe as that service. The incident operations fill
// IncidentOps themselves.
#pragma once

#include "server-core/agentws/hub.h"
#include "server-core/config/service.h"
#include "server-core/hostlive/store.h"
#include "server-core/ingest/ingest.h"
#include "server-core/opissue/service.h"
#include "server-core/registry/service.h"

namespace quorvin::servercore::agentws {

// Maps registry::Service onto the hub's Registry role. Every method except authentication returns
// the service's Error unchanged.
class RegistryAdapter final : public Registry {
 public:
  explicit RegistryAdapter(registry::Service& svc) : svc_(svc) {}
  // On failure the registry's error is returned as is. On success only the agent and site IDs are
  // copied into the hub's Identity.
  Result<Identity> AuthenticateAgent(const Context& ctx, std::string_view token) override {
    Result<registry::Service::Identity> id = svc_.AuthenticateAgent(ctx, token);
    if (!id) return id.error();
    return Identity{id->AgentID, id->SiteID};
  }
  Error TouchLastSeen(const Context& ctx, std::string_view agent_id) override {
    return svc_.TouchLastSeen(ctx, agent_id);
  }
  // agent_ids is a view over the caller's storage, which must stay alive for the length of the
  // call.
  Error TouchLastSeenAll(const Context& ctx, std::span<const std::string> agent_ids) override {
    return svc_.TouchLastSeenAll(ctx, agent_ids);
  }
  Error MarkFirstConnected(const Context& ctx, std::string_view agent_id) override {
    return svc_.MarkFirstConnected(ctx, agent_id);
  }
  Error RecordDisconnect(const Context& ctx, std::string_view agent_id, std::string_view kind) override {
    return svc_.RecordDisconnect(ctx, agent_id, kind);
  }
  Error UpdateReportedInfo(const Context& ctx, std::string_view agent_id, std::string_view hostname,
                           std::string_view platform, std::string_view agent_version) override {
    return svc_.UpdateReportedInfo(ctx, agent_id, hostname, platform, agent_version);
  }
  Error SetReportedConfigVersion(const Context& ctx, std::string_view agent_id, int64_t version) override {
    return svc_.SetReportedConfigVersion(ctx, agent_id, version);
  }
  Error UpdatePermissions(const Context& ctx, std::string_view agent_id,
                          const protocol::permission::PermissionReport& report) override {
    return svc_.UpdatePermissions(ctx, agent_id, report);
  }

 private:
  registry::Service& svc_;
};

// Converts the ingest service's Ack into the wire's frame Ack, copying HighestSequence and
// ServerTime.
class IngestAdapter final : public Ingester {
 public:
  explicit IngestAdapter(ingest::Service& svc) : svc_(svc) {}
  Result<protocol::frame::Ack> Ingest(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                                      const protocol::telemetry::Packet& p) override {
    // The synchronous path returns the error on failure and the converted ack on success.
    Result<ingest::Ack> a = svc_.Ingest(ctx, agent_id, site_id, p);
    if (!a) return a.error();
    return protocol::frame::Ack{.HighestSequence = a->HighestSequence, .ServerTime = a->ServerTime};
  }
  void IngestAsync(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                   std::shared_ptr<const protocol::telemetry::Packet> p, Post post,
                   std::function<void(Result<protocol::frame::Ack>)> done) override {
    // done is moved into a wrapper that converts the result, so the adapter keeps nothing after
    // this call. post is handed on unchanged for the service to schedule its own follow-up work.
    svc_.IngestAsync(ctx, agent_id, site_id, std::move(p), std::move(post),
                     [done = std::move(done)](Result<ingest::Ack> a) {
                       // An error goes straight to done, and an ack is built only from a success.
                       if (!a) return done(a.error());
                       done(protocol::frame::Ack{.HighestSequence = a->HighestSequence, .ServerTime = a->ServerTime});
                     });
  }

 private:
  ingest::Service& svc_;
};

// Holds a const reference, since DesiredStateFor is called on a const config::Service.
class ConfigAdapter final : public DesiredStater {
 public:
  explicit ConfigAdapter(const config::Service& svc) : svc_(svc) {}
  Result<protocol::config::DesiredState> DesiredStateFor(const Context& ctx, std::string_view agent_id) override {
    return svc_.DesiredStateFor(ctx, agent_id);
  }

 private:
  const config::Service& svc_;
};

class HostLiveAdapter final : public HostLive {
 public:
  explicit HostLiveAdapter(hostlive::Store& store) : store_(store) {}
  // The store's answer is returned unchanged.
  std::optional<protocol::config::SnapshotRequest> Pending(std::string_view agent_id) override {
    return store_.Pending(agent_id);
  }
  void Store(std::string_view agent_id, protocol::telemetry::HostSnapshot snap) override {
    // The snapshot is moved into the store's StoreSnapshot.
    store_.StoreSnapshot(agent_id, std::move(snap));
  }

 private:
  hostlive::Store& store_;
};

// Unpacks monitor status frames into the separate arguments the opissue service takes.
class OpIssueAdapter final : public OpIssue {
 public:
  explicit OpIssueAdapter(const opissue::Service& svc) : svc_(svc) {}
  Error ReevaluateHostMonitors(const Context& ctx, std::string_view agent_id) override {
    return svc_.ReevaluateHostMonitors(ctx, agent_id);
  }
  Error PredictProbeMonitorsForAgent(const Context& ctx, std::string_view agent_id) override {
    return svc_.PredictProbeMonitorsForAgent(ctx, agent_id);
  }
  Error ApplyMonitorStatus(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                           const protocol::frame::MonitorStatus& r) override {
    // Static, so the empty list passed below outlives any call; it is never modified.
    static const std::vector<protocol::frame::MonitorStatusEntry> kNone;
    // A frame without Statuses is applied as an empty list, not skipped.
    return svc_.ApplyMonitorStatus(ctx, agent_id, site_id, r.ConfigVersion, r.PolicyHash,
                                   r.UploadIntervalSeconds, r.Statuses ? *r.Statuses : kNone);
  }

 private:
  const opissue::Service& svc_;
};

}  // namespace quorvin::servercore::agentws
