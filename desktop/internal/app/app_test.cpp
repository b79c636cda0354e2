/*
 * Tests for the desktop App's start-up, shutdown, agent supervision, deep-link gate, tray status
 * and server and agent restarts, run against fakes plugged into the App's function members.
 * makeApp points every hook at a World, which records what the App did: error boxes shown, URLs
 * opened, server starts and watchdog arms. Running runs App::Run on its own thread, so a test can
 * call exit, shutdown or the link handlers while FakeTray's loop executes posted functions on that
 * thread until Quit. Each fake guards its state with its own mutex because the App calls it from
 * several threads. Tests wait with eventually or condition variables, and use fixed sleeps only to
 * show that something does not happen.
 */
#include "desktop/internal/app/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvin::desktop::app {
namespace {

using namespace std::chrono_literals;
namespace agentrt = agent::agentrt;
using base::time::Second;
// Upper bound for every wait below, so a real hang fails the test instead of blocking it forever.
constexpr auto kPatience = 20s;

// kInc is one character short of an ID; incident appends the final hex digit.
const std::string kInc = "inc_0123abcd-0000-4000-8000-00000000000";  // + one hex digit

// i indexes the sixteen-digit string, so it must be 0 to 15; indices 0 to 10 give eleven distinct
// IDs of equal length.
Target incident(int i) { return Target{deeplink::kIncident, kInc + "0123456789abcdef"[i]}; }

// Waits until cond holds, polling.
template <class F>
bool eventually(F cond) {
  // Returns true as soon as cond holds and checks every 5ms until kPatience has passed.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return cond();
}

// A serverAPI whose shutdown, incident polls and login minting a test can observe and steer; every
// field is read and written under mu.
class FakeServer : public serverAPI {
 public:
  std::string BaseURL() override { return "http://127.0.0.1:12450"; }
  Result<std::string> ConsoleBaseURL(const Context&) override { return BaseURL(); }
  // Dialing and enrolment always fail, so no test reaches the agent pipe or enrolment through this
  // server.
  Result<std::shared_ptr<protocol::wire::Conn>> DialAgent(const Context&, const std::string&) override {
    return base::errors::New("no pipe in this test");
  }
  Result<protocol::enroll::EnrollResponse> EnrollAgent(const Context&,
                                                       const protocol::enroll::EnrollRequest&) override {
    return base::errors::New("no enrolment in this test");
  }
  // Blocks until Shutdown has set stopped, so a caller returns only after a completed shutdown,
  // with stopErr as the result.
  Error WaitStopped() override {
    std::unique_lock l(mu);
    stopCv.wait(l, [&] { return stopped; });
    return stopErr;
  }
  std::string ListenFallbackFrom() override { return ""; }
  Result<std::string> MintEnrollmentToken(const Context&, const std::string&) override { return std::string("tok"); }
  // Records "console" for a target of Kind 0 and the target's ID otherwise; the token number is
  // the login count so far, so the second call yields token=x2.
  Result<std::string> MintLoginURL(const LoginTarget& t) override {
    std::lock_guard l(mu);
    logins.push_back(t.Kind == 0 ? "console" : t.ID);
    return "http://127.0.0.1:12450/desktop/login?token=x" + std::to_string(logins.size());
  }
  // The poll is counted and WaitPolls woken before it may block on holdPolls, so a test can tell
  // that a held poll has started.
  Result<int64_t> OpenIncidentCount(const Context&) override {
    std::unique_lock l(mu);
    polls++;
    pollCv.notify_all();
    pollCv.wait(l, [&] { return !holdPolls; });
    // After Shutdown has set closed, a poll is counted in pollsAfterClose and fails as a closed
    // database would; otherwise countErr takes precedence over count.
    if (closed) {
      pollsAfterClose++;
      return base::errors::New("sql: database is closed");
    }
    if (countErr) return countErr;
    return count;
  }
  // Polls wait while held; the test releases them.
  void HoldPolls(bool hold) {
    std::lock_guard l(mu);
    holdPolls = hold;
    pollCv.notify_all();
  }
  // True once at least n polls have started; false if kPatience passes first.
  bool WaitPolls(int n) {
    std::unique_lock l(mu);
    return pollCv.wait_for(l, kPatience, [&] { return polls >= n; });
  }
  // closed is set before onShutdown runs, so any poll that onShutdown provokes lands in
  // pollsAfterClose.
  Error Shutdown(const Context&) override {
    {
      std::lock_guard l(mu);
      shutdowns++;
      closed = true;
    }
    if (onShutdown) onShutdown();
    // With hangShutdown the call sleeps an hour holding no lock and stopped is not set, which
    // leaves WaitStopped blocked.
    if (hangShutdown) std::this_thread::sleep_for(std::chrono::hours(1));
    std::lock_guard l(mu);
    stopped = true;
    stopCv.notify_all();
    return Error();
  }
  std::vector<std::string> Logins() {
    std::lock_guard l(mu);
    return logins;
  }
  int Polls() {
    std::lock_guard l(mu);
    return polls;
  }
  int Shutdowns() {
    std::lock_guard l(mu);
    return shutdowns;
  }

