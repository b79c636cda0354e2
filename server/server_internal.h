// The running server's parts, shared by server.cpp (start, operations, shutdown) and
// service_graph.cpp (construction and wiring). Members are declared in construction order, so
// they are destroyed in reverse: the tasks and the listener before the services, the store last.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include "base/net/net.h"
#include "base/thread_annotations.h"
#include "server-core/agentconnectivity/engine.h"
#include "server-core/agentstatus/service.h"
#include "server-core/agentws/adapters.h"
#include "server-core/agentws/hub.h"
#include "server-core/api/api.h"
#include "server-core/audit/audit.h"
#include "server-core/baseline/service.h"
#include "server-core/cleanup/service.h"
#include "server-core/config/service.h"
#include "server-core/eventbus/bus.h"
#include "server-core/fault/agent_signals.h"
#include "server-core/fault/fluctuations.h"
#include "server-core/fault/signals.h"
#include "server-core/gamedata/service.h"
#include "server-core/hostlive/store.h"
#include "server-core/httpserver/httpserver.h"
#include "server-core/identity/service.h"
#include "server-core/incident/service.h"
#include "server-core/incidentops/service.h"
#include "server-core/ingest/adapters.h"
#include "server-core/ingest/ingest.h"
#include "server-core/inventory/inventory.h"
#include "server-core/metrics/store.h"
#include "server-core/notification/notify.h"
#include "server-core/notification/service.h"
#include "server-core/notification/toast/toast.h"
#include "server-core/notifypolicy/service.h"
#include "server-core/opissue/service.h"
#include "server-core/registry/service.h"
#include "server-core/settings/service.h"
#include "server-core/site/site.h"
#include "server-core/sse/broker.h"
#include "server-core/store/db.h"
#include "server-core/store/secret.h"
#include "server-core/targetstatus/service.h"
#include "server-core/updatecheck/service.h"
#include "server/listen.h"
#include "server/login.h"
#include "server/server.h"
#include "server/tasks.h"
#include "server/webui/manager.h"
#include "server/workers.h"

namespace quorvin::server {

namespace sc = servercore;

// Every service, adapter and thread runner of a running server, owned here. The small nested
// structs make one service fill another's interface by forwarding each call through a non-owning
// pointer, which has to be set before that interface is first called.
struct Server::Impl {
  Impl() = default;
  ~Impl();

  // Start's steps on this record.
  Error buildServices(const Context& ctx);
  // The API layer's dependency bundle; its ApplyListenAddr returns at once and calls the desktop's
  // OnListenAddrChanged only later, and a call still pending at shutdown is dropped.
  sc::api::Deps apiDeps();
  Result<sc::httpserver::Handler> buildHandler();
  bool tls() const;

  // A Host header that is not the loopback address is refused with 403 before the token is looked
  // at; a valid one-time token gives a session cookie and a 302 to its target, and a spent one
  // gives a 302 to "/" with no cookie.
  void handleDesktopLogin(sc::httpserver::ResponseWriter& w, sc::httpserver::Request& r);
  sc::api::ListenStatus listenStatus() const;
  // Gives the in-process pipe end of an agent session, authenticated by the agent token from
  // enrolment.
  Result<std::shared_ptr<protocol::wire::Conn>> dialAgent(const Context& ctx, const std::string& token);
  Result<int64_t> openIncidentCount(const Context& ctx);
  void closeHub();
  // Concurrent calls go through shutdownState: the first does the work and the others wait for it,
  // and a call after the work is done returns no error. When worker jobs outlast ctx's deadline it
  // returns an error and leaves the store open.
  Error shutdown(const Context& ctx);

  Config cfg;
  std::unique_ptr<sc::store::DB> db;
  // Empty until the key file beside the store path is read; an unreadable key file fails the start
  // with "load secret key".
  std::optional<sc::store::SecretBox> box;

