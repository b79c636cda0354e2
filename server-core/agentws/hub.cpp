// The hub's bookkeeping, serve (handshake, read loop, session end), the pushes, the local pipe,
// Disconnect and CloseAll.
#include "server-core/agentws/hub.h"

#include "base/context/channel.h"
#include "base/log/log.h"
#include "protocol/telemetry/schema.h"
#include "protocol/wire/pipe.h"
#include "server-core/agentws/session.h"
#include "server-core/agentws/tasks.h"
#include "server-core/eventbus/events.h"

namespace quorvin::servercore::agentws {

namespace errors = base::errors;
using namespace protocol::wire;  // the close codes

const Error& ErrHubClosed() {
  static const Error e = errors::New("agentws: hub closed");
  return e;
}

const Error& ErrMalformedFrame() {
  static const Error e = errors::New("agentws: malformed frame");
  return e;
}

// One config push per site at a time, and at most one more waiting: a burst of config.changed
// neither blocks the publisher nor piles up threads, and pushes of a site never overtake each
// other.
struct SitePush {
  base::Mutex mu;
  struct State {
    bool running = false;
    bool pending = false;
  };
  std::map<std::string, State> sites GUARDED_BY(mu);
};

std::string ClassifyDisconnect(const Error& read_err, bool close_set, CloseCode close_code) {
  if (close_set) {
    switch (close_code) {
      case kCloseGoingAway: return "server_shutdown";
      case kCloseAgentRevoked: return "revoked";
      case kCloseSuperseded: return "superseded";
      default: return "error";
    }
  }
  CloseCode peer = CloseStatus(read_err);
  if (peer == kCloseNormal || peer == kCloseGoingAway) return "clean";
  return "error";
}

Hub::Hub(Deps deps, Timing timing)
    : deps_(deps), timing_(timing), tasks_(std::make_unique<Tasks>()), pushes_(std::make_unique<SitePush>()) {
  if (deps_.Bus) {
    // The subscription lasts as long as the bus, which may outlive the hub.
    deps_.Bus->Subscribe(eventbus::kTopicConfigChanged, [alive = alive_](const eventbus::Message& m) {
      const auto* cc = std::any_cast<eventbus::ConfigChanged>(&m.Payload);
      if (!cc) return;
      base::MutexLock lock(alive->mu);
      if (alive->hub) alive->hub->OnConfigChanged(cc->SiteID);
    });
  }
}

Hub::~Hub() {
  {
    base::MutexLock lock(alive_->mu);
    alive_->hub = nullptr;
  }
  CloseAll("server shutting down");
  tasks_->Wait();
}

void Hub::OnConfigChanged(const std::string& site_id) {
  {
    base::MutexLock lock(pushes_->mu);
    auto& st = pushes_->sites[site_id];
    if (st.running) {
      st.pending = true;
      return;
    }
    st.running = true;
  }
  tasks_->Start([this, site_id] {
    for (;;) {
      {
        auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), timing_.ConfigPush);
        PushDesiredStateSite(ctx, site_id);
      }
      base::MutexLock lock(pushes_->mu);
      auto& st = pushes_->sites[site_id];
      if (!st.pending) {
        pushes_->sites.erase(site_id);
        return;
      }
      st.pending = false;
    }
  });
}

Error Hub::Record(std::string_view agent_id, std::string_view kind) {
  auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), timing_.Record);
  return deps_.Registry->RecordDisconnect(ctx, agent_id, kind);
}

void Hub::Touch(std::string_view agent_id) {
  auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), timing_.Record);
  (void)deps_.Registry->TouchLastSeen(ctx, agent_id);  // a failed touch is retried by the next one
}

void Hub::LeaveServe(Conn* c) {
  base::MutexLock lock(mu_);
  handshaking_.erase(c);
  --serving_;
  cv_.notify_all();
}

