// The binding of the embedded server, the external-server list it serves to the console, the
// console files and the update notices.
#include <mutex>

#include "base/log/log.h"
#include "desktop/internal/app/app_internal.h"
#include "desktop/internal/extservers/extservers.h"
#include "desktop/internal/update/update.h"
#include "desktop/internal/webassets/webassets.h"
#include "server/server.h"

namespace quorvin::desktop::app {

namespace {

namespace updatecheck = servercore::updatecheck;

// The running server as the application and the update notices see it.
class ServerView : public serverAPI, public update::Server {
 public:
  // Sole owner of the server: it is destroyed when the last shared_ptr to this view is released.
  explicit ServerView(std::unique_ptr<server::Server> s) : s_(std::move(s)) {}

  std::string BaseURL() override { return s_->BaseURL(); }
  Result<std::string> ConsoleBaseURL(const Context& ctx) override { return s_->ConsoleBaseURL(ctx); }
  Result<std::shared_ptr<protocol::wire::Conn>> DialAgent(const Context& ctx, const std::string& token) override {
    return s_->DialAgent(ctx, token);
  }
  Result<protocol::enroll::EnrollResponse> EnrollAgent(const Context& ctx,
                                                       const protocol::enroll::EnrollRequest& req) override {
    return s_->EnrollAgent(ctx, req);
  }
  // Blocks on the server's error channel with a background context, so nothing cancels the wait. A
  // closed channel means a requested stop and yields an empty Error; a received failure yields its
  // Err.
  Error WaitStopped() override {
    auto ch = s_->Err();
    Result<server::ServeFailure> got = ch->Receive(Context::Background());
    if (!got) return Error();  // closed: stopped on request
    return got->Err;
  }
  std::string ListenFallbackFrom() override { return s_->ListenFallbackFrom(); }
  Result<std::string> MintEnrollmentToken(const Context& ctx, const std::string& note) override {
    return s_->MintEnrollmentToken(ctx, note);
  }
  Result<std::string> MintLoginURL(const LoginTarget& t) override {
    // The kind is cast by numeric value, so the application's and the server's target-kind enums
    // must keep the same values.
    return s_->MintLoginURL(server::LoginTarget{static_cast<server::LoginTargetKind>(t.Kind), t.ID});
  }
  Result<int64_t> OpenIncidentCount(const Context& ctx) override { return s_->OpenIncidentCount(ctx); }
  Error Shutdown(const Context& ctx) override { return s_->Shutdown(ctx); }

  // Copies the four status fields across, and passes errors through unchanged.
  Result<update::Status> CheckUpdatesNow(const Context& ctx) override {
    Result<updatecheck::Status> s = s_->CheckUpdatesNow(ctx);
    if (!s) return s.error();
    return update::Status{s->InstallType, s->LatestVersion, s->UpdateAvailable, s->DownloadURL};
  }
  Result<bool> UpdateNoticesDisabled(const Context& ctx) override { return s_->UpdateNoticesDisabled(ctx); }
  Error SetUpdateNoticesDisabled(const Context& ctx, bool disabled) override {
    return s_->SetUpdateNoticesDisabled(ctx, disabled);
  }

 private:
  std::unique_ptr<server::Server> s_;
};

class ExtView : public externalServers {
 public:
  explicit ExtView(std::shared_ptr<extservers::Manager> m) : m_(std::move(m)) {}
  std::vector<ExternalServer> Servers() override {
    std::vector<ExternalServer> out;
    // An entry without its own permissions is given extservers::DefaultGrant().
    for (const extservers::Entry& e : m_->Entries())
      out.push_back(ExternalServer{e.Name, e.URL, e.EnrollToken, e.TLSInsecure,
                                   e.Permissions.value_or(extservers::DefaultGrant())});
    return out;
  }
  void ClearToken(const std::string& name) override { m_->ClearToken(name); }
  // Reports whether the server list was actually read; pruneAgentCredentials relies on this before
  // it forgets credentials.
  bool Read() override { return m_->ListRead(); }

