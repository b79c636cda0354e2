#include "server-core/notification/toast/toast.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/time/time.h"
#include "server-core/notification/toast/testing_bus.h"
#include "server-core/notification/toast/testing_server.h"

namespace quorvin::servercore::notification::toast {
namespace {

namespace ctx = base::context;
using namespace std::chrono_literals;

// Generous bound on waits for the other side; reaching it means the behaviour is missing.
constexpr auto kPatience = 20s;

class ToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-toast-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Socket(const std::string& name = "bus") const { return dir_ + "/" + name; }

  std::string dir_;
};

ctx::CancelGuard Budget(base::time::Duration d = kBudget) {
  return ctx::WithTimeout(ctx::Context::Background(), d);
}

TEST_F(ToastTest, NoticeBecomesOneNotification) {
  TestBus bus(Socket());
  ASSERT_TRUE(bus.Ready());
  NotifyServer server(bus.Address());
  ASSERT_TRUE(server.Ok());
  Toaster toaster(Options{.BusAddress = bus.Address()});

  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::string title, body, url;
    std::string summary, shown_body;
    std::vector<std::string> actions;
  };
  const std::vector<std::string> open = {"default", "Open"};
  const Case cases[] = {
      {"with link", {"actions", "body"}, "Incident <1>", "scope & more\nfirst line",
       "quorvin://incident/inc_1", "Incident <1>", "scope & more\nfirst line", open},
      {"without link", {"actions", "body"}, "T", "B", "", "T", "B", {}},
      {"markup server", {"actions", "body", "body-markup"}, "a<b", "loss > 5% & <rising>\nx",
       "quorvin://storm/stm_1", "a<b", "loss &gt; 5% &amp; &lt;rising&gt;\nx", open},
      {"invalid text", {"body"}, "bad \xff", std::string("nul\0!", 5), "",
       "bad \uFFFD", "nul\uFFFD!", {}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetCapabilities(c.caps);
    auto [ctx, cancel] = Budget();
    ASSERT_TRUE(toaster.Native(ctx, c.title, c.body, c.url).ok());
    cancel();
    ASSERT_TRUE(server.WaitCalls(++n));
    const NotifyServer::Call got = server.Calls().back();
    EXPECT_EQ(got.App, "Quorvin");
    EXPECT_EQ(got.Summary, c.summary);
    EXPECT_EQ(got.Body, c.shown_body);
    EXPECT_EQ(got.Actions, c.actions);
    EXPECT_EQ(got.Expire, -1);
  }
  EXPECT_EQ(server.Calls().size(), n);
}

TEST_F(ToastTest, DefaultActionOpensTheNoticesLink) {
  TestBus bus(Socket());
  ASSERT_TRUE(bus.Ready());
  NotifyServer server(bus.Address());
  ASSERT_TRUE(server.Ok());
  Toaster toaster(Options{.BusAddress = bus.Address()});

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  auto record = [&](const std::string& url) {
    std::lock_guard l(mu);
    opened.push_back(url);
    cv.notify_all();
  };
  auto waitOpened = [&](size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kPatience, [&] { return opened.size() >= n; });
  };
  toaster.SetOpenLink(record);

  auto [c, cancel] = Budget();
  ASSERT_TRUE(toaster.Native(c, "incident", "b", "quorvin://incident/inc_1").ok());
  ASSERT_TRUE(toaster.Native(c, "plain", "b", "").ok());
  ASSERT_TRUE(toaster.Native(c, "storm", "b", "quorvin://storm/stm_2").ok());
  ASSERT_TRUE(server.WaitCalls(3));
  const auto calls = server.Calls();
  const uint32_t incident = calls[0].ID, plain = calls[1].ID, storm = calls[2].ID;

