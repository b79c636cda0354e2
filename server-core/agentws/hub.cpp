// The hub's bookkeeping, serve (handshake, read loop, session end), the pushes, the local pipe,
// Disconnect and CloseAll.
#include "server-core/agentws/hub.h"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log/log.h"
#include "protocol/telemetry/schema.h"
#include "protocol/wire/pipe.h"
#include "server-core/agentws/link_internal.h"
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

// The sessions' timers: one io_context on a thread of its own.
struct TimerLoop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~TimerLoop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

Hub::Hub(Deps deps, Timing timing)
    : deps_(deps), timing_(timing), tasks_(std::make_unique<Tasks>()),
      pool_(std::make_unique<WorkPool>(std::max<size_t>(kMinWorkers, std::thread::hardware_concurrency()))),
      timers_(std::make_unique<TimerLoop>()), pushes_(std::make_unique<SitePush>()) {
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
  pool_->Stop();
  timers_.reset();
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

void Hub::TouchLater(std::string_view agent_id) {
  {
    base::MutexLock lock(touchMu_);
    touchWaiting_.emplace(agent_id);
    if (touching_) return;
    touching_ = true;
  }
  if (!pool_->Post([this] { WriteTouches(); })) WriteTouches();
}

void Hub::WriteTouches() {
  for (;;) {
    std::vector<std::string> ids;
    {
      base::MutexLock lock(touchMu_);
      if (touchWaiting_.empty()) {
        touching_ = false;
        return;
      }
      ids.assign(touchWaiting_.begin(), touchWaiting_.end());
      touchWaiting_.clear();
    }
    auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), timing_.Record);
    (void)deps_.Registry->TouchLastSeenAll(ctx, ids);  // a failed touch is retried by the next one
  }
}

void Hub::LeaveServe(Link* l) {
  base::MutexLock lock(mu_);
  handshaking_.erase(l);
  --serving_;
  cv_.notify_all();
}

void Hub::CloseAndLeave(const std::shared_ptr<Link>& link, CloseCode code, std::string_view reason) {
  link->CloseAsync(code, std::string(reason), [this, l = link.get()] { LeaveServe(l); });
}

namespace {

// The first frame or the hello time-out, whichever comes first.
struct HelloWait {
  explicit HelloWait(boost::asio::io_context& io) : timer(io) {}
  std::atomic<bool> claimed{false};
  boost::asio::steady_timer timer;
  bool Claim() { return !claimed.exchange(true); }
};

// The text of the exception being handled; call only inside a catch block.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void Hub::Serve(const Context& /*ctx*/, const std::string& agent_id, const std::string& site_id,
                std::shared_ptr<Conn> conn) {
  ServeLink(agent_id, site_id, ThreadedLink(std::move(conn), *tasks_, timing_.Write, "in-process"));
}

void Hub::ServeLink(const std::string& agent_id, const std::string& site_id, std::shared_ptr<Link> link) {
  {
    base::MutexLock lock(mu_);
    if (closed_) {
      lock.Unlock();
      link->CloseAsync(kCloseGoingAway, "server shutting down", nullptr);
      return;
    }
    ++serving_;
    handshaking_[link.get()] = {agent_id, link};
  }
  // The timer's handler owns the wait; the read only looks it up, so a read that completes late
  // (after the hub is gone) holds no timer.
  auto wait = std::make_shared<HelloWait>(timers_->io);
  auto start = [this, agent_id, site_id, link](Result<Frame> first) {
    (void)pool_->Post([this, agent_id, site_id, link, first = std::move(first)]() mutable {
      std::shared_ptr<Session> s;
      try {
        Handshake(agent_id, site_id, link, std::move(first), &s);
      } catch (...) {
        // Ends this connection only, logged with the peer's address; a session already
        // installed ends the usual way.
        std::string what = CurrentExceptionText();
        base::log::Printf("agentws: session of {} from {} dropped: {}", agent_id, link->Peer(), what);
        if (s) {
          s->Shutdown(kCloseInternalError, "internal error");
          s->Start();
        } else {
          CloseAndLeave(link, kCloseInternalError, "internal error");
        }
      }
    });
  };
  wait->timer.expires_after(std::chrono::nanoseconds(timing_.Hello.count()));
  wait->timer.async_wait([wait, start](const boost::system::error_code&) {
    if (wait->Claim()) start(base::context::DeadlineExceeded());
  });
  link->ReadAsync([weak = std::weak_ptr<HelloWait>(wait), start](Result<Frame> first) {
    std::shared_ptr<HelloWait> w = weak.lock();
    if (!w || !w->Claim()) return;
    // Only the timer's thread touches the timer.
    boost::asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    start(std::move(first));
  });
}