void Hub::Serve(const Context& ctx, const std::string& agent_id, const std::string& site_id,
                std::shared_ptr<Conn> conn) {
  {
    base::MutexLock lock(mu_);
    if (closed_) {
      lock.Unlock();
      (void)conn->Close(kCloseGoingAway, "server shutting down");
      return;
    }
    ++serving_;
    handshaking_[conn.get()] = {agent_id, conn};
  }

  Result<Frame> first = [&] {
    auto [hctx, cancel] = base::context::WithTimeout(ctx, timing_.Hello);
    return conn->ReadFrame(hctx);
  }();
  if (!first || !first->Hello) {
    if (IsClosed()) {
      (void)Record(agent_id, "server_shutdown");  // registry failures here are not retried
      (void)conn->Close(kCloseGoingAway, "server shutting down");
    } else {
      (void)Record(agent_id, "error");
      (void)conn->Close(kCloseProtocolViolation, "first frame must be hello");
    }
    LeaveServe(conn.get());
    return;
  }
  const protocol::frame::Hello& hello = *first->Hello;
  if (hello.SchemaVersion != protocol::telemetry::kSchemaVersion) {
    (void)Record(agent_id, "unsupported_schema");
    (void)conn->Close(kCloseUnsupportedSchema, "unsupported schema");
    LeaveServe(conn.get());
    return;
  }

  // What the agent reports; each write stands on its own.
  Registry& reg = *deps_.Registry;
  (void)reg.UpdatePermissions(ctx, agent_id, hello.Permissions);
  (void)reg.UpdateReportedInfo(ctx, agent_id, hello.Hostname, hello.Platform, hello.AgentVersion);
  (void)reg.SetReportedConfigVersion(ctx, agent_id, hello.ReportedConfigVersion);
  (void)reg.TouchLastSeen(ctx, agent_id);
  (void)reg.MarkFirstConnected(ctx, agent_id);
  if (deps_.OpIssue) {
    if (Error err = deps_.OpIssue->ReevaluateHostMonitors(ctx, agent_id))
      base::log::Printf("agentws: reevaluate host monitors for {}: {}", agent_id, err.text());
    if (Error err = deps_.OpIssue->PredictProbeMonitorsForAgent(ctx, agent_id))
      base::log::Printf("agentws: predict probe monitors for {}: {}", agent_id, err.text());
  }

  auto s = std::make_shared<Session>(conn, agent_id, site_id, timing_);
  s->lastReportedVersion = hello.ReportedConfigVersion;
  std::shared_ptr<Session> prev;
  {
    base::MutexLock lock(mu_);
    handshaking_.erase(conn.get());
    if (closed_) {
      lock.Unlock();
      (void)Record(agent_id, "server_shutdown");
      (void)conn->Close(kCloseGoingAway, "server shutting down");
      s->MarkClosed();
      LeaveServe(conn.get());
      return;
    }
    auto it = conns_.find(agent_id);
    if (it != conns_.end()) prev = it->second;
    conns_[agent_id] = s;
  }
  // The newer connection wins; the older one's end records only "superseded".
  if (prev) tasks_->Start([prev] { prev->Shutdown(kCloseSuperseded, "superseded"); });

  s->StartLoops([this, agent_id] { Touch(agent_id); });
  Error read_err = [&]() -> Error {
    Result<protocol::config::DesiredState> ds = deps_.Config->DesiredStateFor(ctx, agent_id);
    if (!ds) {
      base::log::Printf("agentws: desired state for {}: {}", agent_id, ds.error().text());
    } else if (!s->Enqueue(Frame{.DesiredState = std::make_shared<protocol::config::DesiredState>(std::move(*ds))})) {
      return Error();
    }
    if (deps_.HostLive) {
      if (auto req = deps_.HostLive->Pending(agent_id)) {
        if (!s->Enqueue(Frame{.SnapshotRequest = std::make_shared<protocol::config::SnapshotRequest>(*req)}))
          return Error();
      }
    }
    if (deps_.IncidentOps) deps_.IncidentOps->OnAgentConnected(ctx, agent_id);
    return ReadLoop(ctx, *s);
  }();
  EndSession(s, read_err);
}

