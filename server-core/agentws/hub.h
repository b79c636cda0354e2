// The agent hub: the server's end of the agent link. Agents reach it over a WebSocket
// (HandleUpgrade, mounted by the API at GET /api/v1/agent/ws) or, for the built-in agent, an
// in-process pipe (DialLocal); both run one session per agent that ingests packets and sends
// acknowledgements, desired state and snapshot requests. Sessions have no threads of their own:
// WebSocket I/O runs on the listener's I/O threads, the blocking work (handshakes, the reads of
// an ingest, registry writes) on a fixed pool, the pings on timers; a packet waits for the
// ingest's writer without holding a pool thread (at most kIngestWindow packets are with the
// ingest at once; the others wait in the hub). Thread-safe: every operation may be
// called from any thread; Disconnect and CloseAll wait for the sessions they end.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/frame/frame.h"
#include "protocol/permission/policy.h"
#include "protocol/telemetry/records.h"
#include "protocol/telemetry/snapshot.h"
#include "protocol/wire/conn.h"
#include "server-core/eventbus/bus.h"
#include "server-core/httpserver/httpserver.h"

namespace quorvin::servercore::agentws {

using base::Context;
using base::Error;
using base::Result;
using protocol::frame::Frame;
using protocol::wire::CloseCode;
using protocol::wire::Conn;

// "agentws: hub closed": DialLocal after CloseAll. Test with errors::Is.
const Error& ErrHubClosed();
// "agentws: malformed frame": the cause of every frame that fails to decode.
const Error& ErrMalformedFrame();

// The roles the hub needs; adapters.h wraps the server's own services in them.

// The agent registry: authentication and the agent columns the hub writes.
class Registry {
 public:
  virtual ~Registry() = default;
  struct Identity {
    std::string AgentID;
    std::string SiteID;
  };
  virtual Result<Identity> AuthenticateAgent(const Context& ctx, std::string_view token) = 0;
  virtual Error TouchLastSeen(const Context& ctx, std::string_view agent_id) = 0;
  // TouchLastSeen for each agent, as one write where the registry can. By default one by one;
  // the first error is returned, every agent being tried.
  virtual Error TouchLastSeenAll(const Context& ctx, std::span<const std::string> agent_ids) {
    Error first;
    for (const std::string& id : agent_ids) {
      Error e = TouchLastSeen(ctx, id);
      if (e && !first) first = std::move(e);
    }
    return first;
  }
  virtual Error MarkFirstConnected(const Context& ctx, std::string_view agent_id) = 0;
  virtual Error RecordDisconnect(const Context& ctx, std::string_view agent_id, std::string_view kind) = 0;
  virtual Error UpdateReportedInfo(const Context& ctx, std::string_view agent_id, std::string_view hostname,
                                   std::string_view platform, std::string_view agent_version) = 0;
  virtual Error SetReportedConfigVersion(const Context& ctx, std::string_view agent_id, int64_t version) = 0;
  virtual Error UpdatePermissions(const Context& ctx, std::string_view agent_id,
                                  const protocol::permission::PermissionReport& report) = 0;
};

// Telemetry ingest: stores one packet and answers the watermark to acknowledge.
class Ingester {
 public:
  virtual ~Ingester() = default;
  virtual Result<protocol::frame::Ack> Ingest(const Context& ctx, std::string_view agent_id,
                                              std::string_view site_id,
                                              const protocol::telemetry::Packet& p) = 0;
  // Runs a task on another thread; must not block.
  using Post = std::function<void(std::function<void()>)>;
  // Ingest without holding the calling thread while the packet waits to be stored: done gets
  // what Ingest returns, on a thread reached through post (or on the calling thread). By default
  // Ingest on the calling thread, then done.
  virtual void IngestAsync(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                           std::shared_ptr<const protocol::telemetry::Packet> p, Post /*post*/,
                           std::function<void(Result<protocol::frame::Ack>)> done) {
    done(Ingest(ctx, agent_id, site_id, *p));
  }
};

// The configuration service: what an agent is to run.
class DesiredStater {
 public:
  virtual ~DesiredStater() = default;
  virtual Result<protocol::config::DesiredState> DesiredStateFor(const Context& ctx,
                                                                 std::string_view agent_id) = 0;
};

// The on-demand host-snapshot store.
class HostLive {
 public:
  virtual ~HostLive() = default;
  // The agent's request made in the last 60 seconds and not yet answered.
  virtual std::optional<protocol::config::SnapshotRequest> Pending(std::string_view agent_id) = 0;
  virtual void Store(std::string_view agent_id, protocol::telemetry::HostSnapshot snap) = 0;
};

// Monitor status and operational issues.
class OpIssue {
 public:
  virtual ~OpIssue() = default;
  virtual Error ReevaluateHostMonitors(const Context& ctx, std::string_view agent_id) = 0;
  virtual Error PredictProbeMonitorsForAgent(const Context& ctx, std::string_view agent_id) = 0;
  virtual Error ApplyMonitorStatus(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                                   const protocol::frame::MonitorStatus& report) = 0;
};

// Incident operations: stores scene snapshots and re-pushes the scene requests an agent missed.
class IncidentOps {
 public:
  virtual ~IncidentOps() = default;
  virtual Error IngestSnapshot(const Context& ctx, std::string_view agent_id,
                               const protocol::telemetry::IncidentSnapshot& snap) = 0;
  virtual void OnAgentConnected(const Context& ctx, std::string_view agent_id) = 0;
};

// Registry, Ingest and Config are required; the rest may be null and the steps needing them are
// skipped. Everything must outlive the hub.
struct Deps {
  agentws::Registry* Registry = nullptr;
  agentws::Ingester* Ingest = nullptr;
  agentws::DesiredStater* Config = nullptr;
  agentws::HostLive* HostLive = nullptr;
  agentws::OpIssue* OpIssue = nullptr;
  eventbus::Bus* Bus = nullptr;
  agentws::IncidentOps* IncidentOps = nullptr;
};

// The session's time limits; tests shorten them.
struct Timing {
  base::time::Duration Hello = base::time::Second * 10;     // to the first frame
  base::time::Duration Enqueue = base::time::Second * 5;    // a full queue, then 1008
  base::time::Duration Write = base::time::Second * 10;     // one frame
  base::time::Duration PingEvery = base::time::Second * 15;
  base::time::Duration Pong = base::time::Second * 5;
  base::time::Duration Record = base::time::Second * 5;     // disconnect record, last-seen touch
  base::time::Duration ConfigPush = base::time::Second * 30;  // one config.changed push
  // A WebSocket's opening and closing handshakes; a close not answered by then cuts the
  // connection.
  base::time::Duration CloseHandshake = base::time::Second * 5;
};

inline constexpr size_t kSendQueue = 32;
inline constexpr size_t kMaxInbound = size_t{8} << 20;
// Inbound frames read ahead of the one being handled.
inline constexpr size_t kInbox = 4;
// Threads of the work pool at least (more on a machine with more cores).
inline constexpr size_t kMinWorkers = 4;
// Packets handed to the ingest and not yet answered, over all sessions. A packet on its way to
// the writer holds what the ingest read and built for it, several times the packet's own size, so
// when the writer falls behind, the memory would grow with every agent waiting; past this many, a
// session's packet waits its turn in the hub (in arrival order) as the packet alone. Several of
// the writer's batches' worth: a writer keeping up never meets it.
inline constexpr size_t kIngestWindow = 256;

class Link;
class Session;
class Tasks;
class WorkPool;
struct SitePush;
struct TimerLoop;

class Hub {
 public:
  // New. Subscribes to config.changed when a bus is given.
  explicit Hub(Deps deps, Timing timing = {});
  // CloseAll("server shutting down") unless it ran, then waits for the config pushes.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The WebSocket endpoint; returns once the connection is handed to the hub.
  void HandleUpgrade(httpserver::ResponseWriter& w, httpserver::Request& r);

