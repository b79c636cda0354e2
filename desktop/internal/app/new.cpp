// New: the App with the real platform actions of this system.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/agentrt/agentrt.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "desktop/internal/app/app_internal.h"
#include "desktop/internal/appdata/appdata.h"
#include "desktop/internal/autostart/autostart.h"
#include "desktop/internal/browser/browser.h"
#include "desktop/internal/deeplink/deeplink.h"
#include "desktop/internal/dialog/dialog.h"
#include "desktop/internal/i18n/i18n.h"
#include "desktop/internal/notify/notify.h"
#include "desktop/internal/singleinstance/singleinstance.h"
#include "desktop/internal/tray/tray.h"
#include "desktop/internal/urlscheme/urlscheme.h"

namespace quorvin::desktop::app {

namespace {

constexpr char kRedirectPage[] = "open-console.html";

// The tray as the application's view of it.
class TrayView : public trayUI {
 public:
  TrayView(TrayHandlers h, const i18n::Strings& s)
      : tray_(tray::Handlers{.OnReady = std::move(h.OnReady),
                             .OnOpenConsole = std::move(h.OnOpenConsole),
                             .OnOpenTarget = std::move(h.OnOpenTarget),
                             .OnRetryAgent = std::move(h.OnRetryAgent),
                             .OnToggleAutostart = std::move(h.OnToggleAutostart),
                             .OnToggleUpdateNotify = std::move(h.OnToggleUpdateNotify),
                             .OnCheckUpdate = std::move(h.OnCheckUpdate),
                             .OnAbout = std::move(h.OnAbout),
                             .OnExit = std::move(h.OnExit),
                             .OnIconLost = std::move(h.OnIconLost)},
              tray::MenuTexts{s.MenuOpenConsole, s.MenuRetryAgent, s.MenuAutostart, s.MenuCheckUpdate,
                              s.MenuUpdateNotify, s.MenuAbout, s.MenuExit}) {}
  void Post(std::function<void()> f) override { tray_.Post(std::move(f)); }
  void Quit() override { tray_.Quit(); }
  void RemoveIcon() override { tray_.RemoveIcon(); }
  Error Run() override { return tray_.Run(); }
  void SetAutostartChecked(bool v) override { tray_.SetAutostartChecked(v); }
  void SetState(status::State s, std::string tip) override { tray_.SetState(s, std::move(tip)); }
  void SetUpdateNotifyChecked(bool v) override { tray_.SetUpdateNotifyChecked(v); }
  void ShowRetryAgent(bool v) override { tray_.ShowRetryAgent(v); }

 private:
  tray::Tray tray_;
};

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void printLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// SIGINT and SIGTERM act as the tray's exit entry. They are blocked in every thread (the mask is
// inherited by the threads started later) and taken by one thread that waits for them.
void exitOnSignals(App* a) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  // Detached: it waits for the process's whole life and must never hold up its end.
  std::thread([a, set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    base::log::Printf("signal {}: exiting", sig);
    a->exit();
  }).detach();
}

}  // namespace

Result<std::string> redirectPage(const std::string& url) {
  Result<std::string> dir = singleinstance::RuntimeDir();
  if (!dir) return dir.error();
  const std::string u = htmlEscape(url);
  const std::string page = "<!doctype html><html><head><meta charset=\"utf-8\">"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + u + "\"><title>Quorvin</title>"
                           "</head><body><a href=\"" + u + "\">Open Quorvin</a></body></html>\n";
  if (Error e = appdata::WriteFile(*dir, kRedirectPage, page, 0600)) return e;
  return "file://" + *dir + "/" + kRedirectPage;
}

