// The update check: asks the maker's release catalogue (or, for a store install, the desktop's
// store query) whether a newer release exists and keeps the answer as a Status that the console
// and the desktop read. New gives none (null) when the check is switched off; callers hold the
// service by pointer and test it. Thread-safe: checks are serialised by one mutex, the status is
// guarded by another (lock order: check, then status); OnUpdate runs outside both.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "server-core/settings/service.h"
#include "server-core/updatecheck/client.h"
#include "server-core/updatecheck/version.h"

namespace quorvin::servercore::updatecheck {

using base::time::Time;

inline constexpr char kInstallServer[] = "server";
inline constexpr char kInstallDesktop[] = "desktop";
inline constexpr char kInstallStore[] = "store";

inline constexpr char kEnvBaseURL[] = "QUORVIN_UPDATE_BASE_URL";
inline constexpr char kEnvAutoUpdate[] = "QUORVIN_AUTO_UPDATE";
inline constexpr char kEnvUpdateCron[] = "QUORVIN_UPDATE_CRON";

// Deployment values.
inline constexpr char kDefaultBaseURL[] = "https://releases.quorvin.app";
inline constexpr char kDownloadPageURL[] = "https://quorvin.app/download";
inline constexpr char kStoreListingURL[] = "https://quorvin.app/store";

// At most this much of the catalogue is read.
inline constexpr size_t kMaxCatalogBytes = size_t{4} << 20;

// "updatecheck: disabled": CheckNow of a switched-off check.
const Error& ErrDisabled();

// The store's answer.
struct CheckResult {
  std::string LatestVersion;
  bool Available = false;
};

struct Status {
  std::string InstallType;
  std::string CurrentVersion;
  std::string LatestVersion;
  bool UpdateAvailable = false;
  bool ProductChecked = false;
  std::string DownloadURL;
  std::string LatestAgentVersion;
  bool AutoUpdate = false;
  std::string UpdateSchedule;
  Time CheckedAt;

  bool operator==(const Status&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = Status;
    return base::json::Fields(
        Field("install_type", &T::InstallType), Field("current_version", &T::CurrentVersion),
        Field("latest_version", &T::LatestVersion), Field("update_available", &T::UpdateAvailable),
        Field("product_checked", &T::ProductChecked), Field("download_url", &T::DownloadURL),
        Field("latest_agent_version", &T::LatestAgentVersion, kOmitEmpty),
        Field("auto_update", &T::AutoUpdate), Field("update_schedule", &T::UpdateSchedule, kOmitEmpty),
        Field("checked_at", &T::CheckedAt));
  }
};

struct Config {
  std::string InstallType;  // "server", "desktop" or "store"
  std::string CurrentVersion;
  std::string BaseURL;  // empty: QUORVIN_UPDATE_BASE_URL, else kDefaultBaseURL; "off" switches off
  std::function<Result<CheckResult>(const Context&)> Checker;  // the store's query; may be empty
  std::function<void(const Status&)> OnUpdate;                 // may be empty
  settings::Service* Settings = nullptr;                       // source of update_notice_disabled
  HTTPClient Client;                                             // empty: CurlClient(30 s)
  base::time::Clock Now;                                       // empty: the system clock
};

class Service {
 public:
  // Null, after logging why, when the check is switched off. Reads the environment once.
  static std::unique_ptr<Service> New(Config cfg);

  // One scheduled check: logs a failure; calls OnUpdate when an update is available and notices
  // are not switched off.
  void RunOnce(const Context& ctx);
  // One check on demand; never calls OnUpdate.
  Result<updatecheck::Status> CheckNow(const Context& ctx);
  // The last published status, and whether one is known (always, once New succeeded).
  std::pair<updatecheck::Status, bool> Status() const;
  // True when the setting update_notice_disabled is on.
  bool NoticesDisabled(const Context& ctx) const;

 private:
  explicit Service(Config cfg) : cfg_(std::move(cfg)) {}
  Result<updatecheck::Status> Check(const Context& ctx);
  void Publish(const updatecheck::Status& s);
  Result<std::map<std::string, std::string>> FetchCatalog(const Context& ctx) const;

  Config cfg_;
  std::string base_;        // without trailing "/"
  std::string product_id_;  // "server" or "desktop"
  std::string download_url_;

  std::mutex check_mu_;
  mutable base::Mutex status_mu_;
  updatecheck::Status status_ GUARDED_BY(status_mu_);
  bool known_ GUARDED_BY(status_mu_) = false;
};

// CheckNow of a service that may be null: ErrDisabled then.
Result<Status> CheckNow(Service* s, const Context& ctx);

}  // namespace quorvin::servercore::updatecheck
