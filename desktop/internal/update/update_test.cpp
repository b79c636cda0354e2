/*
 * Exercises the update notices through fakes: FakeNotifier collects sent notices under a mutex,
 * FakeServer returns configurable answers and can hold a check until released, and the fixture's
 * Deps callbacks append "kind|title|body" strings, opened URLs and check-mark values to vectors.
 * Expected texts come from the English strings. The tests cover the state file round trip,
 * once-per-version announcements across restarts, the manual check with its delayed notice and
 * concurrency guard, and the toggle, sync and About box.
 */
#include "desktop/internal/update/update.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/testkit/testkit.h"

namespace quorvin::desktop::update {
namespace {

namespace fs = std::filesystem;
using base::time::Millisecond;

// Returns the whole file content; a missing file gives an empty string.
std::string Read(const std::string& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

struct Sent {
  std::string Title, Body, Target;
  bool operator==(const Sent&) const = default;
};

// The mutex is needed because CheckForUpdates' timer thread sends notices from another thread.
class FakeNotifier : public notify::Notifier {
 public:
  bool clickable = true;
  bool Clickable() override { return clickable; }
  void SendURL(std::string_view title, std::string_view body, std::string_view target) override {
    std::lock_guard l(mu);
    sent.push_back({std::string(title), std::string(body), std::string(target)});
  }
  // Swapping the list out means each assertion sees only the notices sent since the previous Take.
  std::vector<Sent> Take() {
    std::lock_guard l(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<Sent> sent;
};

// A server whose check answers `answer`, optionally only once released.
class FakeServer : public Server {
 public:
  base::Result<Status> answer = Status{};
  bool hold = false;
  base::Result<bool> disabled = false;
  std::vector<bool> stored;

  // The check is counted and waiters are woken before blocking, so WaitChecks can see a held check
  // as already started.
  base::Result<Status> CheckUpdatesNow(const base::Context&) override {
    std::unique_lock l(mu_);
    checks_++;
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold; });
    return answer;
  }
  base::Result<bool> UpdateNoticesDisabled(const base::Context&) override { return disabled; }
  base::Error SetUpdateNoticesDisabled(const base::Context&, bool d) override {
    stored.push_back(d);
    return base::Error();
  }
  // Counts all checks since construction, not only held ones.
  void WaitChecks(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return checks_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    hold = false;
    cv_.notify_all();
  }
  void Hold() {
    std::lock_guard l(mu_);
    hold = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int checks_ = 0;
};

class UpdateTest : public ::testing::Test {
 protected:
  // Each callback records into the fixture; Confirm answers with answer_yes_, and the checking
  // delay is cut to 500 ms to keep the test short.
  Deps MakeDeps() {
    return Deps{.Root = dir_.path(),
                .Strings = &strings_,
                .CurrentServer = [this] { return &server_; },
                .Notifier = &notifier_,
                .ShowError = [this](std::string_view t, std::string_view b) { boxes_.push_back("error|" + std::string(t) + "|" + std::string(b)); },
                .ShowInfo = [this](std::string_view t, std::string_view b) { boxes_.push_back("info|" + std::string(t) + "|" + std::string(b)); },
                .Confirm = [this](std::string_view t, std::string_view b) {
                  boxes_.push_back("ask|" + std::string(t) + "|" + std::string(b));
                  return answer_yes_;
                },
                .OpenBrowser = [this](std::string_view url) {
                  opened_.push_back(std::string(url));
                  return base::Error();
                },
                .SetUpdateNotifyChecked = [this](bool c) { checks_.push_back(c); },
                .CheckingNoticeAfter = Millisecond * 500};
  }
  testkit::TempDir dir_;
  i18n::Strings strings_ = i18n::ForLanguage("en", "/logs");
  FakeNotifier notifier_;
  FakeServer server_;
  std::vector<std::string> boxes_, opened_;
  std::vector<bool> checks_;
  bool answer_yes_ = false;
};

// Save stamps schema 1 onto a State with schema 0, writes the file owner-only, and Load reads it
// back; bad contents, an empty root and the store check all fall back or fail.
TEST_F(UpdateTest, StateFile) {
  EXPECT_EQ(Load(dir_.path()), State{});
  ASSERT_TRUE(Save(dir_.path(), State{0, "store-unknown"}).ok());
  const std::string path = dir_.path() + "/update.json";
  EXPECT_EQ(Read(path), R"({"schema_version":1,"notified_version":"store-unknown"})");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Load(dir_.path()), (State{1, "store-unknown"}));
  // A newer schema, truncated JSON and a JSON array each load as the empty state.
  for (const char* bad : {R"({"schema_version":2,"notified_version":"v1"})", "{", "[]"}) {
    std::ofstream(path) << bad;
    EXPECT_EQ(Load(dir_.path()), State{}) << bad;
  }
  EXPECT_EQ(Load(""), State{});
  EXPECT_EQ(Save("", State{}).text(), "update: no data directory to save the notice state in");
  EXPECT_FALSE(CheckStore(base::Context::Background()));
}

// Steps run in order against one update.json: no update sends nothing, the first v0.6.0 is told,
// repeats stay silent even after a restart, v0.7.0 is told, and a versionless update stays silent
// because a version was already noted.
TEST_F(UpdateTest, EachVersionIsAnnouncedOnce) {
  const std::string page = "https://quorvin.app/download";
  const Sent v6{"Quorvin", "New version v0.6.0 is available — click this notification to get it.", page};
  const Sent v7{"Quorvin", "New version v0.7.0 is available — click this notification to get it.", page};
  const Sent none{"Quorvin", "A new version is available — click this notification to get it.", page};
  struct Step {
    bool restart;  // a new Notices over the same update.json
    Status status;
    std::vector<Sent> want;
  } steps[] = {
      {false, {"desktop", "v0.6.0", false, page}, {}},
      {false, {"desktop", "v0.6.0", true, page}, {v6}},
      {false, {"desktop", "v0.6.0", true, page}, {}},
      {true, {"desktop", "v0.6.0", true, page}, {}},
      {false, {"desktop", "v0.7.0", true, page}, {v7}},
      {false, {"store", "", true, page}, {}},  // something was noted: silent
  };
  auto notices = std::make_unique<Notices>(MakeDeps());
  for (size_t i = 0; i < std::size(steps); i++) {
    // A restart builds a fresh Notices, proving the memory lives in the file rather than the
    // object.
    if (steps[i].restart) notices = std::make_unique<Notices>(MakeDeps());
    notices->OnUpdateAvailable(steps[i].status);
    EXPECT_EQ(notifier_.Take(), steps[i].want) << "step " << i;
  }

  // Nothing noted: an update without a version is told once, as "store-unknown".
  fs::remove(dir_.path() + "/update.json");
  // With the file removed nothing is noted, so the versionless update is told once and stored
  // under the "store-unknown" key.
  notices->OnUpdateAvailable({"store", "", true, page});
  notices->OnUpdateAvailable({"store", "", true, page});
  EXPECT_EQ(notifier_.Take(), std::vector<Sent>{none});
  EXPECT_EQ(Load(dir_.path()).NotifiedVersion, "store-unknown");

  // Not clickable, or a target that is not https: the plain text, and no plain-http target.
  notifier_.clickable = false;
  // A non-clickable notifier gets the plain text but keeps the https target; the plain-http URL at
  // v0.9.0 gets the plain text with an empty target.
  notices->OnUpdateAvailable({"desktop", "v0.8.0", true, page});
  notifier_.clickable = true;
  notices->OnUpdateAvailable({"desktop", "v0.9.0", true, "http://quorvin.app/download"});
  EXPECT_EQ(notifier_.Take(), (std::vector<Sent>{{"Quorvin", "New version v0.8.0 is available.", page},
                                                 {"Quorvin", "New version v0.9.0 is available.", ""}}));
}

TEST_F(UpdateTest, ManualCheck) {
  Notices n(MakeDeps());
  const Sent checking{"Check for updates", "Checking for updates…", ""};

  // Answered at once: no checking notice, the up-to-date box with the app's own version.
  server_.answer = Status{"desktop", "v0.5.1", false, ""};
  // The server answers at once, well inside 500 ms, so no checking notice is sent.
  n.CheckForUpdates();
  EXPECT_EQ(boxes_, std::vector<std::string>{"info|Check for updates|You are up to date (v0.5.0)."});
  EXPECT_TRUE(notifier_.Take().empty());

  // A slow check: the checking notice after the delay; a second click meanwhile shows only it.
  boxes_.clear();
  server_.answer = Status{"desktop", "v0.6.0", true, "https://quorvin.app/download"};
  // Held from here, so the next check blocks inside the server until Release.
  server_.Hold();
  std::thread first([&] { n.CheckForUpdates(); });
  // The first check at the up-to-date step counted 1, so reaching 2 means the thread's check has
  // started and the manual flag is set.
  server_.WaitChecks(2);
  // This click finds the flag set and returns at once with only the checking notice.
  n.CheckForUpdates();
  EXPECT_EQ(notifier_.Take(), std::vector<Sent>{checking});
  // The held check's own notice, once its delay has passed.
  std::vector<Sent> late;
  // Polls up to 400 × 50 ms, about 20 s, for the held check's own timer notice, which is due after
  // 500 ms.
  for (int i = 0; i < 400 && late.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    late = notifier_.Take();
  }
  EXPECT_EQ(late, std::vector<Sent>{checking});
  server_.Release();
  first.join();
  // Answered "no": nothing opened, yet the version is noted so the scheduled notice stays quiet.
  EXPECT_EQ(boxes_, std::vector<std::string>{"ask|Check for updates|New version v0.6.0 is available.\n\nGet it now?"});
  EXPECT_TRUE(opened_.empty());
  // The "no" answer still recorded v0.6.0, so the scheduled hook stays silent for it.
  n.OnUpdateAvailable(*server_.answer);
  EXPECT_TRUE(notifier_.Take().empty());

  // "Yes" opens an https page; any other target is refused.
  answer_yes_ = true;
  // This check opens the https page; the next status carries a file URL, which is refused, so only
  // one URL is opened.
  n.CheckForUpdates();
  server_.answer = Status{"desktop", "", true, "file:///etc/passwd"};
  n.CheckForUpdates();
  EXPECT_EQ(opened_, std::vector<std::string>{"https://quorvin.app/download"});

  boxes_.clear();
  // A failed check ends in the generic error box.
  server_.answer = base::errors::New("updatecheck: disabled");
  n.CheckForUpdates();
  EXPECT_EQ(boxes_, std::vector<std::string>{"error|Check for updates|Update check failed — please try again later."});
}

// Toggling twice flips the stored setting each way and sets the check mark to its inverse; a
// failed read stores nothing, keeps the mark and shows the error box.
TEST_F(UpdateTest, ToggleSyncAndAbout) {
  Notices n(MakeDeps());
  server_.disabled = false;
  n.ToggleUpdateNotify();  // notices were on: now off, check mark cleared
  server_.disabled = true;
  n.ToggleUpdateNotify();
  EXPECT_EQ(server_.stored, (std::vector<bool>{true, false}));
  EXPECT_EQ(checks_, (std::vector<bool>{false, true}));

  server_.disabled = base::errors::New("settings: read failed");
  n.ToggleUpdateNotify();
  EXPECT_EQ(checks_.size(), 2u);
  EXPECT_EQ(boxes_, std::vector<std::string>{"error|Quorvin|Couldn't update the new-version notification setting."});

  // Sync with notices not disabled sets the mark to true.
  server_.disabled = false;
  n.SyncUpdateNotify(base::Context::Background());
  EXPECT_EQ(checks_.back(), true);

  boxes_.clear();
  n.ShowAbout();
  EXPECT_EQ(boxes_, std::vector<std::string>{"info|About Quorvin|Quorvin Desktop v0.5.0\nAll-in-one local network monitoring."});
}

}  // namespace
}  // namespace quorvin::desktop::update
