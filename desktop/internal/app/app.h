// The desktop application: one App record holds every platform action (a replaceable function
// field), the running server, the tray and the state the desktop's tasks share. Run performs the
// start-up in a fixed order, runs the tray loop on the calling thread and returns the process
// exit code; shutdown stops agent and server once, under a watchdog. Locks: mu guards the server,
// the agent scope and the supervision flags; serverStateMu the per-server agent states; gateMu
// the deep-link gate; openMu the recent openings. None is held across a call into the server,
// the agent, the tray or a dialog.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agentrt/config.h"
#include "base/context/channel.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "desktop/internal/appdata/appdata.h"
#include "desktop/internal/deeplink/deeplink.h"
#include "desktop/internal/i18n/i18n.h"
#include "desktop/internal/notify/notify.h"
#include "desktop/internal/status/status.h"
#include "protocol/enroll/enroll.h"
#include "protocol/wire/conn.h"

namespace quorvin::desktop::app {

using base::Context;
using base::Error;
using base::Result;
using base::time::Duration;
using base::time::Time;
using deeplink::Target;

// Which console page a one-time login lands on: 0 console, 1 incident, 2 storm.
struct LoginTarget {
  int Kind = 0;
  std::string ID;
};

// The running server as the desktop uses it; a test puts a fake in its place.
class serverAPI {
 public:
  virtual ~serverAPI() = default;
  virtual std::string BaseURL() = 0;
  virtual Result<std::string> ConsoleBaseURL(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<protocol::wire::Conn>> DialAgent(const Context& ctx,
                                                                  const std::string& token) = 0;
  virtual Result<protocol::enroll::EnrollResponse> EnrollAgent(const Context& ctx,
                                                               const protocol::enroll::EnrollRequest& req) = 0;
  // Blocks until serving ends; gives the serving error, or none when it ended on request.
  virtual Error WaitStopped() = 0;
  virtual std::string ListenFallbackFrom() = 0;
  virtual Result<std::string> MintEnrollmentToken(const Context& ctx, const std::string& note) = 0;
  virtual Result<std::string> MintLoginURL(const LoginTarget& target) = 0;
  virtual Result<int64_t> OpenIncidentCount(const Context& ctx) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

// The tray as the desktop uses it.
class trayUI {
 public:
  virtual ~trayUI() = default;
  virtual void Post(std::function<void()> f) = 0;
  virtual void Quit() = 0;
  virtual void RemoveIcon() = 0;
  virtual Error Run() = 0;
  virtual void SetAutostartChecked(bool v) = 0;
  virtual void SetState(status::State s, std::string tooltip) = 0;
  virtual void SetUpdateNotifyChecked(bool v) = 0;
  virtual void ShowRetryAgent(bool v) = 0;
};

// The tray's handlers as Run wires them.
struct TrayHandlers {
  std::function<void()> OnReady, OnOpenConsole;
  std::function<void(const std::string&)> OnOpenTarget;
  std::function<void()> OnRetryAgent, OnToggleAutostart, OnToggleUpdateNotify, OnCheckUpdate, OnAbout,
      OnExit, OnIconLost;
};

// One entry of the user's external-server list, as the agent needs it.
struct ExternalServer {
  std::string Name, URL, EnrollToken;
  bool TLSInsecure = false;
  std::vector<std::string> Permissions;  // the grant, already defaulted by the list
};

// The external-server list as the desktop uses it.
class externalServers {
 public:
  virtual ~externalServers() = default;
  virtual std::vector<ExternalServer> Servers() = 0;
  // Forgets a server's spent enrolment token.
  virtual void ClearToken(const std::string& name) = 0;
  // Whether the saved list was read (a missing file counts): only then may credentials of
  // servers not on it be forgotten.
  virtual bool Read() = 0;
};

// A server's agent state as the console shows it.
struct AgentServerStatus {
  std::string State, AgentID, LastError;
  Time Since;
};

// The embedded server's configuration as the desktop builds it.
struct ServerConfig {
  std::string Addr;
  bool AddrFromFlag = false;
  std::string TLSCert, TLSKey, DBPath, WebUIDir;
  std::string AdminUser, AdminPass;
  bool Dev = false, SecureCookie = false;
  int MaxAgents = 0;
  // The desktop hooks.
  Duration LoginTokenTTL;
  std::function<void(const std::string&)> OnListenAddrChanged;
  std::function<void()> OnIncidentsChanged;
  bool NativeDeepLinks = false;
  std::string AppVersion;
  bool StoreInstall = false;
};

inline constexpr char kAddr[] = "127.0.0.1:12450";
inline constexpr char kAppVersion[] = "v0.5.0";
inline constexpr char kLocalServer[] = "local";

// What acquireInstance gives.
struct InstanceLock {
  std::function<void()> Release;
  bool Existing = false;
};

class App {
 public:
  // --- platform actions, bound by New; tests replace them ---
  // The texts, pointing to the log in that directory (empty: no log file yet, standard error).
  std::function<i18n::Strings(const std::string& logs)> loadStrings;
  std::function<Result<InstanceLock>()> acquireInstance;
  // Starts the hand-over receiver; the result stops it. Called right after the lock is taken.
  std::function<Result<std::function<void()>>(std::function<void(const std::string&)> onLink,
                                              std::function<void()> onActivate)>
      startReceiver;
  std::function<Error(const std::string&)> signalExisting;
  // Tells the user of a second start that the running instance took the hand-over.
  std::function<void()> handedOver;
  std::function<Error()> registerScheme;
  std::function<bool()> schemeSupported;
  std::function<Result<appdata::Dirs>()> prepareData;
  std::function<Result<std::function<void()>>(const appdata::Dirs&)> openLog;
  // Opens the external-server list under the data root with the two callbacks.
  std::function<Result<std::shared_ptr<externalServers>>(
      const std::string& root, std::function<AgentServerStatus(const std::string&)> status,
      std::function<void()> changed)>
      openExtServers;
  std::function<Result<std::shared_ptr<serverAPI>>(const Context&, const ServerConfig&)> startServer;
  // Whether a start error is the server's listen failure (the port is taken).
  std::function<bool(const Error&)> isListenFailure;
  std::function<std::shared_ptr<trayUI>(TrayHandlers, const i18n::Strings&)> newTray;
  std::function<Error(const Context&, const agent::agentrt::Config&)> runAgent;
  // Forgets stored credentials of servers the configuration does not name; gives the count.
  std::function<Result<int>(const agent::agentrt::Config&)> pruneCredentials;
  std::function<Error(const std::string&)> openBrowser;
  std::function<void(const std::string&, const std::string&)> showError, showInfo;
  std::function<bool(const std::string&, const std::string&)> confirm;
  std::function<void(Duration)> armWatchdog;
  std::function<bool(const Context&, Duration)> sleep;
  std::function<Result<bool>()> autostartEnabled;
  std::function<Error(bool)> autostartSet;
  std::function<Time()> now;
  // Where the console address goes when the desktop starts (standard output).
  std::function<void(const std::string&)> announce;
  // The update-notice operations (wired when present).
  std::function<void(const Context&)> syncUpdateNotify;
  std::function<void()> toggleUpdateNotify, checkForUpdates, showAbout;

  // --- state ---
  i18n::Strings strings;
  appdata::Dirs dirs;
  std::unique_ptr<status::Aggregator> status;
  std::shared_ptr<notify::Notifier> notifier;
  bool silentLaunch = false;
  Target launchTarget;
  base::context::Channel<int> incidentKick{1};
  Duration manualCheckAck = base::time::Millisecond * 1500;
  std::shared_ptr<externalServers> extServers;
  std::atomic<int32_t> exitCode{0};
  std::atomic<bool> deepLinksReady{false};
  // Keeps alive what the bound actions use (New's platform objects).
  std::shared_ptr<void> platform;

  // Builds the record with the state New would give it and no platform action bound.
  App();
  ~App();  // joins the tasks it started
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The whole run; returns the process exit code.
  int Run();

  // --- start-up and shutdown ---
  Result<ServerConfig> serverConfig();
  void onTrayReady();
  void exit();
  void onIconLost();
  void shutdown();
  bool blockOrCancel(const Context& ctx, Duration d);

  // --- supervision ---
  void startAgent();
  void retryAgent();
  void restartAgent();
  agent::agentrt::Config agentConfig(std::function<void(const agent::agentrt::Event&)> hook);
  void superviseAgent(const Context& ctx);
  void onAgentEvent(const agent::agentrt::Event& ev);
  AgentServerStatus agentServerStatus(const std::string& name);
  void forgetAgentServerStates();
  void pruneAgentCredentials();
  void watchServer(std::shared_ptr<serverAPI> srv);
  std::shared_ptr<serverAPI> server();
  void onListenAddrChanged(const std::string& addr);
  void restartServer();

  // --- deep links and tray actions ---
  bool claimDeepLinks();
  void openFromDeepLink(const std::string& text);
  void handleTarget(const Target& t);
  void queueTarget(const Target& t);
  std::vector<Target> openGate(const std::function<void(bool& trayReady, bool& serverSwapping)>& change);
  void openTarget(const Target& t);
  bool claimOpen(const Target& t);
  void openConsole();
  // A second instance's plain activation: the console at once, or after the tray is ready.
  void onActivation();
  void onIncidentsChanged();
  void onStatusChanged(status::State s, const status::Inputs& in);
  void pushStatus();
  void pollTrayState(const Context& ctx);
  void syncAutostart();
  void toggleAutostart();

  // Starts f in a task the App joins when it goes.
  void go(std::function<void()> f);

  std::shared_ptr<trayUI> tray();

  bool stoppingForTest() {
    base::MutexLock l(mu);
    return stopping;
  }
  std::vector<Target> pendingForTest() {
    base::MutexLock l(gateMu);
    return {pending.begin(), pending.end()};
  }

  base::Mutex mu;
  std::shared_ptr<serverAPI> srv GUARDED_BY(mu);
  std::shared_ptr<trayUI> trayView GUARDED_BY(mu);  // set once by Run
  std::optional<base::context::CancelGuard> root GUARDED_BY(mu);
  std::optional<base::context::CancelGuard> agentScope GUARDED_BY(mu);
  // The tray's open-incident poll: ended by shutdown before the server goes.
  std::optional<base::context::CancelGuard> pollScope GUARDED_BY(mu);
  bool agentSupervising GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  bool restarting GUARDED_BY(mu) = false;
  bool agentRestarting GUARDED_BY(mu) = false;

 private:
  void agentDone();
  void waitAgent(Duration limit);
  // Runs the open-incident poll under ctx; waitPoll waits (at most limit) until it has ended.
  void runPoll(const Context& ctx);
  void waitPoll(Duration limit);
  // The server failed for good: the application ends with exit code 1.
  void failServer();
  void print(const std::string& line);
  void enqueueLocked(const Target& t) REQUIRES(gateMu);


  // agentWG: running agent supervisors.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int agentWG_ = 0;

  std::mutex pollMu_;
  std::condition_variable pollCv_;
  bool polling_ = false;

  base::Mutex serverStateMu;
  std::map<std::string, AgentServerStatus> agentServers GUARDED_BY(serverStateMu);

  std::once_flag shutdownOnce_;

  base::Mutex openMu;
  std::map<std::string, Time> lastOpens GUARDED_BY(openMu);

  base::Mutex gateMu;
  bool trayReady GUARDED_BY(gateMu) = false;
  bool serverSwapping GUARDED_BY(gateMu) = false;
  std::deque<Target> pending GUARDED_BY(gateMu);

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  base::Mutex tasksMu_;
  std::vector<Task> tasks_ GUARDED_BY(tasksMu_);
};

// Ends the process with exit code 1 once d has passed, unless it ended before; never disarmed.
void ArmWatchdog(Duration d);

// Builds the application with the real platform actions from the command-line arguments
// (without the program name).
std::unique_ptr<App> New(const std::vector<std::string>& args);

}  // namespace quorvin::desktop::app