  // Signals arrive in order, so the wanted clicks that follow show the ignored ones did nothing.
  server.Click(incident, "other");
  server.Click(plain, "default");
  server.Click(999, "default");
  server.Click(storm, "default");
  server.Click(incident, "default");
  ASSERT_TRUE(waitOpened(2));
  // A closed notice forgets its link; an empty callback ignores clicks.
  server.Closed(incident);
  server.Click(incident, "default");
  toaster.SetOpenLink({});
  server.Click(storm, "default");
  // The callback is read at the click; the signal is ahead of this notice's answer, so the
  // click has been handled once the notice is shown.
  ASSERT_TRUE(toaster.Native(c, "sync", "b", "").ok());
  toaster.SetOpenLink(record);
  server.Click(storm, "default");
  ASSERT_TRUE(waitOpened(3));
  std::lock_guard l(mu);
  EXPECT_EQ(opened, (std::vector<std::string>{"quorvin://storm/stm_2", "quorvin://incident/inc_1",
                                               "quorvin://storm/stm_2"}));
}

TEST_F(ToastTest, CallerBeyondTheQueueGivesUpAtItsDeadline) {
  TestBus bus(Socket());
  ASSERT_TRUE(bus.Ready());
  NotifyServer server(bus.Address());
  ASSERT_TRUE(server.Ok());
  Toaster toaster(Options{.BusAddress = bus.Address()});

  // The worker is stuck on the first notice while the server holds its answer.
  server.HoldNext();
  std::vector<std::jthread> callers;
  std::vector<base::Error> results(1 + kQueueCapacity);
  callers.emplace_back([&] {
    auto [c, cancel] = Budget();
    results[0] = toaster.Native(c, "held", "b", "");
  });
  ASSERT_TRUE(server.WaitHolding());

  // Eight more wait in the queue; their callers give up, yet their notices are still shown.
  auto [waiting, give_up] = ctx::WithCancel(ctx::Context::Background());
  for (size_t i = 1; i <= kQueueCapacity; i++) {
    callers.emplace_back([&, i, c = waiting] { results[i] = toaster.Native(c, "queued " + std::to_string(i), "b", ""); });
  }
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (toaster.QueuedForTest() < kQueueCapacity && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(toaster.QueuedForTest(), kQueueCapacity);

  {
    auto [c, cancel] = Budget(base::time::Millisecond * 200);
    base::Error err = toaster.Native(c, "too many", "b", "");
    EXPECT_TRUE(base::errors::Is(err, ctx::DeadlineExceeded())) << err.text();
  }
  EXPECT_EQ(toaster.QueuedForTest(), kQueueCapacity);

  give_up();
  for (size_t i = 1; i < callers.size(); i++) callers[i].join();
  for (size_t i = 1; i <= kQueueCapacity; i++) EXPECT_TRUE(base::errors::Is(results[i], ctx::Canceled()));
  server.Release();
  callers[0].join();
  EXPECT_TRUE(results[0].ok()) << results[0].text();

  // The notice after them comes next: the one that gave up before queueing was never shown.
  auto [c, cancel] = Budget();
  ASSERT_TRUE(toaster.Native(c, "after", "b", "").ok());
  std::vector<std::string> shown;
  for (const auto& call : server.Calls()) shown.push_back(call.Summary);
  ASSERT_EQ(shown.size(), kQueueCapacity + 2);
  EXPECT_EQ(shown.front(), "held");
  EXPECT_EQ(shown.back(), "after");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "too many"), 0);
}

// The worker's budget covers the whole notice: a slow capabilities answer leaves the Notify call
// only what remains, so the worker is free again within one budget, and the caller (waiting 1.5
// budgets) hears the worker's failure rather than running out of time itself.
TEST_F(ToastTest, OneNoticeIsBoundedByItsBudgetInTotal) {
  TestBus bus(Socket());
  ASSERT_TRUE(bus.Ready());
  NotifyServer server(bus.Address());
  ASSERT_TRUE(server.Ok());
  Toaster toaster(Options{.BusAddress = bus.Address(), .Budget = base::time::Millisecond * 1000});

  server.DelayCapabilities(600ms);
  server.HoldNext();
  {
    auto [c, cancel] = Budget(base::time::Millisecond * 1500);
    const base::Error err = toaster.Native(c, "slow", "b", "");
    ASSERT_TRUE(err);
    EXPECT_FALSE(base::errors::Is(err, ctx::DeadlineExceeded())) << err.text();
    EXPECT_NE(err.text().find("org.freedesktop.Notifications.Notify"), std::string::npos) << err.text();
  }
  server.DelayCapabilities(0ms);
  server.Release();
  auto [c, cancel] = Budget();
  const base::Error next = toaster.Native(c, "next", "b", "");
  EXPECT_TRUE(next.ok()) << next.text();
}