  std::mutex mu;
  std::condition_variable stopCv, pollCv;
  bool holdPolls = false;
  bool stopped = false, closed = false;
  Error stopErr;
  std::vector<std::string> logins;
  int shutdowns = 0, polls = 0, pollsAfterClose = 0;
  std::function<void()> onShutdown;  // runs once the database counts as closed
  int64_t count = 0;
  Error countErr;
  bool hangShutdown = false;
};

// A tray whose loop runs posted functions on the thread that called Run.
class FakeTray : public trayUI {
 public:
  explicit FakeTray(TrayHandlers h) : handlers(std::move(h)) {}
  void Post(std::function<void()> f) override {
    std::lock_guard l(mu);
    queue.push_back(std::move(f));
    cv.notify_all();
  }
  void Quit() override {
    std::lock_guard l(mu);
    quit = true;
    cv.notify_all();
  }
  void RemoveIcon() override {
    std::lock_guard l(mu);
    removed++;
  }
  // With runErr set, Run fails at once and OnReady never runs, which is how trayFails stands in
  // for a tray that cannot start.
  Error Run() override {
    if (runErr) return runErr;
    if (handlers.OnReady) Post(handlers.OnReady);
    std::unique_lock l(mu);
    for (;;) {
      // The loop drains the queue even after Quit and returns only once quit is set and nothing is
      // queued.
      cv.wait(l, [&] { return quit || !queue.empty(); });
      if (queue.empty()) return Error();
      auto f = std::move(queue.front());
      queue.pop_front();
      // The lock is released while f runs, so f may itself call Post or Quit without deadlocking.
      l.unlock();
      f();
      l.lock();
    }
  }
  void SetAutostartChecked(bool v) override {
    std::lock_guard l(mu);
    autostart = v;
  }
  // Every state and tooltip is kept in order; Last reads the newest.
  void SetState(status::State s, std::string tip) override {
    std::lock_guard l(mu);
    states.emplace_back(s, std::move(tip));
  }
  void SetUpdateNotifyChecked(bool) override {}
  void ShowRetryAgent(bool v) override {
    std::lock_guard l(mu);
    retry = v;
  }
  bool Retry() {
    std::lock_guard l(mu);
    return retry;
  }
  std::pair<status::State, std::string> Last() {
    std::lock_guard l(mu);
    // Before any SetState, Last returns a default state with an empty tooltip.
    return states.empty() ? std::pair<status::State, std::string>{} : states.back();
  }

  TrayHandlers handlers;
  Error runErr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool quit = false, retry = false, autostart = false;
  int removed = 0;
  std::vector<std::pair<status::State, std::string>> states;
};

// Stores each notification as "title|body"; Count matches only the body suffix, so the title never
// affects a count.
class FakeNotifier : public notify::Notifier {
 public:
  bool Clickable() override { return true; }
  void SendURL(std::string_view title, std::string_view body, std::string_view) override {
    std::lock_guard l(mu);
    sent.emplace_back(std::string(title) + "|" + std::string(body));
  }
  size_t Count(const std::string& body) {
    std::lock_guard l(mu);
    return std::count_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.ends_with("|" + body); });
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

class FakeExt : public externalServers {
 public:
  std::vector<ExternalServer> Servers() override {
    std::lock_guard l(mu);
    return list;
  }
  // Empties the enrolment token of every entry with that name; AgentEventsMapToServerStates checks
  // this after an enrolment.
  void ClearToken(const std::string& name) override {
    std::lock_guard l(mu);
    for (auto& e : list)
      if (e.Name == name) e.EnrollToken.clear();
  }
  // With read false the list reports itself unreadable, which pruning must treat as no
  // information.
  bool Read() override { return read; }
  std::mutex mu;
  std::vector<ExternalServer> list;
  bool read = true;
};

// Everything the fakes saw that the tests look at.
struct World {
  // Shared, so a test can keep inspecting the server the App was given.
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  // Set by newTray on the Run thread; tests polling from another thread use Tray(), which reads it
  // under mu.
  std::shared_ptr<FakeTray> tray;
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::mutex mu;
  std::vector<std::string> errors, opened;
  int serverStarts = 0, watchdogs = 0;
  // existing makes acquireInstance report that another instance holds the lock; signalErr and
  // startErr are returned by signalExisting and startServer.
  bool existing = false;
  Error signalErr, startErr;
  bool trayFails = false;
  std::shared_ptr<FakeTray> Tray() {
    std::lock_guard l(mu);
    return tray;
  }
};

// The texts once the log is open in makeApp's logs directory.
i18n::Strings texts() { return i18n::ForLanguage("en", "/r/logs"); }

// Every lambda captures w by reference, so the World must outlive the App; the data directories
// sit under /r and the logs directory is /r/logs.
std::unique_ptr<App> makeApp(World& w) {
  auto a = std::make_unique<App>();
  a->notifier = w.notifier;
  a->strings = texts();
  a->loadStrings = [](const std::string& logs) { return i18n::ForLanguage("en", logs); };
  // A lock whose function does nothing, flagged by w.existing.
  a->acquireInstance = [&w]() -> Result<InstanceLock> { return InstanceLock{[] {}, w.existing}; };
  a->signalExisting = [&w](const std::string&) { return w.signalErr; };
  a->schemeSupported = [] { return true; };
  a->registerScheme = [] { return Error(); };
  a->prepareData = []() -> Result<appdata::Dirs> { return appdata::Dirs{"/r", "/r/server", "/r/agent", "/r/logs"}; };
  a->openLog = [](const appdata::Dirs&) -> Result<std::function<void()>> { return std::function<void()>([] {}); };
  // Every start attempt is counted, including failed ones, before startErr or the shared
  // FakeServer is returned.
  a->startServer = [&w](const Context&, const ServerConfig&) -> Result<std::shared_ptr<serverAPI>> {
    std::lock_guard l(w.mu);
    w.serverStarts++;
    if (w.startErr) return w.startErr;
    return std::shared_ptr<serverAPI>(w.server);
  };
  // Each call makes a new FakeTray and replaces w.tray, so after a restart w.tray is the latest
  // tray.
  a->newTray = [&w](TrayHandlers h, const i18n::Strings&) -> std::shared_ptr<trayUI> {
    auto t = std::make_shared<FakeTray>(std::move(h));
    if (w.trayFails) t->runErr = base::errors::New("no loop");
    std::lock_guard l(w.mu);
    w.tray = t;
    return t;
  };
  // A default agent that sleeps an hour unless its context is cancelled, so shutdown must cancel
  // it for Run to return promptly.
  a->runAgent = [](const Context& ctx, const agentrt::Config&) {
    (void)ctx.Sleep(Second * 3600);
    return ctx.Err();
  };
  a->openBrowser = [&w](const std::string& url) {
    std::lock_guard l(w.mu);
    w.opened.push_back(url);
    return Error();
  };
  a->showError = [&w](const std::string&, const std::string& body) {
    std::lock_guard l(w.mu);
    w.errors.push_back(body);
  };
  a->showInfo = [](const std::string&, const std::string&) {};
  a->armWatchdog = [&w](Duration) {
    std::lock_guard l(w.mu);
    w.watchdogs++;
  };
  // Uses the App's own blockOrCancel through a raw pointer; supervisor tests replace this hook to
  // record backoff waits.
  a->sleep = [a = a.get()](const Context& ctx, Duration d) { return a->blockOrCancel(ctx, d); };
  a->autostartEnabled = []() -> Result<bool> { return false; };
  a->autostartSet = [](bool) { return Error(); };
  return a;
}

// Runs the app's Run on a thread of its own, as the main thread would.
struct Running {
  std::unique_ptr<App>& app;
  std::jthread thread;
  std::atomic<int> code{-1};
  // Holds the unique_ptr by reference, so the App must outlive the thread; the jthread joins on
  // destruction if Wait was never called, and code stays -1 until Run returns.
  explicit Running(std::unique_ptr<App>& a) : app(a) {
    thread = std::jthread([this] { code = app->Run(); });
  }
  int Wait() {
    thread.join();
    return code;
  }
};

TEST(Run, ExitCodes) {
  {  // a second instance whose hand-off is taken: 0, the user is told, nothing else happens
    World w;
    w.existing = true;
    auto a = makeApp(w);
    int told = 0;
    a->handedOver = [&] { told++; };
    a->launchTarget = incident(1);
    EXPECT_EQ(a->Run(), 0);
    EXPECT_EQ(w.serverStarts, 0);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(told, 1);
  }
  {  // a hand-off that is not taken: the already-running box, 1
    World w;
    w.existing = true;
    w.signalErr = base::errors::New("existing instance did not respond");
    auto a = makeApp(w);
    int told = 0;
    a->handedOver = [&] { told++; };
    EXPECT_EQ(a->Run(), 1);
    EXPECT_EQ(w.errors, std::vector<std::string>{texts().AlreadyRunningBody});
    EXPECT_EQ(told, 0);
  }
  {  // a busy port: its own box, 1, and no tray ever
    World w;
    // Static, so the captureless isListenFailure lambda can refer to it; base::errors::Is finds it
    // through the "start" wrap.
    static const Error listen = base::errors::New("server: listen failed");
    w.startErr = base::errors::Wrap(listen, "start");
    auto a = makeApp(w);
    a->isListenFailure = [](const Error& e) { return base::errors::Is(e, listen); };
    EXPECT_EQ(a->Run(), 1);
    EXPECT_EQ(w.errors, std::vector<std::string>{texts().PortBusyBody});
    // A null tray shows that newTray was never called.
    EXPECT_EQ(w.tray, nullptr);
  }
  {  // a tray that cannot be set up: shutdown, then the start-up failure box, 1
    World w;
    w.trayFails = true;
    auto a = makeApp(w);
    EXPECT_EQ(a->Run(), 1);
    // The server that started is shut down once before the failure box appears.
    EXPECT_EQ(w.server->Shutdowns(), 1);
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], i18n::Format(texts().StartupFailedBody, {"no loop"}));
  }
}