void Hub::EndSession(const std::shared_ptr<Session>& s, const Error& read_err) {
  Session::CloseInfo ci = s->closeInfo();
  std::string kind = ClassifyDisconnect(read_err, ci.Set, ci.Code);
  s->Shutdown(kCloseNormal, "");
  bool current = false;
  {
    base::MutexLock lock(mu_);
    auto it = conns_.find(s->AgentID());
    if (it != conns_.end() && it->second == s) {
      conns_.erase(it);
      current = true;
    }
  }
  if (current) {
    (void)Record(s->AgentID(), kind);
    Touch(s->AgentID());
  } else if (ci.Set && ci.Code == kCloseSuperseded) {
    // The agent is still connected through the newer session: only the word is written.
    (void)Record(s->AgentID(), "superseded");
  }
  s->JoinLoops();
  s->MarkClosed();
  LeaveServe(&s->conn());
}

Error Hub::ReadLoop(const Context& ctx, Session& s) {
  // Frames are read by a task of their own and handled here in arrival order, so a read is in
  // flight while a packet is being ingested: pongs and the peer's close are seen meanwhile.
  base::context::Channel<Result<Frame>> inbox(kInbox);
  auto [rctx, stop_reading] = base::context::WithCancel(ctx);
  std::thread reader([&, rctx = rctx] {
    for (;;) {
      Result<Frame> got = s.conn().ReadFrame(rctx);
      bool failed = !got;
      s.inboundQueued.fetch_add(1);
      if (inbox.Send(rctx, std::move(got))) {
        s.inboundQueued.fetch_sub(1);
        return;
      }
      if (failed) return;
    }
  });
  Error result = [&]() -> Error {
    for (;;) {
      Result<Result<Frame>> next = inbox.Receive(s.Done());
      if (!next) return Error();  // shut down: whoever did it closed the connection
      Error err = HandleInbound(ctx, s, std::move(*next));
      s.inboundQueued.fetch_sub(1);
      if (err || s.Done().Done()) return err;
    }
  }();
  stop_reading();
  reader.join();
  return result;
}

// One inbound frame (or the read's failure). A failure ends the loop with the error to classify;
// every other end shuts the session down itself and reports no error.
Error Hub::HandleInbound(const Context& ctx, Session& s, Result<Frame> got) {
  if (!got) {
    if (errors::Is(got.error(), ErrMalformedFrame())) {
      s.Shutdown(kCloseProtocolViolation, "bad frame");
      return Error();
    }
    return got.error();
  }
  const Frame& f = *got;
  if (f.Packet) {
    Result<protocol::frame::Ack> ack = deps_.Ingest->Ingest(ctx, s.AgentID(), s.SiteID(), *f.Packet);
    if (!ack) {
      base::log::Printf("agentws: ingest from {}: {}", s.AgentID(), ack.error().text());
      s.Shutdown(kCloseInternalError, "ingest failed");
      return Error();
    }
    (void)deps_.Registry->TouchLastSeen(ctx, s.AgentID());  // the next packet touches again
    if (s.lastReportedVersion != f.Packet->ReportedConfigVersion) {
      if (!deps_.Registry->SetReportedConfigVersion(ctx, s.AgentID(), f.Packet->ReportedConfigVersion))
        s.lastReportedVersion = f.Packet->ReportedConfigVersion;
    }
    (void)s.Enqueue(Frame{.Ack = std::make_shared<protocol::frame::Ack>(*ack)});  // false: shut down
  } else if (f.HostSnapshot) {
    if (deps_.HostLive) deps_.HostLive->Store(s.AgentID(), *f.HostSnapshot);
  } else if (f.MonitorStatus) {
    if (deps_.OpIssue) {
      if (Error err = deps_.OpIssue->ApplyMonitorStatus(ctx, s.AgentID(), s.SiteID(), *f.MonitorStatus))
        base::log::Printf("agentws: monitor status from {}: {}", s.AgentID(), err.text());
    }
  } else if (f.IncidentSnapshot) {
    if (deps_.IncidentOps) {
      if (Error err = deps_.IncidentOps->IngestSnapshot(ctx, s.AgentID(), *f.IncidentSnapshot))
        base::log::Printf("agentws: incident snapshot from {}: {}", s.AgentID(), err.text());
    }
  } else {
    s.Shutdown(kCloseProtocolViolation, "unexpected frame");
  }
  return Error();
}

