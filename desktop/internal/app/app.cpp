// Start-up, the tray's ready/exit/icon-lost handlers and shutdown.
#include "desktop/internal/app/app.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/log/log.h"

namespace quorvin::desktop::app {

namespace {

constexpr Duration kStartLimit = base::time::Second * 30;
constexpr Duration kWatchdog = base::time::Second * 15;
constexpr Duration kAgentStop = base::time::Second * 3;
constexpr Duration kServerStop = base::time::Second * 7;
// One poll's own limit: a poll under way when shutdown begins has ended by then.
constexpr Duration kPollStop = base::time::Second * 5;
constexpr Duration kUpdateSync = base::time::Second * 5;

// Runs a function when the block is left, however it is left.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> f) : f_(std::move(f)) {}
  ~Cleanup() { f_(); }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

App::App()
    : status(std::make_unique<status::Aggregator>(
          [this](status::State s, const status::Inputs& in) { onStatusChanged(s, in); },
          [this] { return now ? now() : base::time::Now(); })) {}

App::~App() {
  std::vector<Task> tasks;
  {
    base::MutexLock l(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void App::go(std::function<void()> f) {
  base::MutexLock l(tasksMu_);
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{done, std::jthread([f = std::move(f), done] {
                          f();
                          done->store(true);
                        })});
}

std::shared_ptr<trayUI> App::tray() {
  base::MutexLock l(mu);
  return trayView;
}

void App::print(const std::string& line) {
  if (announce) announce(line);
}

int App::Run() {
  // Step 1 (one thread for the tray loop) holds by construction: Run's caller is the main thread
  // and the tray loop runs right here.
  // Until the log file is open, log lines go to standard error, and the texts say so.
  if (loadStrings) strings = loadStrings("");
  auto startupFailed = [this](const Error& e) {
    showError(strings.FatalTitle, i18n::Format(strings.StartupFailedBody, {e.text()}));
  };

  Result<InstanceLock> lock = acquireInstance();
  if (!lock) {
    startupFailed(lock.error());
    return 1;
  }
  if (lock->Existing) {
    if (!signalExisting(launchTarget.String())) {
      if (handedOver) handedOver();
      return 0;
    }
    showError(strings.FatalTitle, strings.AlreadyRunningBody);
    return 1;
  }
  std::function<void()> stopReceiver, closeLog;
  Cleanup release([&] {
    if (stopReceiver) stopReceiver();
    if (closeLog) closeLog();
    if (lock->Release) lock->Release();
  });
  // The hand-over socket is taken at once, so that a second start never finds the lock without
  // it; what arrives before the tray is ready waits in the deep-link gate.
  if (startReceiver) {
    auto r = startReceiver([this](const std::string& link) { go([this, link] { openFromDeepLink(link); }); },
                           [this] { go([this] { onActivation(); }); });
    if (r) stopReceiver = std::move(*r);
    else base::log::Printf("hand-over receiver: {}", r.error().text());
  }

  Result<appdata::Dirs> d = prepareData();
  if (!d) {
    startupFailed(d.error());
    return 1;
  }
  dirs = *d;
  Result<std::function<void()>> closer = openLog(dirs);
  if (!closer) {
    startupFailed(closer.error());
    return 1;
  }
  closeLog = std::move(*closer);
  if (loadStrings) strings = loadStrings(dirs.Logs);

  if (openExtServers) {
    auto ext = openExtServers(
        dirs.Root, [this](const std::string& name) { return agentServerStatus(name); },
        [this] { restartAgent(); });
    if (!ext) {
      startupFailed(ext.error());
      return 1;
    }
    extServers = *ext;
  }
  deepLinksReady = claimDeepLinks();
  if (!launchTarget.IsZero()) queueTarget(launchTarget);

  Result<ServerConfig> cfg = serverConfig();
  if (!cfg) {
    startupFailed(cfg.error());
    return 1;
  }
  Result<std::shared_ptr<serverAPI>> started = [&] {
    auto limit = base::context::WithTimeout(Context::Background(), kStartLimit);
    return startServer(limit.ctx, *cfg);
  }();
  if (!started) {
    base::log::Printf("server start failed: {}", started.error().text());
    if (isListenFailure && isListenFailure(started.error())) showError(strings.FatalTitle, strings.PortBusyBody);
    else startupFailed(started.error());
    return 1;
  }
  std::shared_ptr<serverAPI> s = *started;
  bool stopped_early;
  {
    base::MutexLock l(mu);
    srv = s;
    root.emplace(base::context::WithCancel(Context::Background()));
    agentScope.emplace(base::context::WithCancel(root->ctx));
    stopped_early = stopping;
  }
  if (stopped_early) {
    // An exit signal came while the server was starting: shutdown ran before there was a server.
    auto limit = base::context::WithTimeout(Context::Background(), kServerStop);
    if (Error e = s->Shutdown(limit.ctx)) base::log::Printf("server shutdown: {}", e.text());
    return exitCode.load();
  }

  TrayHandlers h{
      .OnReady = [this] { onTrayReady(); },
      .OnOpenConsole = [this] { openConsole(); },
      .OnOpenTarget = [this](const std::string& link) { openFromDeepLink(link); },
      .OnRetryAgent = [this] { retryAgent(); },
      .OnToggleAutostart = [this] { toggleAutostart(); },
      .OnToggleUpdateNotify = toggleUpdateNotify,
      .OnCheckUpdate = checkForUpdates,
      .OnAbout = showAbout,
      .OnExit = [this] { exit(); },
      .OnIconLost = [this] { onIconLost(); },
  };
  std::shared_ptr<trayUI> t = newTray(std::move(h), strings);
  {
    base::MutexLock l(mu);
    trayView = t;
    stopped_early = stopping;
  }
  if (stopped_early) t->Quit();  // exit came before the tray: the loop ends at once

  startAgent();
  go([this, s] { watchServer(s); });
  Context pollCtx;
  {
    base::MutexLock l(mu);
    pollScope.emplace(base::context::WithCancel(root->ctx));
    pollCtx = pollScope->ctx;
    stopped_early = stopping;
  }
  // A shutdown under way has already passed the point where it ends the poll.
  if (!stopped_early) runPoll(pollCtx);

  if (Error e = t->Run()) {
    base::log::Printf("tray init failed: {}", e.text());
    shutdown();
    startupFailed(e);
    return 1;
  }
  return exitCode.load();
}

Result<ServerConfig> App::serverConfig() {
  Result<std::string> pass = base::crypto::NewToken();
  if (!pass) return base::errors::Wrap(pass.error(), "generate admin secret");
  return ServerConfig{
      .Addr = kAddr,
      .DBPath = dirs.Server + "/quorvin.db",
      .AdminUser = "admin",
      .AdminPass = *pass,
      .MaxAgents = 50,
      .OnListenAddrChanged = [this](const std::string& addr) { onListenAddrChanged(addr); },
      .OnIncidentsChanged = [this] { onIncidentsChanged(); },
      .NativeDeepLinks = deepLinksReady.load(),
      .AppVersion = kAppVersion,
      .StoreInstall = false,
  };
}

void App::onTrayReady() {
  std::vector<Target> targets = openGate([](bool& ready, bool&) { ready = true; });
  syncAutostart();
  if (syncUpdateNotify) {
    auto limit = base::context::WithTimeout(Context::Background(), kUpdateSync);
    syncUpdateNotify(limit.ctx);
  }
  pushStatus();
  if (auto s = server()) print("Quorvin is running; console at " + s->BaseURL());
  // Opening waits for the server and the browser: a task of its own keeps the loop free.
  if (!targets.empty()) {
    go([this, targets] {
      for (const Target& t : targets) openTarget(t);
    });
  } else if (silentLaunch) {
    base::log::Print("started at login; console not opened");
  } else {
    go([this] { openTarget(Target{}); });
  }
}

void App::exit() {
  exitCode = 0;
  auto t = tray();
  if (t) t->RemoveIcon();
  shutdown();
  if (t) t->Quit();
}

void App::onIconLost() {
  base::log::Print("tray icon could not be restored after Explorer restart; shutting down");
  exitCode = 1;
  // The box is shown from a task of its own, never from the tray thread; shutdown goes on.
  go([this] { showError(strings.FatalTitle, strings.TrayLostBody); });
  shutdown();
  if (auto t = tray()) t->Quit();
}

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    base::context::CancelFunc cancel_agent, cancel_poll;
    {
      base::MutexLock l(mu);
      stopping = true;
      if (agentScope) cancel_agent = agentScope->cancel;
      if (pollScope) cancel_poll = pollScope->cancel;
    }
    if (armWatchdog) armWatchdog(kWatchdog);
    // The incident poll reads the server's database: it ends before the server closes it.
    if (cancel_poll) cancel_poll();
    if (cancel_agent) cancel_agent();
    waitAgent(kAgentStop);
    waitPoll(kPollStop);
    if (auto s = server()) {
      auto limit = base::context::WithTimeout(Context::Background(), kServerStop);
      if (Error e = s->Shutdown(limit.ctx)) base::log::Printf("server shutdown: {}", e.text());
    }
    base::MutexLock l(mu);
    if (root) root->cancel();
  });
}

void App::waitAgent(Duration limit) {
  std::unique_lock l(wgMu_);
  wgCv_.wait_for(l, std::chrono::nanoseconds(limit.count()), [this] { return agentWG_ == 0; });
}

void App::runPoll(const Context& ctx) {
  {
    std::lock_guard l(pollMu_);
    polling_ = true;
  }
  go([this, ctx] {
    pollTrayState(ctx);
    std::lock_guard l(pollMu_);
    polling_ = false;
    pollCv_.notify_all();
  });
}

void App::waitPoll(Duration limit) {
  std::unique_lock l(pollMu_);
  pollCv_.wait_for(l, std::chrono::nanoseconds(limit.count()), [this] { return !polling_; });
}

void ArmWatchdog(Duration d) {
  // Detached on purpose: a normal exit must never wait for it, and when it fires the process
  // is beyond orderly ending.
  std::thread([d] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(d.count()));
    base::log::Print("shutdown did not finish in time; exiting");
    std::_Exit(1);
  }).detach();
}

bool App::blockOrCancel(const Context& ctx, Duration d) { return static_cast<bool>(ctx.Sleep(d)); }

}  // namespace quorvin::desktop::app