TEST_F(ToastTest, NoBusIsUnavailableForGood) {
  Toaster toaster(Options{.BusAddress = "unix:path=" + Socket()});
  auto [c, cancel] = Budget();
  const base::Error first = toaster.Native(c, "t", "b", "");
  ASSERT_TRUE(base::errors::Is(first, Unavailable())) << first.text();

  // A bus that appears later is not tried: the first outcome stands.
  TestBus bus(Socket());
  ASSERT_TRUE(bus.Ready());
  NotifyServer server(bus.Address());
  ASSERT_TRUE(server.Ok());
  const base::Error again = toaster.Native(c, "t", "b", "");
  EXPECT_TRUE(again.same(first)) << again.text();
  EXPECT_TRUE(server.Calls().empty());
}

TEST_F(ToastTest, ReconnectsAfterTheBusRestarts) {
  auto bus = std::make_unique<TestBus>(Socket());
  ASSERT_TRUE(bus->Ready());
  auto server = std::make_unique<NotifyServer>(bus->Address());
  ASSERT_TRUE(server->Ok());
  Toaster toaster(Options{.BusAddress = bus->Address()});
  auto [c, cancel] = Budget();
  ASSERT_TRUE(toaster.Native(c, "before", "b", "").ok());

  server.reset();
  bus->Stop();
  bus = std::make_unique<TestBus>(Socket());
  ASSERT_TRUE(bus->Ready());
  server = std::make_unique<NotifyServer>(bus->Address());
  ASSERT_TRUE(server->Ok());
  const base::Error err = toaster.Native(c, "after", "b", "");
  EXPECT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(server->Calls().size(), 1u);
  EXPECT_EQ(server->Calls()[0].Summary, "after");
}

// Threads of this process, and how many of them bear the toast worker's name.
std::pair<int, int> Threads() {
  int all = 0, workers = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    all++;
    if (name == kWorkerName) workers++;
  }
  return {all, workers};
}

// One toaster, on the session bus named by the environment: one worker thread and one
// connection serve every caller.
TEST_F(ToastTest, ToasterHasOneWorker) {
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { std::filesystem::remove_all(path); }
  } dir{fmt::format("/tmp/qv-toast-process-{}", getpid())};
  std::filesystem::create_directories(dir.path);
  TestBus bus(dir.path + "/bus");
  ASSERT_TRUE(bus.Ready());
  NotifyServer server(bus.Address());
  ASSERT_TRUE(server.Ok());
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1), 0);
  Toaster toaster;

  auto [c, cancel] = Budget();
  ASSERT_TRUE(toaster.Native(c, "first", "b", "").ok());
  const auto [before, workers] = Threads();
  EXPECT_EQ(workers, 1);

  // Four callers at once: one notice being shown, three queued, and no thread beyond the callers.
  server.HoldNext();
  std::atomic<int> failures = 0;
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&, t, c = c] {
      for (int i = 0; i < 3; i++)
        if (!toaster.Native(c, fmt::format("{}.{}", t, i), "b", "").ok()) failures++;
    });
  }
  ASSERT_TRUE(server.WaitHolding());
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (toaster.QueuedForTest() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(toaster.QueuedForTest(), 3u);
  EXPECT_EQ(Threads(), std::make_pair(before + 4, 1));
  server.Release();
  callers.clear();

  EXPECT_EQ(failures, 0);
  const auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 13u);
  std::set<std::string> senders;
  for (const auto& call : calls) senders.insert(call.Sender);
  EXPECT_EQ(senders.size(), 1u);
}

}  // namespace
}  // namespace quorvin::servercore::notification::toast
