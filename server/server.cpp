// Start, the Server's operations and Shutdown. The service graph is built in service_graph.cpp.
#include "server/server.h"

#include <condition_variable>
#include <utility>

#include "base/alloc/alloc.h"
#include "base/log/log.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "server-core/settings/keys.h"
#include "server-core/site/site.h"
#include "server/server_internal.h"

namespace quorvin::server {

namespace errors = base::errors;
namespace http = servercore::httpserver;
namespace settings = servercore::settings;

// One static Error, so that callers can match Start's listen failure with errors::Is; Start's
// message carries it as the cause.
const Error& ErrListenFailed() {
  static const Error e = errors::New("server: listen failed");
  return e;
}

namespace {

constexpr base::time::Duration kEnrollmentTokenLifetime = base::time::Hour * 24;
// The update job runs once at start and then at this period.
constexpr base::time::Duration kUpdateCheckPeriod = base::time::Hour * 24;
constexpr base::time::Duration kGiveBackPeriod = base::time::Second * 10;

// Turns the listener's "host:port" text into an address and a port. A port above 65535 is an error
// instead of wrapping into uint16_t: "70000" fails rather than becoming 4464.
Result<base::net::AddrPort> parseAddrPort(const std::string& s) {
  Result<base::net::HostPort> hp = base::net::SplitHostPort(s);
  if (!hp) return hp.error();
  Result<base::net::Addr> a = base::net::ParseAddr(hp->host);
  if (!a) return a.error();
  Result<uint64_t> port = base::text::ParseUint(hp->port);
  if (!port || *port > 65535) return errors::New("bad port in " + s);
  return base::net::AddrPort{*a, static_cast<uint16_t>(*port)};
}

// What http.Redirect writes for a GET or HEAD.
void redirect(http::ResponseWriter& w, const http::Request& r, const std::string& location) {
  w.Header().Set("Location", location);
  // Only GET and HEAD get the small HTML body; every other method gets a bare 302 carrying
  // Location.
  if (r.Method == "GET" || r.Method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    (void)w.Write("<a href=\"" + location + "\">Found</a>.\n\n");  // buffered; fails only for a client gone
    return;
  }
  w.WriteHeader(302);
}

}  // namespace

// errCh_ copies the shared pointer from impl_ at construction, so Start must have created errCh
// first. Err() then never touches impl_.
Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), errCh_(impl_->errCh) {}

Server::~Server() {
  if (impl_) (void)Shutdown(Context());  // a server dropped without Shutdown still stops cleanly
}

// Start ------------------------------------------------------------------------------------------

