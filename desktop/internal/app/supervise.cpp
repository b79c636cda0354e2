// Agent configuration and supervision, per-server agent states, and the embedded server's watch
// and restart.
#include <algorithm>

#include "agent/probepolicy/probepolicy.h"
#include "base/log/log.h"
#include "desktop/internal/app/app.h"
#include "protocol/permission/permission.h"
#include "protocol/permission/policy.h"

namespace quorvin::desktop::app {

namespace agentrt = agent::agentrt;
namespace probepolicy = agent::probepolicy;
using base::time::Second;

namespace {

// The retry delay doubles after each failed run, 1, 2, 4, 8, 16, 32 seconds, and then stays at 60.
constexpr Duration kMaxBackoff = Second * 60;
constexpr Duration kServerStop = Second * 7;
constexpr Duration kStartLimit = Second * 30;
constexpr Duration kConsoleURLLimit = Second * 3;

// A single static Error is shared by every accessor below that finds no running server.
const Error& errNoServer() {
  static const Error e = base::errors::New("embedded server is not running");
  return e;
}

// Turns a missing error into an empty string, so that state and notice texts never show error text
// for success.
std::string errText(const Error& e) { return e ? e.text() : ""; }

probepolicy::Selector scope(const char* s) {
  return probepolicy::Selector{.Kind = probepolicy::kKindScope, .Scope = s};
}

}  // namespace

// Returns a copy taken under mu: the caller keeps that server alive even if a restart swaps srv
// meanwhile.
std::shared_ptr<serverAPI> App::server() {
  base::MutexLock l(mu);
  return srv;
}

agentrt::Config App::agentConfig(std::function<void(const agentrt::Event&)> hook) {
  agentrt::Config cfg;
  agentrt::ServerConfig local{.Name = kLocalServer};
  // The built-in server is reached through the accessor on every use, so a restarted server is
  // picked up by the agent's own reconnect.
  local.TokenSource = [this](const Context& ctx) -> Result<std::string> {
    auto s = server();
    if (!s) return errNoServer();
    return s->MintEnrollmentToken(ctx, "desktop built-in agent");
  };
  local.Enroller = [this](const Context& ctx,
                          const protocol::enroll::EnrollRequest& req) -> Result<protocol::enroll::EnrollResponse> {
    auto s = server();
    if (!s) return errNoServer();
    return s->EnrollAgent(ctx, req);
  };
  local.Dialer = [this](const Context& ctx,
                        const std::string& token) -> Result<std::shared_ptr<protocol::wire::Conn>> {
    auto s = server();
    if (!s) return errNoServer();
    return s->DialAgent(ctx, token);
  };
  cfg.Servers.push_back(std::move(local));
  if (extServers) {
    // The list is read when the config is built, so a changed list takes effect only through
    // restartAgent.
    for (const ExternalServer& e : extServers->Servers()) {
      agentrt::ServerConfig sc{.Name = e.Name, .URL = e.URL, .Insecure = e.TLSInsecure};
      // The token is captured by value. An empty token makes every enrolment attempt for that
      // server fail with the re-add message.
      sc.TokenSource = [token = e.EnrollToken](const Context&) -> Result<std::string> {
        if (token.empty())
          return base::errors::New("no unused enrollment token; generate a new one on that server and re-add it");
        return token;
      };
      sc.Policy = protocol::permission::Policy{
          .Granted = protocol::permission::FromStrings(e.Permissions),
          .Source = protocol::permission::kSourceServerConfig,
          .FullAccess = false,
      };
      cfg.Servers.push_back(std::move(sc));
    }
  }
  cfg.DataDir = dirs.Agent;
  cfg.Policy = protocol::permission::FullAccess();
  // Probes may reach LAN and public addresses. Loopback, link-local and metadata addresses are
  // denied.
  cfg.ProbeAccess = probepolicy::Policy{
      .Mode = probepolicy::kModeAllowlist,
      .Allow = {scope(probepolicy::kScopeLAN), scope(probepolicy::kScopePublic)},
      .Deny = {scope(probepolicy::kScopeLoopback), scope(probepolicy::kScopeLinkLocal),
               scope(probepolicy::kScopeMetadata)},
  };
  cfg.OnEvent = std::move(hook);
  return cfg;
}

void App::superviseAgent(const Context& ctx) {
  // Shared between this loop and the event hook, which runs in the agent's threads.
  struct Shared {
    // Stored as a tick count, because the hook resets it from the agent's threads while this loop
    // doubles it.
    std::atomic<int64_t> backoff{Second.count()};
    std::atomic<int> failures{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> localSuperseded{false};
  };
  auto sh = std::make_shared<Shared>();
  for (;;) {
    if (ctx.Done()) return;
    // Each run has its own scope: when the built-in server reports this agent superseded, the
    // hook ends the run, while the supervisor's own scope stays, so the superseded state follows.
    auto run = base::context::WithCancel(ctx);
    // Reset before each run, so a supersession flag from an earlier run cannot end this one.
    sh->localSuperseded = false;
    // Every event updates the per-server states first. Only events from the built-in server change
    // the tray status and the retry bookkeeping.
    auto hook = [this, sh, cancel = run.cancel](const agentrt::Event& ev) {
      onAgentEvent(ev);
      if (ev.Server != kLocalServer) return;
      switch (ev.Kind) {
        case agentrt::EventKind::Connected:
          sh->connected = true;
          // A successful connection resets both the failure count and the delay, so the next
          // failure waits one second again.
          sh->failures = 0;
          sh->backoff = Second.count();
          status->SetAgentTerminal(false);
          status->SetAgentConnected(true);
          break;
        case agentrt::EventKind::Disconnected:
          status->SetAgentConnected(false);
          break;
        case agentrt::EventKind::Stopped:
          if (base::errors::Is(ev.Err, agentrt::ErrAgentSuperseded())) {
            sh->localSuperseded = true;
            cancel();
          }
          break;
        default:
          break;
      }
    };
    // Blocks until the run ends: on error, on cancellation by the hook, or when ctx ends.
    const Error err = runAgent(run.ctx, agentConfig(hook));
    if (ctx.Done()) return;
    // Only the built-in server's supersession stops the agent: another server that superseded
    // this agent stopped only its own worker, and its word is already in that server's state.
    if (sh->localSuperseded || agentrt::ServerStoppedWith(err, kLocalServer, agentrt::ErrAgentSuperseded())) {
      status->SetAgentConnected(false);
      status->SetAgentTerminal(true);
      if (notifier) notifier->SendURL(strings.FatalTitle, strings.AgentSuperseded, "");
      if (auto t = tray()) t->ShowRetryAgent(true);
      return;
    }
    // connected is never set back to false, so the terminal notice comes only if the agent has
    // never connected. Example: three runs end without a Connected event, and the third one marks
    // the agent terminal and sends the notice.
    const int failures = ++sh->failures;
    status->SetAgentConnected(false);
    if (!sh->connected && failures >= 3) {
      status->SetAgentTerminal(true);
      if (notifier)
        notifier->SendURL(strings.FatalTitle, i18n::Format(strings.AgentFailed, {errText(err)}), "");
    }
    // A true result from sleep ends supervision; otherwise the delay doubles, up to the 60-second
    // cap.
    if (sleep(ctx, Duration(sh->backoff.load()))) return;
    sh->backoff = std::min(sh->backoff.load() * 2, kMaxBackoff.count());
  }
}

// Keeps one state word per server. Since changes only when the word changes, so repeated events of
// the same kind keep the original time.
void App::onAgentEvent(const agentrt::Event& ev) {
  auto set = [&](const std::string& word, const std::function<void(AgentServerStatus&)>& change) {
    base::MutexLock l(serverStateMu);
    // operator[] creates the entry on first use with default fields.
    AgentServerStatus& st = agentServers[ev.Server];
    if (st.State != word) {
      st.State = word;
      st.Since = now ? now() : base::time::Now();
    }
    if (change) change(st);
  };
  switch (ev.Kind) {
    case agentrt::EventKind::Enrolled:
    case agentrt::EventKind::Connected:
      set(ev.Kind == agentrt::EventKind::Enrolled ? "connecting" : "connected", [&](AgentServerStatus& st) {
        st.AgentID = ev.AgentID;
        st.LastError.clear();
      });
      // The token was spent: a later enrolment needs a new one from the user.
      if (ev.Server != kLocalServer && extServers) extServers->ClearToken(ev.Server);
      break;
    case agentrt::EventKind::Disconnected:
      set("connecting", nullptr);
      break;
    case agentrt::EventKind::EnrollFailed:
      set(base::errors::Is(ev.Err, agentrt::ErrEnrollmentRejected()) ? "enroll_failed" : "connecting",
          [&](AgentServerStatus& st) { st.LastError = errText(ev.Err); });
      break;
    // Supersession takes precedence over a failed enrolment; any other stop, with or without an
    // error, is "stopped".
    case agentrt::EventKind::Stopped: {
      std::string word = "stopped";
      if (base::errors::Is(ev.Err, agentrt::ErrAgentSuperseded())) word = "superseded";
      else if (base::errors::Is(ev.Err, agentrt::ErrEnrollmentFailed())) word = "enroll_failed";
      set(word, [&](AgentServerStatus& st) { st.LastError = errText(ev.Err); });
      break;
    }
  }
}

// A server with no recorded event yet reports "connecting".
AgentServerStatus App::agentServerStatus(const std::string& name) {
  base::MutexLock l(serverStateMu);
  auto it = agentServers.find(name);
  if (it == agentServers.end()) return AgentServerStatus{.State = "connecting"};
  return it->second;
}

void App::forgetAgentServerStates() {
  base::MutexLock l(serverStateMu);
  agentServers.clear();
}

// The config is built without a hook, only so pruneCredentials can see the current server set.
void App::pruneAgentCredentials() {
  if (!extServers || dirs.Agent.empty() || !pruneCredentials) return;
  // Only a list that was read says which servers are gone.
  if (!extServers->Read()) return;
  Result<int> n = pruneCredentials(agentConfig(nullptr));
  if (!n) base::log::Printf("prune credentials of removed servers: {}", n.error().text());
  else if (*n > 0) base::log::Printf("forgot the credentials of {} removed server(s)", *n);
}

void App::startAgent() {
  Context ctx;
  {
    base::MutexLock l(mu);
    // Refuses to start while a restart is in progress, so the restart's own call at the end is the
    // one that launches the agent.
    if (stopping || agentSupervising || agentRestarting || !agentScope) return;
    agentSupervising = true;
    ctx = agentScope->ctx;
  }
  {
    // The count is raised before the task starts, so a restartAgent waiting on it cannot miss a
    // supervisor that has not run yet.
    std::lock_guard l(wgMu_);
    agentWG_++;
  }
  pruneAgentCredentials();
  go([this, ctx] {
    superviseAgent(ctx);
    {
      base::MutexLock l(mu);
      agentSupervising = false;
    }
    agentDone();
  });
}

void App::agentDone() {
  std::lock_guard l(wgMu_);
  agentWG_--;
  wgCv_.notify_all();
}

void App::retryAgent() {
  if (auto t = tray()) t->ShowRetryAgent(false);
  status->SetAgentTerminal(false);
  startAgent();
}

// The order matters: cancel the current scope, wait until every supervisor has returned, clear the
// states, make a fresh scope from root, and only then clear agentRestarting. startAgent would
// otherwise return without starting anything.
void App::restartAgent() {
  base::context::CancelFunc cancel;
  {
    base::MutexLock l(mu);
    if (stopping || agentRestarting) return;
    agentRestarting = true;
    if (agentScope) cancel = agentScope->cancel;
  }
  base::log::Print("restarting the agent to pick up the new server list");
  if (cancel) cancel();
  {
    std::unique_lock l(wgMu_);
    wgCv_.wait(l, [this] { return agentWG_ == 0; });
  }
  forgetAgentServerStates();
  {
    base::MutexLock l(mu);
    if (stopping || !root) {
      agentRestarting = false;
      return;
    }
    agentScope.emplace(base::context::WithCancel(root->ctx));
  }
  status->SetAgentTerminal(false);
  {
    base::MutexLock l(mu);
    agentRestarting = false;
  }
  startAgent();
}

void App::watchServer(std::shared_ptr<serverAPI> s) {
  // Blocks until this server stops, which is why callers run it in a task of its own.
  const Error err = s->WaitStopped();
  if (!err) return;  // shut down on request
  base::log::Printf("server stopped unexpectedly: {}", err.text());
  failServer();
}

void App::failServer() {
  status->SetServerFailed(true);
  // The process will exit with status 1 even though shutdown continues normally.
  exitCode = 1;
  // The box is shown from a task of its own, never from the tray thread; shutdown goes on.
  go([this] { showError(strings.FatalTitle, strings.ServerStoppedBody); });
  shutdown();
  if (auto t = tray()) t->Quit();
}

void App::onListenAddrChanged(const std::string& addr) {
  base::log::Printf("listen address changed to {}; restarting embedded server", addr);
  go([this] { restartServer(); });
}

// Only one restart runs at a time. Setting the swapping flag makes handleTarget queue every link
// until the new server is in place.
void App::restartServer() {
  std::shared_ptr<serverAPI> old;
  {
    base::MutexLock l(mu);
    if (stopping || restarting) return;
    restarting = true;
    old = srv;
  }
  (void)openGate([](bool&, bool& swapping) { swapping = true; });
  // Its destructor runs on every return path below: it clears restarting, reopens the gate and
  // opens the queued targets, unless shutdown began meanwhile.
  struct Reopen {
    App* a;
    ~Reopen() {
      bool stopping_now;
      {
        base::MutexLock l(a->mu);
        a->restarting = false;
        stopping_now = a->stopping;
      }
      std::vector<Target> targets = a->openGate([](bool&, bool& swapping) { swapping = false; });
      if (stopping_now) return;  // shutdown began during the restart: the waiting links are dropped
      for (const Target& t : targets) a->openTarget(t);
    }
  } reopen{this};

  if (old) {
    // The old server gets at most 7 seconds to stop. A failure is only logged, and the restart
    // goes on.
    auto limit = base::context::WithTimeout(Context::Background(), kServerStop);
    if (Error e = old->Shutdown(limit.ctx)) base::log::Printf("server shutdown for restart: {}", e.text());
  }
  auto fail = [this](const Error& e) {
    base::log::Printf("server restart failed: {}", e.text());
    failServer();
  };
  Result<ServerConfig> cfg = serverConfig();
  if (!cfg) return fail(cfg.error());
  Result<std::shared_ptr<serverAPI>> started = [&] {
    auto limit = base::context::WithTimeout(Context::Background(), kStartLimit);
    return startServer(limit.ctx, *cfg);
  }();
  if (!started) return fail(started.error());
  std::shared_ptr<serverAPI> s = *started;
  // Shutdown may have begun while the server was starting. In that case the new server is stopped
  // at once and never stored in srv.
  bool stopping_now;
  {
    base::MutexLock l(mu);
    stopping_now = stopping;
    if (!stopping_now) srv = s;
  }
  if (stopping_now) {
    auto limit = base::context::WithTimeout(Context::Background(), kServerStop);
    if (Error e = s->Shutdown(limit.ctx)) base::log::Printf("server shutdown: {}", e.text());
    return;
  }
  go([this, s] { watchServer(s); });
  const std::string base_url = s->BaseURL();
  base::log::Printf("embedded server restarted at {}", base_url);
  if (!notifier) return;
  // After a fallback the notice names the address actually bound. Otherwise it prefers the console
  // URL, waiting at most 3 seconds for it, and falls back to the base URL if that lookup fails.
  if (!s->ListenFallbackFrom().empty()) {
    notifier->SendURL(strings.ListenChangedTitle, i18n::Format(strings.ListenFallbackBody, {base_url}), "");
    return;
  }
  auto limit = base::context::WithTimeout(Context::Background(), kConsoleURLLimit);
  Result<std::string> console = s->ConsoleBaseURL(limit.ctx);
  notifier->SendURL(strings.ListenChangedTitle,
                    i18n::Format(strings.ListenChangedBody, {console ? *console : base_url}), "");
}

}  // namespace quorvin::desktop::app