 private:
  std::shared_ptr<extservers::Manager> m_;
};

// What the binding keeps alive for the App's whole life.
struct Bound {
  // Replaced on each openExtServers call; ExtView and the server's LocalAgent pointer read the
  // manager from here.
  std::shared_ptr<extservers::Manager> ext;
  // Guards the lazy creation of notices below, so concurrent first callers build exactly one
  // instance.
  std::once_flag noticesOnce;
  std::unique_ptr<update::Notices> notices;
};

}  // namespace

void bindServer(App& a, Platform& p) {
  auto b = std::make_shared<Bound>();
  // Storing Bound on the Platform, together with the lambdas that capture b, keeps the manager and
  // notices alive as long as those holders exist.
  p.server = b;
  App* app = &a;
  servercore::notification::toast::Toaster* toaster = p.toaster.get();

  a.openExtServers = [b](const std::string& root, std::function<AgentServerStatus(const std::string&)> status,
                         std::function<void()> changed) -> Result<std::shared_ptr<externalServers>> {
    // The status callback turns the application's agent state into the server's API form. Since
    // stays empty when the time is zero, rather than carrying a zero time.
    b->ext = extservers::Manager::Open(
        root,
        [status = std::move(status)](const std::string& name) {
          AgentServerStatus s = status(name);
          servercore::api::LocalAgentServerStatus out{s.State, s.AgentID, s.LastError, std::nullopt};
          if (!s.Since.IsZero()) out.Since = s.Since;
          return out;
        },
        std::move(changed));
    return std::shared_ptr<externalServers>(std::make_shared<ExtView>(b->ext));
  };

  // The notices need the data root, known only once Run prepared it: made on first use.
  auto notices = [b, app]() -> update::Notices& {
    std::call_once(b->noticesOnce, [&] {
      b->notices = std::make_unique<update::Notices>(update::Deps{
          .Root = app->dirs.Root,
          .Strings = &app->strings,
          .CurrentServer =
              [app]() -> update::Server* {
            // The App keeps the server alive until its shutdown; the notices run before it.
            return dynamic_cast<ServerView*>(app->server().get());
          },
          .Notifier = app->notifier.get(),
          .ShowError = [app](std::string_view t, std::string_view body) {
            app->showError(std::string(t), std::string(body));
          },
          .ShowInfo = [app](std::string_view t, std::string_view body) {
            app->showInfo(std::string(t), std::string(body));
          },
          .Confirm = [app](std::string_view t, std::string_view body) {
            return app->confirm(std::string(t), std::string(body));
          },
          .OpenBrowser = [app](std::string_view url) { return app->openBrowser(std::string(url)); },
          .SetUpdateNotifyChecked = [app](bool v) {
            if (auto t = app->tray()) t->SetUpdateNotifyChecked(v);
          },
          .CheckingNoticeAfter = app->manualCheckAck,
      });
    });
    return *b->notices;
  };
  // Each of these four entry points builds the notices on its first use.
  a.syncUpdateNotify = [notices](const Context& ctx) { notices().SyncUpdateNotify(ctx); };
  a.toggleUpdateNotify = [notices] { notices().ToggleUpdateNotify(); };
  a.checkForUpdates = [notices] { notices().CheckForUpdates(); };
  a.showAbout = [notices] { notices().ShowAbout(); };

  a.isListenFailure = [](const Error& e) { return base::errors::Is(e, server::ErrListenFailed()); };
  // app is captured but not used. The server is started with the embedded console files, and its
  // desktop hooks route update offers into the same lazily built notices.
  a.startServer = [b, app, toaster, notices](const Context& ctx,
                                             const ServerConfig& c) -> Result<std::shared_ptr<serverAPI>> {
    server::Config cfg{
        .Addr = c.Addr,
        .AddrFromFlag = c.AddrFromFlag,
        .TLSCert = c.TLSCert,
        .TLSKey = c.TLSKey,
        .DBPath = c.DBPath,
        .WebUIDir = c.WebUIDir,
        .WebUIFS = webassets::FS(),
        .AdminUser = c.AdminUser,
        .AdminPass = c.AdminPass,
        .Dev = c.Dev,
        .SecureCookie = c.SecureCookie,
        .MaxAgents = c.MaxAgents,
    };
    cfg.Desktop = server::DesktopConfig{
        .LoginTokenTTL = c.LoginTokenTTL,
        .OnListenAddrChanged = c.OnListenAddrChanged,
        .OnIncidentsChanged = c.OnIncidentsChanged,
        .NativeDeepLinks = c.NativeDeepLinks,
        .AppVersion = c.AppVersion,
        .StoreInstall = c.StoreInstall,
        .CheckStoreUpdate = [](const Context& cx) -> Result<updatecheck::CheckResult> {
          Result<update::CheckResult> r = update::CheckStore(cx);
          if (!r) return r.error();
          return updatecheck::CheckResult{r->LatestVersion, r->Available};
        },
        .OnUpdate = [notices](const updatecheck::Status& s) {
          notices().OnUpdateAvailable(update::Status{s.InstallType, s.LatestVersion, s.UpdateAvailable, s.DownloadURL});
        },
        .LocalAgent = b->ext.get(),
        .Toaster = toaster,
    };
    (void)app;
    Result<std::unique_ptr<server::Server>> s = server::Start(ctx, cfg);
    if (!s) return s.error();
    return std::shared_ptr<serverAPI>(std::make_shared<ServerView>(std::move(*s)));
  };
}

}  // namespace quorvin::desktop::app
