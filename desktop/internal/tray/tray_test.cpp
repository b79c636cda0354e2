/*
 * Tests the tray against a private bus with a test watcher, a host and handlers that record what
 * they see. Each test builds the bus, a TestWatcher when a panel is needed, and a Host that reads
 * the item's properties and calls its methods. It then starts the tray's Run on its own thread
 * through Running and checks the results. Handlers append tags to a Recorder, and the waits on it,
 * on the watcher and in eventually all give up after kPatience. Running's Stop calls Quit and
 * joins before the bus and Recorder go away.
 */
#include "desktop/internal/tray/tray.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server-core/notification/toast/testing_bus.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvin::desktop::tray {
namespace {

using namespace std::chrono_literals;
// The upper bound for every wait in these tests; a passing test returns as soon as its condition
// holds, so this only matters on failure.
constexpr auto kPatience = 20s;

using servercore::notification::toast::TestBus;

// A minimal StatusNotifierWatcher on the test bus, run by its own thread: records every item
// that registers. Destroying it drops its name, as a panel that goes away does.
class TestWatcher {
 public:
  // Each setup step runs only if the previous one succeeded, and ok_ records whether the whole
  // chain did; the thread starts either way and its loop copes with a bus that never connected.
  explicit TestWatcher(const std::string& address) : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   kVtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0);
    ok_ = r >= 0;
    // The watcher thread is started last, after the vtable and the name are in place, so no call
    // can be dispatched to a half-built watcher.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  // The stop request alone would wait out the poll timeout, so the eventfd write wakes the loop at
  // once; the bus is closed only after the join, because the thread still uses it until then.
  ~TestWatcher() {
    thread_.request_stop();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    thread_.join();
    sd_bus_flush_close_unref(bus_);
    close(wake_);
  }
  bool Ok() const { return ok_; }
  // True once at least n registrations were recorded; false when kPatience ran out first.
  bool WaitItems(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kPatience, [&] { return items_.size() >= n; });
  }
  std::vector<std::string> Items() {
    std::lock_guard l(mu_);
    return items_;
  }

 private:
  // Records the service string the item sent, under the lock, and wakes WaitItems; the empty reply
  // completes the method call for the caller.
  static int registerItem(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* w = static_cast<TestWatcher*>(self);
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    {
      std::lock_guard l(w->mu_);
      w->items_.push_back(service);
      w->cv_.notify_all();
    }
    return sd_bus_reply_method_return(m, "");
  }
  // The watcher serves a single method, RegisterStatusNotifierItem taking one string, and none of
  // the properties or signals a full watcher would have.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &TestWatcher::registerItem,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  // Each pass empties the eventfd, dispatches bus messages until none are left, then sleeps in
  // poll on both fds; the 200 ms timeout makes the stop check run even if no wake arrives.
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      uint64_t n;
      while (read(wake_, &n, sizeof n) > 0) {
      }
      while (ok_ && sd_bus_process(bus_, nullptr) > 0) {
      }
      // When the bus never connected, the second fd is -1, which poll ignores, so the loop only
      // waits on the eventfd.
      pollfd fds[2] = {{wake_, POLLIN, 0}, {ok_ ? sd_bus_get_fd(bus_) : -1, POLLIN, 0}};
      if (ok_) fds[1].events = static_cast<short>(sd_bus_get_events(bus_));
      poll(fds, 2, 200);
    }
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
  std::jthread thread_;
};

// What the handlers saw, in order, from any thread.
class Recorder {
 public:
  void Add(std::string what) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(what));
    cv_.notify_all();
  }
  size_t Count(const std::string& what) {
    std::lock_guard l(mu_);
    return std::count(seen_.begin(), seen_.end(), what);
  }
  // Waits until the tag has been seen at least n times, counting repeats; false when patience runs
  // out.
  bool WaitFor(const std::string& what, size_t n = 1, std::chrono::seconds patience = kPatience) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, patience, [&] { return std::count(seen_.begin(), seen_.end(), what) >= long(n); });
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Every handler appends its tag to rec. They capture rec by reference, so each test declares its
// Recorder before the Tray, and the Tray's destructor joins its handler threads before rec is
// destroyed.
Handlers recording(Recorder& rec) {
  return Handlers{
      .OnReady = [&rec] { rec.Add("ready"); },
      .OnOpenConsole = [&rec] { rec.Add("console"); },
      .OnOpenTarget = [&rec](const std::string& link) { rec.Add("target:" + link); },
      .OnRetryAgent = [&rec] { rec.Add("retry"); },
      .OnToggleAutostart = [&rec] { rec.Add("autostart"); },
      .OnToggleUpdateNotify = [&rec] { rec.Add("updatenotify"); },
      .OnCheckUpdate = [&rec] { rec.Add("checkupdate"); },
      .OnAbout = [&rec] { rec.Add("about"); },
      .OnExit = [&rec] { rec.Add("exit"); },
      .OnIconLost = [&rec] { rec.Add("iconlost"); },
  };
}