Result<std::unique_ptr<Server>> Start(const Context& ctx, const Config& given) {
  // validate sees the caller's values before completeConfig fills in defaults. Both work on a
  // copy, so the given Config is not changed.
  Config cfg = given;
  if (Error e = validate(cfg)) return e;
  completeConfig(cfg);

  auto impl = std::make_unique<Server::Impl>();
  impl->cfg = cfg;
  Result<std::unique_ptr<servercore::store::DB>> db = servercore::store::Open(cfg.DBPath);
  if (!db) return errors::Wrap(db.error(), "open db");
  impl->db = std::move(*db);
  // From here on, a failed start destroys impl, which stops whatever was started and then
  // closes the store.
  if (Error e = impl->buildServices(ctx)) return e;

  Server::Impl& s = *impl;
  // The resolution's source decides whether a failed bind may fall back below.
  s.resolution = resolveListenAddr(ctx, *s.settings, ListenConfig{cfg.Addr, cfg.AddrFromFlag, s.tls()});
  // Capacity 1 holds the single serving failure that the channel promises.
  s.errCh = std::make_shared<base::context::Channel<ServeFailure>>(1);
  s.container = detectContainer();

  // buildHandler creates the login store before the router, so the router's dependencies and
  // MintLoginURL see it.
  Result<http::Handler> handler = s.buildHandler();
  if (!handler) return errors::Wrap(handler.error(), "build router");

  // Descriptors, not a low default limit, decide how many clients the listener holds.
  http::RaiseOpenFileLimit();
  http::Options opts;
  opts.Addr = s.resolution.addr;
  opts.BodyLimit = servercore::api::RequestBodyLimit;
  // The closure captures only the identity pointer; a missing identity service counts as not
  // logged in.
  opts.LoggedIn = [ids = s.identity.get()](const http::Request& r) { return ids && servercore::api::RequestLoggedIn(*ids, r); };
  opts.CertFile = cfg.TLSCert;
  opts.KeyFile = cfg.TLSKey;
  Result<std::unique_ptr<http::Server>> srv = http::Server::Start(opts, *handler);
  // Only a stored (database) address falls back to the configured one; a configured or flag
  // address that fails is reported at once. The new resolution keeps the stored address in
  // fallbackFrom.
  if (!srv && s.resolution.source == kSourceDB) {
    base::log::Printf("configured listen_addr {} failed ({}); falling back to {}", s.resolution.addr,
                      srv.error().text(), cfg.Addr);
    s.resolution = listenResolution{cfg.Addr, configuredSource({cfg.Addr, cfg.AddrFromFlag}), s.resolution.addr};
    opts.Addr = cfg.Addr;
    srv = http::Server::Start(opts, *handler);
  }
  // The error text names the address last tried and carries ErrListenFailed as its cause.
  if (!srv) {
    return errors::Make(ErrListenFailed().text() + ": listen " + opts.Addr + ": " + srv.error().text(),
                        {ErrListenFailed()});
  }
  s.http = std::move(*srv);
  // The address is parsed from the listener itself, not from opts.Addr. It is stored under
  // listenerMu because listenStatus reads it under that lock.
  Result<base::net::AddrPort> bound = parseAddrPort(s.http->Addr());
  if (!bound) return errors::Wrap(bound.error(), "listener address");
  {
    base::MutexLock l(s.listenerMu);
    s.listener = *bound;
  }
  s.baseURL = baseOrigin(s.tls() ? "https" : "http", *bound);

  if (cfg.Desktop) {
    Result<std::string> stored = s.settings->Get(ctx, settings::kConsoleBaseURL);
    std::string current = stored ? *stored : std::string();
    // In desktop mode, only an unset or loopback console URL is replaced by the new origin, and an
    // equal value is not written again. A URL pointing elsewhere is kept, and a failed read counts
    // as unset.
    if ((current.empty() || isLoopbackOrigin(current)) && current != s.baseURL)
      if (Error e = s.settings->Set(ctx, settings::kConsoleBaseURL, s.baseURL))
        return errors::Wrap(e, "persist console_base_url");
  }

  base::log::Printf("quorvin-server {} listening on {} (dev={}, db={}, max_agents={}, desktop={}, webui={}@{})",
                    kBuildVersion, s.http->Addr(), cfg.Dev, cfg.DBPath, cfg.MaxAgents, cfg.Desktop.has_value(),
                    kConsoleVersion, cfg.WebUIFS ? std::string("packaged") : cfg.WebUIDir);
  s.webui->Start();
  // The update job exists only when an update service was built.
  if (s.update) {
    servercore::updatecheck::Service* u = s.update.get();
    s.workers.nowThenEvery(kUpdateCheckPeriod, [u](const Context& c) { u->RunOnce(c); });
  }
  // What a burst of uploads or agents freed goes back to the system soon after it is over.
  s.workers.every(kGiveBackPeriod, [give = std::make_shared<base::alloc::GiveBack>()](const Context&) {
    // Logs only when at least 1 MiB went back. 3,145,728 bytes logs 3 MiB, while 500 KiB logs
    // nothing.
    if (size_t back = give->Run(); back >= (size_t(1) << 20))
      base::log::Printf("memory: gave back {} MiB of freed memory to the system", back >> 20);
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// TLS needs both files; a certificate without a key, or a key without a certificate, serves plain
// HTTP.
bool Server::Impl::tls() const { return !cfg.TLSCert.empty() && !cfg.TLSKey.empty(); }

// The desktop login path is taken in the router's console slot rather than in front of the
// router, so that the router's checks (the Host of a loopback listener) apply to it too.
Result<http::Handler> Server::Impl::buildHandler() {
  // The store exists only in desktop mode, using the configured ttl. Without it, MintLoginURL
  // returns an error.
  if (cfg.Desktop) login = std::make_unique<loginTokens>(cfg.Desktop->LoginTokenTTL);
  return servercore::api::Router(apiDeps());
}

void Server::Impl::handleDesktopLogin(http::ResponseWriter& w, http::Request& r) {
  // no-store keeps the response to the one-time URL out of caches, and no-referrer keeps the
  // token-bearing URL out of the landing page's Referer.
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Referrer-Policy", "no-referrer");
  // The opener captures r by reference and runs only inside desktopLogin below, while r is alive.
  // It opens a session for adminID.
  SessionOpener open = [&]() -> Result<OpenedSession> {
    Result<servercore::identity::SessionResult> s = identity->CreateSession(r.Ctx, adminID);
    if (!s) return s.error();
    return OpenedSession{s->Token, s->ExpiresAt};
  };
  // RemoteAddr is the peer whose loopback status decides the login. secureCookie decides whether
  // the cookie gets Secure.
  DesktopLoginAnswer a = desktopLogin(r.RemoteAddr, r.QueryValue("token"), *login, open, cfg.SecureCookie);
  if (a.setCookie) w.Header().Add("Set-Cookie", *a.setCookie);
  redirect(w, r, a.location);
}

servercore::api::ListenStatus Server::Impl::listenStatus() const {
  servercore::api::ListenStatus st;
  {
    base::MutexLock l(listenerMu);
    // listener is read under listenerMu because Start writes it under that lock.
    st.EffectiveAddr = effectiveAddr(resolution.addr, listener);
  }
  st.Source = resolution.source;
  st.Desktop = cfg.Desktop.has_value();
  st.FallbackFrom = resolution.fallbackFrom;
  st.OverridesFlag = resolution.source == kSourceDB && cfg.AddrFromFlag;
  st.Container = container.inContainer;
  st.NetworkMode = container.networkMode;
  return st;
}

// Operations -------------------------------------------------------------------------------------

std::string Server::BaseURL() const { return impl_->baseURL; }

Result<servercore::updatecheck::Status> Server::CheckUpdatesNow(const Context& ctx) {
  return servercore::updatecheck::CheckNow(impl_->update.get(), ctx);
}

std::string Server::ConsoleBaseURL(const Context& ctx) {
  std::string v = impl_->settings->ConsoleBaseURL(ctx);
  // An empty stored value falls back to the listener's origin.
  return v.empty() ? impl_->baseURL : v;
}

Result<std::shared_ptr<protocol::wire::Conn>> Server::DialAgent(const Context& ctx, const std::string& token) {
  return impl_->dialAgent(ctx, token);
}

Result<protocol::enroll::EnrollResponse> Server::EnrollAgent(const Context& ctx,
                                                             const protocol::enroll::EnrollRequest& req) {
  Result<protocol::enroll::EnrollResponse> resp = impl_->registry->Enroll(ctx, req);
  if (!resp) return resp.error();
  impl_->audit->Log(ctx, resp->AgentID, "agent.enroll", resp->SiteID, req.Hostname);
  return resp;
}

std::string Server::ListenFallbackFrom() const { return impl_->resolution.fallbackFrom; }

Result<std::string> Server::MintEnrollmentToken(const Context& ctx, std::string_view note) {
  return impl_->registry->CreateEnrollmentToken(ctx, servercore::site::kDefaultID, note, kEnrollmentTokenLifetime);
}

Result<std::string> Server::MintLoginURL(const LoginTarget& target) {
  if (!impl_->login) return errors::New("server: one-time login needs desktop mode");
  Result<std::string> token = impl_->login->mint(redirectPath(target));
  if (!token) return token.error();
  // The URL is built on the listener's origin, not on ConsoleBaseURL, followed by the login path
  // and the raw token.
  return impl_->baseURL + kDesktopLoginPath + "?token=" + *token;
}

Result<int64_t> Server::OpenIncidentCount(const Context& ctx) { return impl_->openIncidentCount(ctx); }

Error Server::SetUpdateNoticesDisabled(const Context& ctx, bool disabled) {
  // Stored as "1" or "0".
  return impl_->settings->Set(ctx, settings::kUpdateNoticeDisabled, disabled ? "1" : "0");
}

bool Server::UpdateNoticesDisabled(const Context& ctx) {
  return impl_->settings->Bool(ctx, settings::kUpdateNoticeDisabled);
}

servercore::api::ListenStatus Server::ListenStatus() const { return impl_->listenStatus(); }

// Shutdown ---------------------------------------------------------------------------------------

Error Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  {
    base::MutexLock l(s.shutdownMu);
    // Any state other than running means another call is stopping or has stopped. These callers
    // wait until it is done and return no error.
    if (s.shutdownState != Impl::ShutdownState::kRunning) {
      // Another call did or does the work: wait for it to finish.
      s.shutdownCv.wait(l, [&]() REQUIRES(s.shutdownMu) { return s.shutdownState == Impl::ShutdownState::kDone; });
      return Error();
    }
    // Setting stopping under the lock lets exactly one caller run shutdown. The work runs without
    // the lock, so waiters block on the condition variable instead.
    s.shutdownState = Impl::ShutdownState::kStopping;
  }
  Error result = s.shutdown(ctx);
  base::MutexLock l(s.shutdownMu);
  s.shutdownState = Impl::ShutdownState::kDone;
  s.shutdownCv.notify_all();
  return result;
}

Error Server::Impl::shutdown(const Context& ctx) {
  // Order: the console files, hub and broker close first. The HTTP server then stops so request
  // handlers end, errCh closes, the jobs, tasks and incident hook stop, and only after all of that
  // does the store close.
  if (webui) webui->Close(ctx);
  closeHub();
  broker.Close();
  Error result;
  if (http) {
    http->Stop(ctx);
    // A context that ran out during Stop is reported as the shutdown error.
    if (Error e = ctx.Err()) result = errors::Wrap(e, "server: http shutdown");
  }
  if (errCh) errCh->Close();
  // The store outlives every user: the jobs, the request handlers (ended above), the delayed
  // listen-address hook and the desktop's incident hook.
  bool ended = workers.stop(ctx);
  // Every stop runs even after an earlier one failed, because the call comes before the &&.
  ended = tasks.stop(ctx) && ended;
  if (incidentHook) ended = incidentHook->stop(ctx) && ended;
  // If anything did not end, the store stays open. An earlier HTTP error takes precedence over
  // this message.
  if (!ended) {
    if (!result) result = errors::New("server: workers did not stop within the shutdown deadline; DB left open to avoid use-after-close");
    return result;
  }
  // A close error is reported only when nothing failed before it.
  if (Error e = db->Close(); e && !result) result = e;
  return result;
}

Server::Impl::~Impl() {
  // A start that failed half-way: stop what runs before the store closes with its owner.
  if (http) http->Stop(Context());
  closeHub();
  (void)workers.stop(Context());
  (void)tasks.stop(Context());
  if (incidentHook) (void)incidentHook->stop(Context());
}

}  // namespace quorvin::server