// A failure before the log file is open points to standard error, where the log lines went;
// one after it points to the real logs directory.
TEST(Run, FailureBoxesNameTheLogWhereItIs) {
  const Error cause = base::errors::New("no space left");
  static const Error listen = base::errors::New("server: listen failed");
  struct Case {
    const char* fails;
    std::string body;
  } cases[] = {
      {"lock", "Quorvin could not start: no space left\nSee the log in standard error."},
      {"data", "Quorvin could not start: no space left\nSee the log in standard error."},
      {"log", "Quorvin could not start: no space left\nSee the log in standard error."},
      {"server", "Quorvin could not start: start: no space left\nSee the log in /r/logs."},
      {"port",
       "Quorvin could not listen on its port — another program is using it. Close that program or free "
       "the port, then launch Quorvin again. See the log in /r/logs."},
  };
  // Each case fails exactly one step in a fresh World. Lock, data and log fail before the log is
  // open, so their bodies name standard error. Server and port fail later and name /r/logs from
  // prepareData.
  for (const auto& c : cases) {
    World w;
    const std::string fails = c.fails;
    // The server case shows the wrap's "start: " prefix in the body; the port case is recognised
    // through isListenFailure and shows the port text.
    if (fails == "server") w.startErr = base::errors::Wrap(cause, "start");
    if (fails == "port") w.startErr = base::errors::Wrap(listen, "start");
    auto a = makeApp(w);
    a->isListenFailure = [](const Error& e) { return base::errors::Is(e, listen); };
    if (fails == "lock") a->acquireInstance = [&]() -> Result<InstanceLock> { return cause; };
    if (fails == "data") a->prepareData = [&]() -> Result<appdata::Dirs> { return cause; };
    if (fails == "log")
      a->openLog = [&](const appdata::Dirs&) -> Result<std::function<void()>> { return cause; };
    EXPECT_EQ(a->Run(), 1) << fails;
    EXPECT_EQ(w.errors, std::vector<std::string>{c.body}) << fails;
  }
}