// The values follow MenuTexts' field order, so "Check" is the CheckUpdate label and "Notify" the
// UpdateNotify one, as the expected menus below show.
MenuTexts texts() { return {"Open", "Retry", "Autostart", "Check", "Notify", "About", "Exit"}; }

// The tray under test, run by a thread of its own as the application's main thread would.
class Running {
 public:
  Running(Tray& tray) : tray_(tray) {
    thread_ = std::jthread([this] { err_ = tray_.Run(); });
  }
  ~Running() { (void)Stop(); }
  // Quit ends Run and the join waits for its thread to set err_; a second call finds the thread no
  // longer joinable and only returns the stored result.
  Error Stop() {
    if (thread_.joinable()) {
      tray_.Quit();
      thread_.join();
    }
    return err_;
  }

 private:
  Tray& tray_;
  Error err_;
  std::jthread thread_;
};

// A host's view of the item: its own connection to the test bus.
class Host {
 public:
  // The same setup chain as the watcher's, without a vtable or a name, since the host only makes
  // calls.
  explicit Host(const std::string& address) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    ok_ = r >= 0;
  }
  ~Host() { sd_bus_flush_close_unref(bus_); }
  bool Ok() const { return ok_; }

  // The first (22 px) pixmap of IconPixmap; empty on failure.
  std::vector<uint8_t> Icon(const std::string& item) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<uint8_t> out;
    if (sd_bus_get_property(bus_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                            "IconPixmap", &err, &reply, "a(iiay)") >= 0) {
      readPixmaps(reply, out);
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return out;
  }

  // ToolTip is a struct of icon name, pixmaps, title and body; the pixmaps are read and discarded
  // so the reader gets to the title, which is the only part returned; on any failure the result is
  // empty.
  std::string ToolTip(const std::string& item) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::string out;
    if (sd_bus_get_property(bus_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                            "ToolTip", &err, &reply, "(sa(iiay)ss)") >= 0) {
      const char *icon = nullptr, *title = nullptr, *body = nullptr;
      std::vector<uint8_t> ignored;
      if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0 &&
          sd_bus_message_read(reply, "s", &icon) >= 0 && readPixmaps(reply, ignored) &&
          sd_bus_message_read(reply, "ss", &title, &body) >= 0)
        out = title;
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return out;
  }

  // A generic call with two int32 arguments, used below for the item's Activate(x, y); true when
  // the call got a non-error reply.
  bool Call(const std::string& item, const char* path, const char* iface, const char* method,
            const char* types, int32_t a, int32_t b) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, item.c_str(), path, iface, method, &err, &reply, types, a, b);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return r >= 0;
  }

  // Sends a dbusmenu Event for item id: the "clicked" event with an empty string variant as data
  // and timestamp 0.
  bool Click(const std::string& item, int32_t id) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &err,
                               &reply, "isvu", id, "clicked", "s", "", uint32_t{0});
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return r >= 0;
  }

  // toggle stays -1 when the entry carries no toggle-state property, so plain items compare equal
  // to the three-field initialisers in the tests.
  struct Entry {
    int32_t id;
    std::string label, type;
    int32_t toggle = -1;
    bool operator==(const Entry&) const = default;
  };
  // The menu's top-level entries as GetLayout gives them.
  std::vector<Entry> Menu(const std::string& item) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<Entry> out;
    // Asks for the layout from the root (id 0) with recursion depth -1 and an empty property list;
    // the trailing 0 is that list's element count.
    int r = sd_bus_call_method(bus_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &err,
                               &reply, "iias", 0, -1, 0);
    uint32_t rev = 0;
    int32_t root = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "u", &rev);
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_read(reply, "i", &root);
    if (r >= 0) r = sd_bus_message_skip(reply, "a{sv}");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "v");
    // Walks the root's children, each a variant holding (id, properties, children);
    // enter_container returns 0 at the end of the array, which ends the loop.
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)")) > 0) {
      Entry e;
      r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      if (r >= 0) r = sd_bus_message_read(reply, "i", &e.id);
      if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{sv}");
      while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(reply, "s", &key);
        const std::string k = key ? key : "";
        const char* s = nullptr;
        // Only toggle-state, label and type are kept; toggle-type is read to consume its value but
        // dropped, and every other property is skipped.
        if (k == "toggle-state") r = sd_bus_message_read(reply, "v", "i", &e.toggle);
        else if (k == "label" || k == "type" || k == "toggle-type") {
          r = sd_bus_message_read(reply, "v", "s", &s);
          if (k == "label") e.label = s;
          if (k == "type") e.type = s;
        } else {
          r = sd_bus_message_skip(reply, "v");
        }
        if (r >= 0) r = sd_bus_message_exit_container(reply);
      }
      if (r >= 0) r = sd_bus_message_exit_container(reply);
      // Grandchildren are skipped, so only top-level entries are returned; an entry is appended
      // only when every read for it succeeded.
      if (r >= 0) r = sd_bus_message_skip(reply, "av");
      if (r >= 0) r = sd_bus_message_exit_container(reply);
      if (r >= 0) r = sd_bus_message_exit_container(reply);
      if (r >= 0) out.push_back(e);
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return out;
  }

 private:
  // Reads one a(iiay) value and copies only the first pixmap's bytes into first; width and height
  // are read but not returned. True when the whole array was consumed without error.
  static bool readPixmaps(sd_bus_message* m, std::vector<uint8_t>& first) {
    int r = sd_bus_message_enter_container(m, 'a', "(iiay)");
    bool got = false;
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iiay")) > 0) {
      int32_t w = 0, h = 0;
      const void* data = nullptr;
      size_t n = 0;
      r = sd_bus_message_read(m, "ii", &w, &h);
      if (r >= 0) r = sd_bus_message_read_array(m, 'y', &data, &n);
      if (r >= 0 && !got) {
        first.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
        got = true;
      }
      if (r >= 0) r = sd_bus_message_exit_container(m);
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    return r >= 0;
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
};