  std::unique_ptr<sc::site::Service> site;
  std::unique_ptr<sc::identity::Service> identity;
  // A value member, not a pointer, so it exists from construction on; an incident.opened published
  // here reaches the event stream as incident.changed and calls the desktop's incident hook.
  sc::eventbus::Bus bus;
  std::unique_ptr<sc::registry::Service> registry;
  std::unique_ptr<sc::metrics::Store> metrics;
  std::unique_ptr<sc::settings::Service> settings;
  std::unique_ptr<sc::notification::Service> notification;
  std::unique_ptr<sc::baseline::Service> baseline;
  // The notification service as the policies' Notifier.
  struct DispatchNotifier final : sc::notifypolicy::Notifier {
    // The notification side that Notify hands the channel ids and payload to; Notify itself is
    // defined out of line.
    sc::notification::Dispatcher dispatcher;
    Result<std::vector<sc::notifypolicy::ChannelOutcome>> Notify(const Context& ctx,
                                                               const std::vector<std::string>& ids,
                                                               const sc::notifytext::Payload& p) override;
  };
  std::unique_ptr<sc::notification::toast::Toaster> ownToaster;  // when the desktop gives none
  DispatchNotifier notifier;
  std::unique_ptr<sc::notifypolicy::Service> notifyPolicy;
  std::unique_ptr<sc::incidentops::Service> incidentOps;
  std::unique_ptr<sc::fault::Service> fault;
  std::unique_ptr<sc::fault::AgentSignals> agentSignals;
  std::unique_ptr<sc::config::Service> config;
  std::unique_ptr<sc::audit::Service> audit;
  std::unique_ptr<sc::inventory::Service> inventory;
  std::unique_ptr<sc::gamedata::Service> gameData;
  std::unique_ptr<sc::ingest::FaultEvaluator> evaluator;
  std::unique_ptr<sc::ingest::BaselineBands> bands;
  std::unique_ptr<sc::ingest::IncidentTracer> tracer;
  std::unique_ptr<sc::ingest::Service> ingest;
  std::unique_ptr<sc::hostlive::Store> hostLive;
  std::unique_ptr<sc::opissue::Service> opIssue;
  std::unique_ptr<sc::incident::Service> incident;
  std::unique_ptr<sc::targetstatus::Service> targetStatus;
  // The metric store as the agent-status view's source of latest values.
  struct LatestMetrics final : sc::agentstatus::MetricsSource {
    // Non-owning; the metrics store is declared earlier, so it is destroyed after this adapter.
    sc::metrics::Store* metrics = nullptr;
    Result<std::vector<sc::metrics::Point>> LatestSnapshot(const Context& ctx, std::string_view agent_id,
                                                           int64_t since) override {
      return metrics->LatestSnapshot(ctx, agent_id, since);
    }
  };
  LatestMetrics latestMetrics;
  std::unique_ptr<sc::agentstatus::Service> agentStatus;
  std::unique_ptr<sc::agentconnectivity::Engine> connectivity;
  std::unique_ptr<sc::cleanup::Service> cleanup;
  sc::sse::Broker broker;
  // The services in the agent hub's roles, the hub, and the hub as the API's WebSocket endpoint.
  std::unique_ptr<sc::agentws::RegistryAdapter> hubRegistry;
  std::unique_ptr<sc::agentws::IngestAdapter> hubIngest;
  std::unique_ptr<sc::agentws::ConfigAdapter> hubConfig;
  std::unique_ptr<sc::agentws::HostLiveAdapter> hubHostLive;
  std::unique_ptr<sc::agentws::OpIssueAdapter> hubOpIssue;
  // Incident operations in the hub's role, and the hub as their pusher.
  struct HubIncidentOps final : sc::agentws::IncidentOps {
    // Non-owning; incidentOps is declared earlier and so outlives this adapter.
    sc::incidentops::Service* ops = nullptr;
    Error IngestSnapshot(const Context& ctx, std::string_view agent_id,
                         const protocol::telemetry::IncidentSnapshot& snap) override {
      return ops->IngestSnapshot(ctx, agent_id, snap);
    }
    void OnAgentConnected(const Context& ctx, std::string_view agent_id) override {
      ops->OnAgentConnected(ctx, agent_id);
    }
  };
  HubIncidentOps hubIncidentOps;
  struct HubPusher final : sc::incidentops::Pusher {
    // Non-owning; the hub is declared just below, so this pusher is built before the hub exists
    // and has to be pointed at it afterwards.
    sc::agentws::Hub* hub = nullptr;
    bool PushIncidentSnapshotRequest(std::string_view agent_id,
                                     const protocol::config::IncidentSnapshotRequest& req) override {
      return hub->PushIncidentSnapshotRequest(agent_id, req);
    }
  };
  HubPusher hubPusher;
  std::unique_ptr<sc::agentws::Hub> hub;
  struct HubEndpoint final : sc::api::AgentHub {
    // Non-owning; the hub is declared above, so it is destroyed after this endpoint.
    sc::agentws::Hub* hub = nullptr;
    void HandleUpgrade(sc::httpserver::ResponseWriter& w, sc::httpserver::Request& r) override {
      hub->HandleUpgrade(w, r);
    }
    void Disconnect(std::string_view agent_id, int64_t code, std::string_view reason) override {
      hub->Disconnect(agent_id, code, reason);
    }
    bool IsConnected(std::string_view agent_id) override { return hub->IsConnected(agent_id); }
    bool PushSnapshotRequest(std::string_view agent_id, std::string_view request_id,
                             const std::vector<std::string>& scopes) override {
      return hub->PushSnapshotRequest(agent_id, request_id, scopes);
    }
  };
  HubEndpoint hubEndpoint;
  std::unique_ptr<sc::updatecheck::Service> update;  // null when checks are switched off
  std::unique_ptr<webui::Manager> webui;
  std::string adminID;
  std::unique_ptr<loginTokens> login;  // desktop mode only
  // How the listen address was chosen; ListenStatus reports it, e.g. Source "default" with
  // FallbackFrom set to the stored listen_addr when that one was busy.
  listenResolution resolution;
  containerInfo container;
  // Shared with callers of Err(); after a clean shutdown it is closed without a ServeFailure, so
  // Receive returns an error.
  std::shared_ptr<base::context::Channel<ServeFailure>> errCh;

  // Everything below runs threads that use the services above.
  Workers workers;
  Tasks tasks;
  std::unique_ptr<Nudger> incidentHook;
  std::unique_ptr<sc::httpserver::Server> http;
  // The bound address: set just after listening, while requests may already be served.
  mutable base::Mutex listenerMu;
  base::net::AddrPort listener GUARDED_BY(listenerMu);
  std::string baseURL;

  // kRunning becomes kStopping while the first Shutdown works and kDone after it;
  // condition_variable_any is used because the lock is a base::Mutex and not a std::mutex.
  enum class ShutdownState { kRunning, kStopping, kDone };
  base::Mutex shutdownMu;
  std::condition_variable_any shutdownCv;
  ShutdownState shutdownState GUARDED_BY(shutdownMu) = ShutdownState::kRunning;
};

}  // namespace quorvin::server