void Hub::PushDesiredStateSite(const Context& ctx, std::string_view site_id) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    base::MutexLock lock(mu_);
    for (auto& [id, s] : conns_)
      if (s->SiteID() == site_id) sessions.push_back(s);
  }
  for (auto& s : sessions) {
    Result<protocol::config::DesiredState> ds = deps_.Config->DesiredStateFor(ctx, s->AgentID());
    if (!ds) {
      base::log::Printf("agentws: desired state for {}: {}", s->AgentID(), ds.error().text());
      continue;
    }
    (void)s->Enqueue(Frame{.DesiredState = std::make_shared<protocol::config::DesiredState>(std::move(*ds))});
  }
}

bool Hub::PushSnapshotRequest(std::string_view agent_id, std::string_view request_id,
                              const std::vector<std::string>& scopes) {
  auto req = std::make_shared<protocol::config::SnapshotRequest>();
  req->RequestID = std::string(request_id);
  req->Scopes = scopes;
  std::shared_ptr<Session> s;
  {
    base::MutexLock lock(mu_);
    auto it = conns_.find(agent_id);
    if (it == conns_.end()) return false;
    s = it->second;
  }
  return s->Enqueue(Frame{.SnapshotRequest = std::move(req)});
}

bool Hub::PushIncidentSnapshotRequest(std::string_view agent_id,
                                      const protocol::config::IncidentSnapshotRequest& req) {
  std::shared_ptr<Session> s;
  {
    base::MutexLock lock(mu_);
    auto it = conns_.find(agent_id);
    if (it == conns_.end()) return false;
    s = it->second;
  }
  return s->Enqueue(Frame{.IncidentSnapshotRequest = std::make_shared<protocol::config::IncidentSnapshotRequest>(req)});
}

Result<std::shared_ptr<Conn>> Hub::DialLocal(const Context& ctx, std::string_view token) {
  if (IsClosed()) return ErrHubClosed();
  Result<Registry::Identity> id = deps_.Registry->AuthenticateAgent(ctx, token);
  if (!id) return errors::Make("authenticate agent: " + id.error().text(), {id.error()});
  auto [agent_end, server_end] = Pipe();
  tasks_->Start([this, id = *id, server_end = server_end] {
    Serve(Context::Background(), id.AgentID, id.SiteID, server_end);
  });
  return agent_end;
}

void Hub::Disconnect(std::string_view agent_id, CloseCode code, std::string_view reason) {
  std::shared_ptr<Session> s;
  std::vector<std::shared_ptr<Conn>> pending;
  {
    base::MutexLock lock(mu_);
    auto it = conns_.find(agent_id);
    if (it != conns_.end()) s = it->second;
    for (auto& [c, entry] : handshaking_)
      if (entry.first == agent_id) pending.push_back(entry.second);
  }
  for (auto& c : pending) {
    tasks_->Start([c, code, reason = std::string(reason)] { (void)c->Close(code, reason); });
  }
  if (s) {
    s->Shutdown(code, reason);
    s->WaitClosed();
  }
}

bool Hub::IsConnected(std::string_view agent_id) {
  base::MutexLock lock(mu_);
  return conns_.find(agent_id) != conns_.end();
}

std::vector<std::string> Hub::ConnectedIDs() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(conns_.size());
  for (auto& [id, s] : conns_) out.push_back(id);
  return out;
}

bool Hub::IsClosed() {
  base::MutexLock lock(mu_);
  return closed_;
}

void Hub::CloseAll(std::string_view reason) {
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Conn>> pending;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (auto& [id, s] : conns_) sessions.push_back(s);
    for (auto& [c, entry] : handshaking_) pending.push_back(entry.second);
  }
  for (auto& c : pending) {
    tasks_->Start([c, reason = std::string(reason)] { (void)c->Close(kCloseGoingAway, reason); });
  }
  std::vector<std::thread> closing;
  for (auto& s : sessions) {
    closing.emplace_back([s, reason = std::string(reason)] {
      s->Shutdown(kCloseGoingAway, reason);
      s->WaitClosed();
    });
  }
  for (auto& t : closing) t.join();
  base::MutexLock lock(mu_);
  cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return serving_ == 0; });
}

}  // namespace quorvin::servercore::agentws