std::unique_ptr<App> New(const std::vector<std::string>& args) {
  auto a = std::make_unique<App>();
  App* app = a.get();
  auto plat = std::make_shared<Platform>();
  a->platform = plat;

  const deeplink::FromArgsResult link = deeplink::FromArgs(args);
  a->launchTarget = link.OK ? link.Target : Target{};
  a->silentLaunch = autostart::Silent(args) && !link.OK;

  plat->toaster = std::make_unique<servercore::notification::toast::Toaster>();
  // A click on a notice: quorvin links go through the deep-link gate, anything else (a console
  // link, a download page) to the browser. The toaster's thread must not wait for either.
  plat->toaster->SetOpenLink([app](const std::string& url) {
    app->go([app, url] {
      if (base::text::ToLower(url.substr(0, 8)) == "quorvin:") {
        app->openFromDeepLink(url);
        return;
      }
      if (Error e = app->openBrowser(url)) base::log::Printf("open notice link: {}", e.text());
    });
  });
  a->notifier = std::make_shared<notify::OS>(*plat->toaster);

  a->loadStrings = [](const std::string& logs) { return i18n::Load(logs); };
  a->acquireInstance = []() -> Result<InstanceLock> {
    Result<singleinstance::Lock> l = singleinstance::Acquire();
    if (!l) return l.error();
    return InstanceLock{l->Release, l->Existing};
  };
  a->startReceiver = [](std::function<void(const std::string&)> on_link,
                        std::function<void()> on_activate) -> Result<std::function<void()>> {
    auto r = singleinstance::Receiver::Start(singleinstance::Handlers{
        .OnOpenConsole = std::move(on_activate),
        .OnOpenTarget = [on_link = std::move(on_link)](std::string l) { on_link(l); },
    });
    if (!r) return r.error();
    auto held = std::shared_ptr<singleinstance::Receiver>(std::move(*r));
    return std::function<void()>([held]() mutable { held.reset(); });
  };
  a->signalExisting = [](const std::string& l) { return singleinstance::SignalExisting(l); };
  // With a display the running instance opens the browser; without one it prints the link in
  // its own terminal, which may not be this one.
  a->handedOver = [] {
    if (!hasDisplay()) printLine("Quorvin is already running: the running instance printed a new one-time link.");
  };
  a->registerScheme = [] { return urlscheme::Register(); };
  a->schemeSupported = [] { return urlscheme::Supported(); };
  a->prepareData = [] { return appdata::Prepare(); };
  a->openLog = [](const appdata::Dirs& d) -> Result<std::function<void()>> {
    Result<appdata::Closer> c = appdata::OpenLog(d);
    if (!c) return c.error();
    return std::function<void()>(*c);
  };
  a->newTray = [](TrayHandlers h, const i18n::Strings& s) -> std::shared_ptr<trayUI> {
    return std::make_shared<TrayView>(std::move(h), s);
  };
  a->runAgent = [](const Context& ctx, const agent::agentrt::Config& cfg) { return agent::agentrt::Run(ctx, cfg); };
  a->pruneCredentials = [](const agent::agentrt::Config& cfg) -> Result<int> {
    Result<int64_t> n = agent::agentrt::PruneCredentials(cfg);
    if (!n) return n.error();
    return static_cast<int>(*n);
  };
  a->announce = printLine;
  // Without a display there is no browser to start: the link goes to standard output instead.
  // With one, the link travels in an owner-only page, never on xdg-open's command line.
  a->openBrowser = [](const std::string& url) -> Error {
    if (!hasDisplay()) {
      printLine("Open Quorvin (one-time link): " + url);
      return Error();
    }
    Result<std::string> page = redirectPage(url);
    if (!page) return page.error();
    return browser::Open(*page);
  };
  a->showError = [](const std::string& t, const std::string& b) {
    // Without a display the box only reaches the log: whoever started us in a terminal sees it too.
    if (!hasDisplay()) std::fprintf(stderr, "quorvin: %s\n", b.c_str());
    dialog::Error(t, b);
  };
  a->showInfo = [](const std::string& t, const std::string& b) { dialog::Info(t, b); };
  a->confirm = [](const std::string& t, const std::string& b) { return dialog::Confirm(t, b); };
  a->armWatchdog = ArmWatchdog;
  a->sleep = [app](const Context& ctx, Duration d) { return app->blockOrCancel(ctx, d); };
  a->autostartEnabled = [] { return autostart::Enabled(); };
  a->autostartSet = [](bool on) { return autostart::Set(on); };
  a->now = [] { return base::time::Now(); };
  bindServer(*a, *plat);
  exitOnSignals(app);
  return a;
}

}  // namespace quorvin::desktop::app