// Shutdown closes the server's database; the tray's incident poll must not run into it, even
// when an incident change nudges the poll while the server goes down.
TEST(Shutdown, TheIncidentPollHasEndedBeforeTheServerShutsDown) {
  World w;
  auto a = makeApp(w);
  App* app = a.get();
  // onShutdown runs after the database counts as closed, so nudging the poll here is the worst
  // possible timing. It then waits up to a second for a poll to hit the closed database, so a late
  // poll has time to show up.
  w.server->onShutdown = [&] {
    app->onIncidentsChanged();
    std::unique_lock l(w.server->mu);
    w.server->pollCv.wait_for(l, 1s, [&] { return w.server->pollsAfterClose > 0; });
  };
  Running run(a);
  // Waits until the poller has run and the console login was minted, so exit finds the poller
  // active.
  ASSERT_TRUE(eventually([&] { return w.server->Polls() >= 1 && w.server->Logins().size() == 1; }));
  a->exit();
  EXPECT_EQ(run.Wait(), 0);
  std::lock_guard l(w.server->mu);
  // Zero means the incident poll had ended before Shutdown closed the database.
  EXPECT_EQ(w.server->pollsAfterClose, 0);
}

TEST(Run, ExitEntryShutsDownOnceAndOpensTheConsole) {
  World w;
  auto a = makeApp(w);
  Running run(a);
  ASSERT_TRUE(eventually([&] { return w.server->Logins().size() == 1; }));
  EXPECT_EQ(w.server->Logins()[0], "console");
  // The exit entry while the server fails at the same moment: one shutdown, both callers return.
  std::jthread other([&] { a->shutdown(); });
  a->exit();
  other.join();
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(w.server->Shutdowns(), 1);
  EXPECT_EQ(w.watchdogs, 1);
  EXPECT_EQ(w.tray->removed, 1);
}

TEST(Run, LaunchLinkOpensInsteadOfConsoleAndSilentStartOpensNothing) {
  {
    World w;
    auto a = makeApp(w);
    a->launchTarget = incident(3);
    a->silentLaunch = false;
    Running run(a);
    ASSERT_TRUE(eventually([&] { return w.server->Logins().size() == 1; }));
    // The launch link replaces the console: the single login is for incident 3's ID.
    EXPECT_EQ(w.server->Logins()[0], incident(3).ID);
    a->exit();
    EXPECT_EQ(run.Wait(), 0);
  }
  {
    World w;
    auto a = makeApp(w);
    a->silentLaunch = true;
    Running run(a);
    ASSERT_TRUE(eventually([&] { return w.Tray() != nullptr && w.server->Polls() > 0; }));
    // A negative check: this window gives a late console login time to appear.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(w.server->Logins().empty());
    a->exit();
    EXPECT_EQ(run.Wait(), 0);
  }
}

TEST(Shutdown, AgentWaitIsCutAtThreeSeconds) {
  World w;
  // An agent that does not stop when asked: it ends only when the test lets it. Its state
  // outlives the app, whose end joins the agent's thread: the agent may wake only then.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, ended = false;
  auto a = makeApp(w);
  // This agent ignores cancellation; it ends only when the test sets release.
  a->runAgent = [&](const Context&, const agentrt::Config&) {
    std::unique_lock l(mu);
    started = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    ended = true;
    return Error();
  };
  Running run(a);
  ASSERT_TRUE(eventually([&] { return w.Tray() != nullptr; }));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, kPatience, [&] { return started; }));
  }
  const auto start = std::chrono::steady_clock::now();
  a->exit();
  // took covers the whole of exit, including its bounded wait for the agent.
  const auto took = std::chrono::steady_clock::now() - start;
  // The wait for the agent was cut: exit returned and stopped the server while the agent still
  // ran, and not before the three seconds (a slow machine only makes the wait longer).
  {
    std::lock_guard l(mu);
    // The agent had not ended when exit returned, so exit stopped waiting for it.
    EXPECT_FALSE(ended);
    // Releasing the agent lets its thread finish, so run.Wait can return.
    release = true;
    cv.notify_all();
  }
  // At least three seconds, because exit waited that long for the agent.
  EXPECT_GE(took, 3s);
  EXPECT_EQ(w.server->Shutdowns(), 1);
  EXPECT_EQ(run.Wait(), 0);
}