  // Sends a fresh desired state to every live session of the site, one after the other.
  void PushDesiredStateSite(const Context& ctx, std::string_view site_id);
  // Each: true when the request was queued on the agent's live session.
  bool PushSnapshotRequest(std::string_view agent_id, std::string_view request_id,
                           const std::vector<std::string>& scopes);
  bool PushIncidentSnapshotRequest(std::string_view agent_id,
                                   const protocol::config::IncidentSnapshotRequest& req);

  // The agent's end of an in-process pipe whose server end is served like a WebSocket.
  Result<std::shared_ptr<Conn>> DialLocal(const Context& ctx, std::string_view token);

  // Closes the agent's handshaking connections and shuts its live session down; returns when
  // that session's end has been recorded.
  void Disconnect(std::string_view agent_id, CloseCode code, std::string_view reason);
  bool IsConnected(std::string_view agent_id);
  std::vector<std::string> ConnectedIDs();
  bool IsClosed();
  // Packets waiting in the hub for a place in the ingest window.
  size_t IngestWaitingForTest();
  // Refuses new connections, closes every one with 1001 and reason, and returns when every
  // serve has returned.
  void CloseAll(std::string_view reason);

  // Serves one authenticated connection of any kind (tests hand in their own Conn); returns at
  // once, as ServeLink does.
  void Serve(const Context& ctx, const std::string& agent_id, const std::string& site_id,
             std::shared_ptr<Conn> conn);

