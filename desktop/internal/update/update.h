// Update notices of the desktop: update.json in the data root remembers the last version the
// user was told about, and Notices tells the user once per version, answers the tray's manual
// check, switches the notices and shows the About box, over roles the application wires.
// Load and Save may run from any task (the last rename wins); Notices is thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "desktop/internal/i18n/i18n.h"
#include "desktop/internal/notify/notify.h"

namespace quorvin::desktop::update {

constexpr const char* kStateFile = "update.json";
constexpr const char* kAppVersion = "v0.5.0";
// The version key of an update reported without a version.
constexpr const char* kUnknownVersion = "store-unknown";

struct State {
  int SchemaVersion = 0;
  std::string NotifiedVersion;

  bool operator==(const State&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("schema_version", &State::SchemaVersion),
                              Field("notified_version", &State::NotifiedVersion));
  }
};

// The state in root/update.json; the empty state when root is empty or the file is missing,
// unreadable (logged "read update state: <cause>"), not JSON, or of another schema version.
State Load(const std::string& root);
// Writes the state with schema version 1, owner-only, through a temporary file. With an empty
// root: "update: no data directory to save the notice state in".
base::Error Save(const std::string& root, State s);

struct CheckResult {
  std::string LatestVersion;
  bool Available = false;
};

// The store query of a packaged app. There is no app store on Linux: always the error
// "update: store update check is unsupported on this platform".
base::Result<CheckResult> CheckStore(const base::Context& ctx);

// What the notices read of the server's update status.
struct Status {
  std::string InstallType;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  std::string DownloadURL;
};

// The server, as the notices use it.
class Server {
 public:
  virtual ~Server() = default;
  virtual base::Result<Status> CheckUpdatesNow(const base::Context& ctx) = 0;
  virtual base::Result<bool> UpdateNoticesDisabled(const base::Context& ctx) = 0;
  virtual base::Error SetUpdateNoticesDisabled(const base::Context& ctx, bool disabled) = 0;
};

struct Deps {
  std::string Root;  // the data root holding update.json
  const i18n::Strings* Strings = nullptr;
  // The running server, or null while there is none (before start, during a restart).
  std::function<Server*()> CurrentServer;
  notify::Notifier* Notifier = nullptr;
  std::function<void(std::string_view title, std::string_view body)> ShowError, ShowInfo;
  std::function<bool(std::string_view title, std::string_view body)> Confirm;
  std::function<base::Error(std::string_view url)> OpenBrowser;
  // Sets the tray's "Notify about new versions" check mark; empty while there is no tray.
  std::function<void(bool checked)> SetUpdateNotifyChecked;
  // How long a manual check runs before the checking notice shows.
  base::time::Duration CheckingNoticeAfter = base::time::Millisecond * 1500;
  base::time::Duration ManualCheckLimit = base::time::Second * 90;
  base::time::Duration ToggleLimit = base::time::Second * 5;
};

class Notices {
 public:
  explicit Notices(Deps d) : d_(std::move(d)) {}

  // The server's hook after a scheduled check found an update while notices are on: tells the
  // user unless update.json shows they were told about this version already.
  void OnUpdateAvailable(const Status& s);
  // The tray's "Check for updates"; blocks its task for the check and the answer box. A second
  // request while one runs only shows the checking notice.
  void CheckForUpdates();
  // The tray's "Notify about new versions".
  void ToggleUpdateNotify();
  // The tray's "About".
  void ShowAbout();
  // Sets the check mark from the server's setting.
  void SyncUpdateNotify(const base::Context& ctx);

 private:
  void notifyUpdate(const std::string& key, const Status& s);
  void openUpdateTarget(const Status& s);
  void recordNotified(const std::string& key);
  void showChecking();

  const Deps d_;
  std::atomic<bool> manual_check_{false};
};

// The version key of a status: its latest version, or kUnknownVersion without one.
std::string VersionKey(const Status& s);

}  // namespace quorvin::desktop::update