TEST(Shutdown, HungShutdownIsEndedByTheWatchdog) {
  // The threadsafe style re-runs the test binary for the child, so the child starts its threads
  // cleanly.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The real ArmWatchdog must end the child with code 1 while Shutdown hangs; _Exit(0) is reached
  // only if exit returns, which would not match the expected code 1.
  EXPECT_EXIT(
      {
        World w;
        w.server->hangShutdown = true;
        auto a = makeApp(w);
        a->armWatchdog = ArmWatchdog;
        Running run(a);
        while (w.Tray() == nullptr) std::this_thread::sleep_for(10ms);
        a->exit();  // never returns: the server's shutdown hangs
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "");
}

TEST(Supervisor, BacksOffAndReportsFailureFromTheThirdWhileLocalNeverConnected) {
  World w;
  auto a = makeApp(w);
  std::vector<int64_t> waits;
  std::vector<status::State> states;
  a->runAgent = [](const Context&, const agentrt::Config&) { return base::errors::New("boom"); };
  auto scope = base::context::WithCancel(Context::Background());
  // Records each backoff in whole seconds and the state at that moment; on the ninth wait it
  // cancels the scope and returns true, and returns false on every other wait.
  a->sleep = [&](const Context&, Duration d) {
    waits.push_back(d / Second);
    states.push_back(a->status->Current().first);
    if (waits.size() == 9) {
      scope.cancel();
      return true;
    }
    return false;
  };
  a->superviseAgent(scope.ctx);
  // The wait doubles from 1 second after each failure and is capped at 60, so the seventh wait, 64
  // seconds, becomes 60.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(states[0], status::State::Busy);
  EXPECT_EQ(states[1], status::State::Busy);
  EXPECT_EQ(states[2], status::State::Error);
  const std::string failed = i18n::Format(texts().AgentFailed, {"boom"});
  // The first two failures leave the state Busy without a toast; failures 3 to 9 each toast, seven
  // in all.
  EXPECT_EQ(w.notifier->Count(failed), 7u);  // failures 3 to 9
}

TEST(Supervisor, AConnectResetsTheBackoffAndNeverToasts) {
  World w;
  auto a = makeApp(w);
  std::vector<int64_t> waits;
  int runs = 0;
  a->runAgent = [&](const Context&, const agentrt::Config& cfg) {
    // The third run reports that the local server connected before it fails.
    if (++runs == 3) cfg.emit({.Kind = agentrt::EventKind::Connected, .Server = "local", .AgentID = "agent_1"});
    return base::errors::New("boom");
  };
  auto scope = base::context::WithCancel(Context::Background());
  a->sleep = [&](const Context&, Duration d) {
    waits.push_back(d / Second);
    if (waits.size() == 6) {
      scope.cancel();
      return true;
    }
    return false;
  };
  a->superviseAgent(scope.ctx);
  // The connect resets the backoff: after the third run the wait is 1 again, then it doubles to 2,
  // 4 and 8.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 1, 2, 4, 8}));
  // After a connect, further failures neither toast nor set the Error state.
  EXPECT_EQ(w.notifier->Count(i18n::Format(texts().AgentFailed, {"boom"})), 0u);
  EXPECT_NE(a->status->Current().first, status::State::Error);
}

TEST(Supervisor, OnlyTheBuiltInServersSupersessionStopsTheAgent) {
  World w;
  auto a = makeApp(w);
  auto ext = std::make_shared<FakeExt>();
  ext->list = {{.Name = "ext1", .URL = "https://ext.example", .EnrollToken = "t1"}};
  a->extServers = ext;
  std::atomic<bool> external_reported{false};
  a->runAgent = [&](const Context& ctx, const agentrt::Config& cfg) {
    // The built-in server plus ext1.
    EXPECT_EQ(cfg.Servers.size(), 2u);
    // The external server supersedes this agent: that server stops, the agent runs on.
    cfg.emit({.Kind = agentrt::EventKind::Stopped, .Server = "ext1", .Err = agentrt::ErrAgentSuperseded()});
    external_reported = true;
    // The external supersession leaves this run's context uncancelled.
    EXPECT_FALSE(ctx.Done());
    cfg.emit({.Kind = agentrt::EventKind::Connected, .Server = "local", .AgentID = "agent_1"});
    // Then the built-in server does: the hook ends this run.
    cfg.emit({.Kind = agentrt::EventKind::Stopped, .Server = "local", .Err = agentrt::ErrAgentSuperseded()});
    (void)ctx.Sleep(Second * 3600);
    return ctx.Err();
  };
  // trayView is set directly under a->mu, so ShowRetryAgent can be observed without running a tray
  // loop.
  auto tray = std::make_shared<FakeTray>(TrayHandlers{});
  {
    base::MutexLock l(a->mu);
    a->trayView = tray;
  }
  auto scope = base::context::WithCancel(Context::Background());
  a->superviseAgent(scope.ctx);  // returns: superseded is terminal
  EXPECT_TRUE(external_reported);
  EXPECT_EQ(a->agentServerStatus("ext1").State, "superseded");
  EXPECT_EQ(a->agentServerStatus("local").State, "superseded");
  EXPECT_EQ(a->status->Current().first, status::State::Error);
  EXPECT_EQ(w.notifier->Count(texts().AgentSuperseded), 1u);
  // The terminal supersession offers the retry entry in the tray.
  EXPECT_TRUE(tray->Retry());
}

// An external server supersedes this agent, then the built-in server stops for another reason:
// the agent is restarted like after any failure, and nothing says it was superseded.
TEST(Supervisor, AnExternalSupersessionDoesNotStopTheAgentWhenTheBuiltInServerFails) {
  World w;
  auto a = makeApp(w);
  auto ext = std::make_shared<FakeExt>();
  ext->list = {{.Name = "ext1", .URL = "https://ext.example", .EnrollToken = "t1"}};
  a->extServers = ext;
  int runs = 0;
  const Error refused = base::errors::New("connection refused");
  a->runAgent = [&](const Context&, const agentrt::Config& cfg) {
    ++runs;
    cfg.emit({.Kind = agentrt::EventKind::Stopped, .Server = "ext1", .Err = agentrt::ErrAgentSuperseded()});
    cfg.emit({.Kind = agentrt::EventKind::Stopped, .Server = "local", .Err = refused});
    // The run's error joins both servers' errors, so the supersession of ext1 is part of what the
    // supervisor sees.
    return agentrt::JoinServerErrors({{"ext1", agentrt::ErrAgentSuperseded()}, {"local", refused}});
  };
  auto tray = std::make_shared<FakeTray>(TrayHandlers{});
  {
    base::MutexLock l(a->mu);
    a->trayView = tray;
  }
  auto scope = base::context::WithCancel(Context::Background());
  std::vector<int64_t> waits;
  a->sleep = [&](const Context&, Duration d) {
    waits.push_back(d / Second);
    if (waits.size() == 2) {
      scope.cancel();
      return true;
    }
    return false;
  };
  a->superviseAgent(scope.ctx);
  EXPECT_EQ(runs, 2);
  // Two runs with ordinary backoff waits of 1 and 2: the failure of the local server is treated as
  // a plain failure.
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(w.notifier->Count(texts().AgentSuperseded), 0u);
  EXPECT_FALSE(tray->Retry());
  EXPECT_EQ(a->agentServerStatus("ext1").State, "superseded");
  EXPECT_EQ(a->agentServerStatus("local").State, "stopped");
  EXPECT_EQ(a->agentServerStatus("local").LastError, "connection refused");
}

TEST(Supervisor, AgentEventsMapToServerStates) {
  World w;
  auto a = makeApp(w);
  auto ext = std::make_shared<FakeExt>();
  ext->list = {{.Name = "ext1", .URL = "https://ext.example", .EnrollToken = "t1"}};
  a->extServers = ext;
  int64_t clock = 1000;
  // Each call to now advances the clock one second, so any Since that moves gets a new value.
  a->now = [&] { return Time::Unix(clock++); };
  using K = agentrt::EventKind;
  const Error other = base::errors::New("connection refused");
  struct Step {
    agentrt::Event ev;
    std::string state, id, err;
  } steps[] = {
      {{K::EnrollFailed, "ext1", "", other}, "connecting", "", "connection refused"},
      {{K::EnrollFailed, "ext1", "", base::errors::Wrap(agentrt::ErrEnrollmentRejected(), "enroll")},
       "enroll_failed", "", "enroll: server rejected the enrollment"},
      {{K::Enrolled, "ext1", "agent_9", Error()}, "connecting", "agent_9", ""},
      {{K::Connected, "ext1", "agent_9", Error()}, "connected", "agent_9", ""},
      {{K::Disconnected, "ext1", "", Error()}, "connecting", "agent_9", ""},
      {{K::Stopped, "ext1", "", base::errors::Wrap(agentrt::ErrEnrollmentFailed(), "x")}, "enroll_failed",
       "agent_9", "x: agent enrollment failed"},
      {{K::Stopped, "ext1", "", other}, "stopped", "agent_9", "connection refused"},
      {{K::Stopped, "ext1", "", agentrt::ErrAgentSuperseded()}, "superseded", "agent_9",
       "agent instance superseded"},
  };
  for (const Step& s : steps) {
    a->onAgentEvent(s.ev);
    AgentServerStatus st = a->agentServerStatus("ext1");
    EXPECT_EQ(st.State, s.state);
    EXPECT_EQ(st.AgentID, s.id);
    EXPECT_EQ(st.LastError, s.err);
  }
  // The enrolment spent the token; a server that never reported reads as connecting.
  EXPECT_EQ(ext->Servers()[0].EnrollToken, "");
  // A server with no events reads as connecting, with a zero Since.
  AgentServerStatus none = a->agentServerStatus("nobody");
  EXPECT_EQ(none.State, "connecting");
  EXPECT_TRUE(none.Since.IsZero());
  // since moves only when the word changes.
  a->onAgentEvent({K::Connected, "local", "agent_1", Error()});
  const Time since = a->agentServerStatus("local").Since;
  a->onAgentEvent({K::Connected, "local", "agent_1", Error()});
  EXPECT_EQ(a->agentServerStatus("local").Since, since);
}

TEST(Supervisor, ExternalTokensAndPruningFollowTheList) {
  World w;
  auto a = makeApp(w);
  a->dirs.Agent = "/r/agent";
  auto ext = std::make_shared<FakeExt>();
  ext->list = {{.Name = "ext1", .URL = "https://ext.example", .EnrollToken = ""}};
  a->extServers = ext;
  // The configuration lists the built-in server first, then each external server in list order.
  agentrt::Config cfg = a->agentConfig(nullptr);
  ASSERT_EQ(cfg.Servers.size(), 2u);
  EXPECT_EQ(cfg.Servers[0].Name, "local");
  // ext1's token is empty, so its token source fails with the message telling the user to re-add
  // the server.
  Result<std::string> tok = cfg.Servers[1].TokenSource(Context::Background());
  ASSERT_FALSE(tok);
  EXPECT_NE(tok.error().text().find("no unused enrollment token; generate a new one on that server and re-add it"),
            std::string::npos);
  // The built-in server gets full access; the external one gets its own, restricted policy.
  EXPECT_TRUE(cfg.Policy.FullAccess);
  ASSERT_TRUE(cfg.Servers[1].Policy.has_value());
  EXPECT_FALSE(cfg.Servers[1].Policy->FullAccess);

  int prunes = 0;
  std::vector<std::string> names;
  a->pruneCredentials = [&](const agentrt::Config& c) -> Result<int> {
    prunes++;
    names.clear();
    for (const auto& s : c.Servers) names.push_back(s.Name);
    return 1;
  };
  ext->read = false;  // an unreadable list says nothing about which servers are gone
  a->pruneAgentCredentials();
  EXPECT_EQ(prunes, 0);
  ext->read = true;
  a->pruneAgentCredentials();
  EXPECT_EQ(prunes, 1);
  // Pruning sees the built-in server and every listed external server, in that order.
  EXPECT_EQ(names, (std::vector<std::string>{"local", "ext1"}));
}

TEST(Gate, QueuesUntilReadyDedupesKeepsEightAndOpensInOrder) {
  World w;
  auto a = makeApp(w);
  {
    base::MutexLock l(a->mu);
    // srv is set so that once the gate opens, a link can mint a login at once.
    a->srv = w.server;
  }
  a->queueTarget(incident(0));  // the launch link comes first
  a->openFromDeepLink(incident(0).String());  // the same link again: queued once
  for (int i = 1; i <= 8; i++) a->openFromDeepLink(incident(i).String());
  // An ID of 100 characters is rejected as malformed and never queued.
  a->openFromDeepLink("quorvin://incident/" + std::string(100, 'x'));  // malformed: dropped
  std::vector<Target> pending = a->pendingForTest();
  // Nine distinct targets, 0 to 8, arrived; the queue keeps eight, so incident(0), the oldest, was
  // dropped.
  ASSERT_EQ(pending.size(), 8u);  // nine distinct: the oldest went
  EXPECT_EQ(pending.front(), incident(1));
  EXPECT_TRUE(w.server->Logins().empty());

  // openGate lets the callback change ready and swapping, then returns the targets it released, in
  // arrival order. They are returned, not opened, so no login is minted here.
  std::vector<Target> got = a->openGate([](bool& ready, bool&) { ready = true; });
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], incident(i + 1));
  // A server restart closes the gate again; links wait and open when it reopens.
  (void)a->openGate([](bool&, bool& swapping) { swapping = true; });
  a->openFromDeepLink(incident(9).String());
  EXPECT_TRUE(w.server->Logins().empty());
  got = a->openGate([](bool&, bool& swapping) { swapping = false; });
  EXPECT_EQ(got, std::vector<Target>{incident(9)});
  a->openFromDeepLink(incident(10).String());  // open gate: at once
  // With the gate open and a server set, the link is opened at once.
  EXPECT_EQ(w.server->Logins(), std::vector<std::string>{incident(10).ID});
}