// Polls cond until it holds or the patience runs out.
template <class F>
bool eventually(F cond) {
  // The condition is checked every 20 ms, plus once more after the deadline, so a condition that
  // holds right at the end still counts.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(Tray, RegistersShowsStateAndServesTheMenu) {
  TestBus bus;
  ASSERT_TRUE(bus.Ready()) << "dbus-daemon did not start";
  TestWatcher watcher(bus.Address());
  ASSERT_TRUE(watcher.Ok());
  Host host(bus.Address());
  ASSERT_TRUE(host.Ok());
  Recorder rec;
  Tray tray(recording(rec), texts());
  tray.SetBusAddress(bus.Address());
  Running run(tray);

  // The tray's registration with the watcher is the first sign that Run connected; the watcher
  // must have recorded exactly the name ItemName reports.
  ASSERT_TRUE(watcher.WaitItems(1));
  const std::string item = tray.ItemName();
  EXPECT_EQ(watcher.Items()[0], item);
  ASSERT_TRUE(rec.WaitFor("ready"));
  // The icon starts Busy with the plain product name as its tooltip.
  EXPECT_EQ(host.Icon(item), Pixmap(State::Busy, 22));
  EXPECT_EQ(host.ToolTip(item), "Quorvin");

  tray.SetState(State::Warn, "Quorvin: 2 open incidents");
  // The new state reaches the bus asynchronously, so the tooltip is polled; once it shows, the
  // icon is expected to have changed with it.
  EXPECT_TRUE(eventually([&] { return host.ToolTip(item) == "Quorvin: 2 open incidents"; }));
  EXPECT_EQ(host.Icon(item), Pixmap(State::Warn, 22));
  EXPECT_NE(Pixmap(State::Warn, 22), Pixmap(State::Error, 22));

  using E = Host::Entry;
  // With no flags set, the Retry entry is absent and both checkboxes report toggle-state 0;
  // separators carry ids 100 and 101 and no label.
  const std::vector<E> plain = {{1, "Open", ""},        {100, "", "separator"}, {4, "Autostart", "", 0},
                                {6, "Check", ""},       {7, "Notify", "", 0},   {5, "About", ""},
                                {101, "", "separator"}, {3, "Exit", ""}};
  EXPECT_EQ(host.Menu(item), plain);

  tray.ShowRetryAgent(true);
  tray.SetAutostartChecked(true);
  tray.SetUpdateNotifyChecked(true);
  // After the three flag calls, Retry appears right after Open and both toggles read 1; the menu
  // is polled rather than read once.
  const std::vector<E> flagged = {{1, "Open", ""},  {2, "Retry", ""},   {100, "", "separator"},
                                  {4, "Autostart", "", 1}, {6, "Check", ""}, {7, "Notify", "", 1},
                                  {5, "About", ""}, {101, "", "separator"}, {3, "Exit", ""}};
  EXPECT_TRUE(eventually([&] { return host.Menu(item) == flagged; }));

  // Clicks run their handlers; activation (a left click) opens the console.
  ASSERT_TRUE(host.Call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 0, 0));
  EXPECT_TRUE(rec.WaitFor("console"));
  // Ids 2, 4, 6, 7, 5 and 3 map to Retry, Autostart, Check, Notify, About and Exit, matching the
  // tags awaited in the next loop.
  for (int32_t id : {2, 4, 6, 7, 5, 3}) ASSERT_TRUE(host.Click(item, id));
  for (const char* what : {"retry", "autostart", "checkupdate", "updatenotify", "about", "exit"})
    EXPECT_TRUE(rec.WaitFor(what)) << what;

  // Stop returns Run's result, which must test false here, and an orderly Quit must not report the
  // icon as lost.
  EXPECT_FALSE(run.Stop());
  EXPECT_EQ(rec.Count("iconlost"), 0u);
}