void Hub::Handshake(const std::string& agent_id, const std::string& site_id, const std::shared_ptr<Link>& link,
                    Result<Frame> first, std::shared_ptr<Session>* installed) {
  const Context ctx;
  if (!first || !first->Hello) {
    if (IsClosed()) {
      (void)Record(agent_id, "server_shutdown");  // registry failures here are not retried
      CloseAndLeave(link, kCloseGoingAway, "server shutting down");
    } else {
      (void)Record(agent_id, "error");
      CloseAndLeave(link, kCloseProtocolViolation, "first frame must be hello");
    }
    return;
  }
  const protocol::frame::Hello& hello = *first->Hello;
  if (hello.SchemaVersion != protocol::telemetry::kSchemaVersion) {
    (void)Record(agent_id, "unsupported_schema");
    CloseAndLeave(link, kCloseUnsupportedSchema, "unsupported schema");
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

  Session::Hooks hooks{
      .handle = [this](Session& s, Result<Frame> got,
                       std::function<void(Error)> handled) { HandleInbound(s, std::move(got), std::move(handled)); },
      .end = [this](const std::shared_ptr<Session>& s, const Error& read_err) { EndSession(s, read_err); },
      .touch = [this](Session& s) {
        (void)s.TouchDue(base::time::Duration(0));
        TouchLater(s.AgentID());
      },
  };
  auto s = std::make_shared<Session>(link, agent_id, site_id, timing_, *pool_, timers_->io.get_executor(),
                                     std::move(hooks));
  s->lastReportedVersion = hello.ReportedConfigVersion;
  (void)s->TouchDue(base::time::Duration(0));  // touched above
  std::shared_ptr<Session> prev;
  {
    base::MutexLock lock(mu_);
    handshaking_.erase(link.get());
    if (closed_) {
      lock.Unlock();
      (void)Record(agent_id, "server_shutdown");
      s->Finish();
      s->MarkClosed();
      CloseAndLeave(link, kCloseGoingAway, "server shutting down");
      return;
    }
    auto it = conns_.find(agent_id);
    if (it != conns_.end()) prev = it->second;
    conns_[agent_id] = s;
  }
  *installed = s;
  // The newer connection wins; the older one's end records only "superseded".
  if (prev) prev->Shutdown(kCloseSuperseded, "superseded");

  s->StartPings();
  [&] {
    Result<protocol::config::DesiredState> ds = deps_.Config->DesiredStateFor(ctx, agent_id);
    if (!ds) {
      base::log::Printf("agentws: desired state for {}: {}", agent_id, ds.error().text());
    } else if (!s->Enqueue(Frame{.DesiredState = std::make_shared<protocol::config::DesiredState>(std::move(*ds))})) {
      return;
    }
    if (deps_.HostLive) {
      if (auto req = deps_.HostLive->Pending(agent_id)) {
        if (!s->Enqueue(Frame{.SnapshotRequest = std::make_shared<protocol::config::SnapshotRequest>(*req)}))
          return;
      }
    }
    if (deps_.IncidentOps) deps_.IncidentOps->OnAgentConnected(ctx, agent_id);
  }();
  // Reading begins, or (shut down already) the end.
  s->Start();
}

void Hub::EndSession(const std::shared_ptr<Session>& s, const Error& read_err) {
  Session::CloseInfo ci = s->closeInfo();
  std::string kind = ClassifyDisconnect(read_err, ci.Set, ci.Code);
  s->Shutdown(kCloseNormal, "");
  s->WhenClosed([this, s, kind, ci] {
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
    s->Finish();
    s->MarkClosed();
    LeaveServe(&s->link());
  });
}

// One inbound frame (or the read's failure), in arrival order. A failure ends the session with
// the error to classify; every other end shuts the session down itself and reports no error.
// A packet is handled once the writer has stored it; the pool thread is free meanwhile.
void Hub::HandleInbound(Session& s, Result<Frame> got, std::function<void(Error)> handled) {
  const Context ctx;
  if (!got) {
    if (errors::Is(got.error(), ErrMalformedFrame())) {
      s.Shutdown(kCloseProtocolViolation, "bad frame");
      return handled(Error());
    }
    return handled(got.error());
  }
  const Frame& f = *got;
  if (f.Packet) {
    auto start = [this, self = s.shared_from_this(), packet = f.Packet, handled = std::move(handled)]() mutable {
      IngestPacket(self, std::move(packet), std::move(handled));
    };
    {
      base::MutexLock lock(ingestMu_);
      if (ingesting_ >= kIngestWindow) {
        ingestWaiting_.push_back(std::move(start));
        return;
      }
      ++ingesting_;
    }
    return start();
  }
  if (f.HostSnapshot) {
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
  handled(Error());
}

void Hub::IngestPacket(const std::shared_ptr<Session>& s, std::shared_ptr<const protocol::telemetry::Packet> packet,
                       std::function<void(Error)> handled) {
  // A session shut down while its packet waited has nobody to acknowledge: the agent sends the
  // packet again on its next connection.
  if (s->closeInfo().Set) {
    IngestOver();
    return handled(Error());
  }
  // The work after the commit ends a packet's way (the ack): it goes ahead of new frames.
  auto post = [this](std::function<void()> task) {
    if (!pool_->PostFirst(task)) task();  // the pool stops only once every session has ended
  };
  // The place in the window is given up once, whether the ingest answers or throws first.
  auto over = std::make_shared<std::atomic<bool>>(false);
  auto leave = [this, over] {
    if (!over->exchange(true)) IngestOver();
  };
  const Context ctx;
  try {
    deps_.Ingest->IngestAsync(
        ctx, s->AgentID(), s->SiteID(), packet, post,
        [this, s, packet, handled, leave](Result<protocol::frame::Ack> ack) {
          leave();
          const Context ctx;
          if (!ack) {
            base::log::Printf("agentws: ingest from {}: {}", s->AgentID(), ack.error().text());
            s->Shutdown(kCloseInternalError, "ingest failed");
            return handled(Error());
          }
          if (s->lastReportedVersion != packet->ReportedConfigVersion) {
            if (!deps_.Registry->SetReportedConfigVersion(ctx, s->AgentID(), packet->ReportedConfigVersion))
              s->lastReportedVersion = packet->ReportedConfigVersion;
          }
          (void)s->Enqueue(Frame{.Ack = std::make_shared<protocol::frame::Ack>(*ack)});  // false: shut down
          // The agent's last sign of life, at most once per ping interval: a live session is never
          // taken for offline, and a write per packet would double the writer's transactions.
          // Written after the ack, with the other sessions' touches.
          if (s->TouchDue(timing_.PingEvery)) TouchLater(s->AgentID());
          handled(Error());
        });
  } catch (...) {
    // Ends this session only, as an exception of any other frame does.
    std::string what = CurrentExceptionText();
    leave();
    base::log::Printf("agentws: session of {} from {} dropped: {}", s->AgentID(), s->link().Peer(), what);
    s->Shutdown(kCloseInternalError, "internal error");
    handled(Error());
  }
}

void Hub::IngestOver() {
  std::function<void()> next;
  {
    base::MutexLock lock(ingestMu_);
    if (ingestWaiting_.empty()) {
      --ingesting_;
      return;
    }
    next = std::move(ingestWaiting_.front());
    ingestWaiting_.pop_front();
  }
  // On the pool, not here: this may run inside the ingest's own call chain.
  if (!pool_->Post(next)) next();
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
  Serve(ctx, id->AgentID, id->SiteID, server_end);
  return agent_end;
}

void Hub::Disconnect(std::string_view agent_id, CloseCode code, std::string_view reason) {
  std::shared_ptr<Session> s;
  std::vector<std::shared_ptr<Link>> pending;
  {
    base::MutexLock lock(mu_);
    auto it = conns_.find(agent_id);
    if (it != conns_.end()) s = it->second;
    for (auto& [c, entry] : handshaking_)
      if (entry.first == agent_id) pending.push_back(entry.second);
  }
  for (auto& c : pending) c->CloseAsync(code, std::string(reason), nullptr);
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

size_t Hub::IngestWaitingForTest() {
  base::MutexLock lock(ingestMu_);
  return ingestWaiting_.size();
}

void Hub::CloseAll(std::string_view reason) {
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<std::shared_ptr<Link>> pending;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (auto& [id, s] : conns_) sessions.push_back(s);
    for (auto& [c, entry] : handshaking_) pending.push_back(entry.second);
  }
  for (auto& c : pending) c->CloseAsync(kCloseGoingAway, std::string(reason), nullptr);
  // Every shutdown first, so the closes run side by side; then the waits.
  for (auto& s : sessions) s->Shutdown(kCloseGoingAway, reason);
  for (auto& s : sessions) s->WaitClosed();
  base::MutexLock lock(mu_);
  cv_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return serving_ == 0; });
}

}  // namespace quorvin::servercore::agentws