 private:
  // Runs one authenticated connection to its end (both kinds of connection come here); returns
  // at once, the connection going on through completions, timers and the work pool.
  void ServeLink(const std::string& agent_id, const std::string& site_id, std::shared_ptr<Link> link);
  // The rest of the handshake, on the work pool, once the first frame came or did not in time;
  // installed is set once the session is live.
  void Handshake(const std::string& agent_id, const std::string& site_id, const std::shared_ptr<Link>& link,
                 Result<Frame> first, std::shared_ptr<Session>* installed);
  void OnConfigChanged(const std::string& site_id);
  void EndSession(const std::shared_ptr<Session>& s, const Error& read_err);
  void HandleInbound(Session& s, Result<Frame> got, std::function<void(Error)> handled);
  // Hands the packet to the ingest, within the window; then the ack and handled.
  void IngestPacket(const std::shared_ptr<Session>& s, std::shared_ptr<const protocol::telemetry::Packet> packet,
                    std::function<void(Error)> handled);
  // A packet of the window is stored (or failed): the longest waiting one takes its place.
  void IngestOver();
  Error Record(std::string_view agent_id, std::string_view kind);
  void Touch(std::string_view agent_id);
  // The touch of a live session (after a packet or a pong): queued and written with the others
  // waiting, by one pool task at a time, so touches neither hold pool threads waiting for the
  // writer nor delay an ack.
  void TouchLater(std::string_view agent_id);
  void WriteTouches();
  // Closes link, then leaves serve.
  void CloseAndLeave(const std::shared_ptr<Link>& link, CloseCode code, std::string_view reason);
  void LeaveServe(Link* l);

  Deps deps_;
  Timing timing_;

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> conns_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<Link*, std::pair<std::string, std::shared_ptr<Link>>> handshaking_ GUARDED_BY(mu_);
  int serving_ GUARDED_BY(mu_) = 0;

  // The ingest window: packets with the ingest, and those waiting for a place.
  base::Mutex ingestMu_;
  size_t ingesting_ GUARDED_BY(ingestMu_) = 0;
  std::deque<std::function<void()>> ingestWaiting_ GUARDED_BY(ingestMu_);

  base::Mutex touchMu_;
  std::set<std::string, std::less<>> touchWaiting_ GUARDED_BY(touchMu_);
  bool touching_ GUARDED_BY(touchMu_) = false;  // a WriteTouches task is queued or running

  // Threads the hub starts (the in-process pipes' reads and writes, config pushes), joined at
  // the end.
  std::unique_ptr<Tasks> tasks_;
  // The blocking work of every session: handshakes, frames (ingest), registry writes, ends.
  std::unique_ptr<WorkPool> pool_;
  // The sessions' timers (hello, ping, pong, write), on a thread of their own.
  std::unique_ptr<TimerLoop> timers_;
  std::unique_ptr<SitePush> pushes_;
  // What the bus handler reaches the hub through; cleared when the hub goes.
  struct Alive {
    explicit Alive(Hub* h) : hub(h) {}
    base::Mutex mu;
    Hub* hub GUARDED_BY(mu);
  };
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>(this);
};

// The kind written to last_disconnect_kind for a session that ended.
std::string ClassifyDisconnect(const Error& read_err, bool close_set, CloseCode close_code);

// The token of an "Authorization: Bearer <token>" header (exact case, one blank), trimmed; "".
std::string Bearer(const httpserver::Request& r);

}  // namespace quorvin::servercore::agentws