TEST(Gate, ClaimOpenSuppressesRepeatsWithinOneAndAHalfSeconds) {
  World w;
  auto a = makeApp(w);
  int64_t ms = 0;
  a->now = [&] { return Time::UnixMilli(ms); };
  // Claims are kept per target: the first claim for the empty target at 0ms is granted.
  EXPECT_TRUE(a->claimOpen(Target{}));
  ms = 1000;
  EXPECT_FALSE(a->claimOpen(Target{}));  // a refusal does not move the time
  EXPECT_TRUE(a->claimOpen(incident(1)));  // another key is independent
  // 1499ms after the last granted claim, still refused.
  ms = 1499;
  EXPECT_FALSE(a->claimOpen(Target{}));
  // Exactly 1500ms after the granted claim at 0, it is granted again.
  ms = 1500;
  EXPECT_TRUE(a->claimOpen(Target{}));
}

TEST(Status, TooltipFollowsTheAggregatorAndThePoll) {
  World w;
  auto a = makeApp(w);
  auto tray = std::make_shared<FakeTray>(TrayHandlers{});
  {
    base::MutexLock l(a->mu);
    a->trayView = tray;
    a->srv = w.server;
  }
  a->strings = texts();
  // Before the agent connects or any poll, the tooltip shows the busy state with "—" for the
  // count.
  a->pushStatus();
  EXPECT_EQ(tray->Last().second, i18n::Format(texts().TooltipFormat, {texts().StateBusy, "—"}));

  a->status->SetAgentConnected(true);
  w.server->count = 3;
  auto scope = base::context::WithCancel(Context::Background());
  std::jthread poller([&] { a->pollTrayState(scope.ctx); });
  ASSERT_TRUE(eventually([&] { return tray->Last().first == status::State::Warn; }));
  // The tooltip begins with "Quorvin — ", followed by the warn text for three incidents.
  EXPECT_EQ(tray->Last().second.find(i18n::Format(texts().StateWarn, {"3"})), std::string("Quorvin — ").size());

  // A failed poll: count 0 marked stale, shown as the OK text with the stale suffix.
  {
    std::lock_guard l(w.server->mu);
    w.server->countErr = base::errors::New("db busy");
  }
  a->onIncidentsChanged();
  ASSERT_TRUE(eventually([&] {
    return tray->Last().second.find(texts().StateOK + texts().StaleSuffix) != std::string::npos;
  }));
  // The failed poll does not lower the state from Warn.
  EXPECT_EQ(tray->Last().first, status::State::Warn);
  scope.cancel();
}