TEST(Tray, WatcherRestartReregistersAndAWatcherGoneLosesTheIconOnce) {
  TestBus bus;
  ASSERT_TRUE(bus.Ready()) << "dbus-daemon did not start";
  Recorder rec;
  Tray tray(recording(rec), texts());
  tray.SetBusAddress(bus.Address());
  // kReadd mirrors the interval passed to SetReaddInterval just below, in std::chrono units, for
  // the timing checks at the end.
  constexpr auto kReadd = 1s;  // long enough for the restarted watcher to appear first
  tray.SetReaddInterval(base::time::Second);
  auto watcher = std::make_unique<TestWatcher>(bus.Address());
  Running run(tray);
  ASSERT_TRUE(watcher->WaitItems(1));

  // The panel restarts: its successor gets the item again.
  watcher.reset();
  watcher = std::make_unique<TestWatcher>(bus.Address());
  ASSERT_TRUE(watcher->WaitItems(1));
  EXPECT_EQ(watcher->Items()[0], tray.ItemName());

  // The panel goes for good: six attempts an interval apart, then the icon is lost, once. The
  // sequence starts after the watcher left, so five intervals are a floor a slow machine
  // cannot break.
  watcher.reset();
  const auto gone = std::chrono::steady_clock::now();
  // The elapsed time is measured from the drop of the watcher's name to the iconlost tag, the
  // earliest point at which the re-add sequence can start.
  ASSERT_TRUE(rec.WaitFor("iconlost"));
  const auto after = std::chrono::steady_clock::now() - gone;
  EXPECT_GE(after, 5 * kReadd);
  // Waiting three more intervals gives a repeated report time to show up; the count must still be
  // one.
  std::this_thread::sleep_for(3 * kReadd);
  EXPECT_EQ(rec.Count("iconlost"), 1u);
  EXPECT_FALSE(run.Stop());
}

TEST(Tray, WithoutWatcherRunsHeadlessAndRegistersWhenOneAppears) {
  TestBus bus;
  ASSERT_TRUE(bus.Ready()) << "dbus-daemon did not start";
  Recorder rec;
  Tray tray(recording(rec), texts());
  tray.SetBusAddress(bus.Address());
  // A short interval keeps this test fast while the tray has no watcher to register with.
  tray.SetReaddInterval(base::time::Millisecond * 100);
  Running run(tray);
  // OnReady still fires without a watcher: having no panel does not stop the loop from running.
  ASSERT_TRUE(rec.WaitFor("ready"));

  TestWatcher watcher(bus.Address());
  ASSERT_TRUE(watcher.WaitItems(1));
  EXPECT_EQ(watcher.Items()[0], tray.ItemName());
  // Starting without a watcher and registering later is not an icon loss.
  EXPECT_EQ(rec.Count("iconlost"), 0u);
  EXPECT_FALSE(run.Stop());
}

TEST(Tray, WithoutBusPostsRunInOrderAndHandOversAreChecked) {
  Recorder rec;
  Tray tray(recording(rec), texts());
  // A socket path that does not exist, so connecting fails and the tray runs with no bus at all.
  tray.SetBusAddress("unix:path=/nonexistent/quorvin-test-bus");
  tray.Post([&rec] { rec.Add("early"); });
  Running run(tray);
  ASSERT_TRUE(rec.WaitFor("ready"));
  tray.Post([&rec] { rec.Add("late"); });
  ASSERT_TRUE(rec.WaitFor("late"));
  // The Post made before Run is queued until the loop runs and comes before OnReady; the one made
  // after comes last.
  EXPECT_EQ(rec.Seen(), (std::vector<std::string>{"early", "ready", "late"}));

  // 512 bytes is kMaxHandOver, the longest link accepted, so it reaches OnOpenTarget unchanged;
  // 513 bytes is refused.
  EXPECT_TRUE(tray.HandOver(std::string(512, 'x')));
  EXPECT_TRUE(rec.WaitFor("target:" + std::string(512, 'x')));
  EXPECT_FALSE(tray.HandOver(std::string(513, 'x')));
  EXPECT_TRUE(tray.HandOver(""));  // a plain activation
  EXPECT_TRUE(rec.WaitFor("console"));
  EXPECT_FALSE(run.Stop());
}

}  // namespace
}  // namespace quorvin::desktop::tray