TEST(Status, KicksDuringAPollCollapseIntoOneMorePoll) {
  World w;
  auto a = makeApp(w);
  {
    base::MutexLock l(a->mu);
    a->srv = w.server;
  }
  w.server->HoldPolls(true);
  auto scope = base::context::WithCancel(Context::Background());
  std::jthread poller([&] { a->pollTrayState(scope.ctx); });
  // The first poll is now blocked inside OpenIncidentCount.
  ASSERT_TRUE(w.server->WaitPolls(1));  // the first poll is running and held
  for (int i = 0; i < 5; i++) a->onIncidentsChanged();
  // The five kicks collapse into one pending signal.
  EXPECT_EQ(a->incidentKick.Size(), 1u);
  w.server->HoldPolls(false);
  // The five kicks give one more poll; the next would come only with the minute's tick.
  ASSERT_TRUE(w.server->WaitPolls(2));
  ASSERT_TRUE(eventually([&] { return a->incidentKick.Size() == 0; }));
  // A negative check: the window gives a third poll time to appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.server->Polls(), 2);
  a->onIncidentsChanged();  // a kick after the poll polls again
  EXPECT_TRUE(w.server->WaitPolls(3));
  scope.cancel();
}

}  // namespace
}  // namespace quorvin::desktop::app

namespace quorvin::desktop::app {
namespace {

// A start of the replacement server that waits until the test lets it finish.
struct HeldStart {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // Marks the start as entered, then blocks the starting thread until Release.
  void Enter() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
  }
  bool WaitEntered() {
    std::unique_lock l(mu);
    return cv.wait_for(l, kPatience, [&] { return entered; });
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(RestartServer, LinksWaitForTheNewServerAndAreDroppedWhenShutdownBegins) {
  for (bool exit_during_restart : {false, true}) {
    World w;
    auto a = makeApp(w);
    auto next = std::make_shared<FakeServer>();
    HeldStart held;
    int starts = 0;
    // The first start returns the original server; any later start blocks in held, then returns
    // next.
    a->startServer = [&](const Context&, const ServerConfig&) -> Result<std::shared_ptr<serverAPI>> {
      if (++starts == 1) return std::shared_ptr<serverAPI>(w.server);
      held.Enter();
      return std::shared_ptr<serverAPI>(next);
    };
    Running run(a);
    ASSERT_TRUE(eventually([&] { return w.server->Logins().size() == 1; }));  // the console at start

    // A new listen address starts a restart; the test expects the old server to be shut down
    // before the new one starts.
    a->onListenAddrChanged("127.0.0.1:12451");
    ASSERT_TRUE(held.WaitEntered());
    EXPECT_EQ(w.server->Shutdowns(), 1);  // the old one went first
    a->openFromDeepLink(incident(4).String());
    // The link is queued while the server is swapped.
    EXPECT_EQ(a->pendingForTest().size(), 1u);  // waits while the server is swapped
    std::jthread exiting;
    if (exit_during_restart) {
      exiting = std::jthread([&] { a->exit(); });
      // stoppingForTest turning true shows shutdown began while the new server's start was still
      // held.
      ASSERT_TRUE(eventually([&] { return a->stoppingForTest(); }));
    }
    held.Release();
    if (exit_during_restart) {
      exiting.join();
      EXPECT_EQ(run.Wait(), 0);
      // The server that finished starting after shutdown began is shut down once and never mints a
      // login, so the queued link is dropped.
      EXPECT_TRUE(eventually([&] { return next->Shutdowns() == 1; }));  // shut down without being used
      EXPECT_TRUE(next->Logins().empty());
    } else {
      // Otherwise the queued link opens on the new server, the old one gets no further login,
      // server() returns the new one, and one notification names its base URL.
      ASSERT_TRUE(eventually([&] { return next->Logins().size() == 1; }));
      EXPECT_EQ(next->Logins()[0], incident(4).ID);
      EXPECT_EQ(w.server->Logins().size(), 1u);
      EXPECT_EQ(a->server().get(), next.get());
      EXPECT_TRUE(eventually([&] {
        return w.notifier->Count(i18n::Format(texts().ListenChangedBody, {next->BaseURL()})) == 1;
      }));
      a->exit();
      EXPECT_EQ(run.Wait(), 0);
    }
  }
}

TEST(RestartAgent, ANewListRestartsTheSupervisorWithFreshStatesAndPrunes) {
  World w;
  auto a = makeApp(w);
  auto ext = std::make_shared<FakeExt>();
  ext->list = {{.Name = "ext1", .URL = "https://ext.example", .EnrollToken = "t1"}};
  // Returns the same fake list whatever path and callbacks are passed.
  a->openExtServers = [&](const std::string&, std::function<AgentServerStatus(const std::string&)>,
                          std::function<void()>) -> Result<std::shared_ptr<externalServers>> {
    return std::shared_ptr<externalServers>(ext);
  };
  std::mutex mu;
  std::vector<size_t> runs;  // servers per agent run
  a->runAgent = [&](const Context& ctx, const agentrt::Config& cfg) {
    {
      std::lock_guard l(mu);
      runs.push_back(cfg.Servers.size());
    }
    // Only a run that includes ext1 reports it connected.
    if (cfg.Servers.size() == 2)
      cfg.emit({.Kind = agentrt::EventKind::Connected, .Server = "ext1", .AgentID = "agent_7"});
    (void)ctx.Sleep(Second * 3600);
    return ctx.Err();
  };
  std::atomic<int> pruned{0};
  a->pruneCredentials = [&](const agentrt::Config&) -> Result<int> {
    pruned++;
    return 1;
  };
  Running run(a);
  ASSERT_TRUE(eventually([&] { return a->agentServerStatus("ext1").State == "connected"; }));
  // Credentials were pruned once at start-up.
  EXPECT_EQ(pruned.load(), 1);

  {
    std::lock_guard l(ext->mu);
    ext->list.clear();  // the server was removed from the list
  }
  a->restartAgent();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return runs.size() == 2;
  }));
  // The second run has only the built-in server, ext1's state was reset to connecting, and
  // credentials were pruned again.
  EXPECT_EQ(runs[1], 1u);  // only the built-in server is left
  EXPECT_EQ(a->agentServerStatus("ext1").State, "connecting");  // states were emptied
  EXPECT_EQ(pruned.load(), 2);
  a->exit();
  EXPECT_EQ(run.Wait(), 0);
}

}  // namespace
}  // namespace quorvin::desktop::app

namespace quorvin::desktop::app {
namespace {

TEST(ServerConfig, FreshAdminSecretEveryCallAndTheDesktopDefaults) {
  World w;
  auto a = makeApp(w);
  a->dirs.Server = "/r/server";
  Result<ServerConfig> one = a->serverConfig();
  Result<ServerConfig> two = a->serverConfig();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->AdminPass.size(), 43u);  // 32 random bytes, unpadded base64url
  EXPECT_NE(one->AdminPass, two->AdminPass);
  EXPECT_EQ(one->Addr, "127.0.0.1:12450");
  EXPECT_EQ(one->DBPath, "/r/server/quorvin.db");
  EXPECT_EQ(one->AdminUser, "admin");
  EXPECT_EQ(one->MaxAgents, 50);
  EXPECT_EQ(one->AppVersion, "v0.5.0");
  // The incident hook only raises the poll's signal, never waits.
  for (int i = 0; i < 3; i++) one->OnIncidentsChanged();
  // Three calls leave a single pending signal on incidentKick.
  EXPECT_EQ(a->incidentKick.Size(), 1u);
}

}  // namespace
}  // namespace quorvin::desktop::app
