/*
 * Decides when and how the desktop tells the user about a new release, remembering the last
 * announced version in a JSON file under the data root. The scheduled hook compares VersionKey of
 * a status with the stored key, and notifyUpdate sends the notice and records the key. The manual
 * check asks the server with a timeout, shows a delayed "checking" notice from a timer thread,
 * then offers to open the download page and records the key too. The toggle and sync methods keep
 * the tray check mark equal to the negation of the server's "notices disabled" setting, and only
 * https targets are clicked or opened.
 */
#include "desktop/internal/update/update.h"

#include <thread>

#include "base/log/log.h"
#include "base/text/text.h"
#include "desktop/internal/appdata/appdata.h"

namespace quorvin::desktop::update {

namespace ctx = base::context;
namespace errors = base::errors;
using base::Error;

namespace {

// Only a web page over TLS is handed to the browser: the target comes from the network.
bool SafeTarget(std::string_view url) {
  return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

}  // namespace

// A status without a version still yields a non-empty key that can be compared and stored.
std::string VersionKey(const Status& s) { return s.LatestVersion.empty() ? kUnknownVersion : s.LatestVersion; }

State Load(const std::string& root) {
  // No data root means nothing can have been noted.
  if (root.empty()) return {};
  auto text = appdata::ReadFile(root + "/" + kStateFile);
  // A read failure is logged, while a missing file (an empty optional) below returns the empty
  // state silently.
  if (!text) {
    base::log::Printf("read update state: {}", text.error().text());
    return {};
  }
  if (!text->has_value()) return {};
  State s;
  // A malformed file or any schema other than 1 reads as "nothing noted", so the current version
  // will be announced again.
  if (base::json::Unmarshal(**text, s) || s.SchemaVersion != 1) return {};
  return s;
}

Error Save(const std::string& root, State s) {
  if (root.empty()) return errors::New("update: no data directory to save the notice state in");
  // The state arrives by value, so stamping the schema here leaves the caller's copy untouched; a
  // State{0, ...} is saved with schema 1.
  s.SchemaVersion = 1;
  auto text = base::json::Marshal(s);
  if (!text) return text.error();
  return appdata::WriteFile(root, kStateFile, *text);
}

// A cancelled or expired context reports its own error before the fixed "unsupported" one.
base::Result<CheckResult> CheckStore(const base::Context& ctx) {
  if (Error err = ctx.Err()) return err;
  return errors::New("update: store update check is unsupported on this platform");
}

void Notices::OnUpdateAvailable(const Status& s) {
  if (!s.UpdateAvailable) return;
  const std::string key = VersionKey(s);
  const State noted = Load(d_.Root);
  // The key is re-read from the file on every call, so a new Notices over the same root stays
  // quiet about a version already told.
  if (noted.NotifiedVersion == key) return;
  // An update without a version is told only while nothing at all was noted.
  if (s.LatestVersion.empty() && !noted.NotifiedVersion.empty()) return;
  notifyUpdate(key, s);
}

void Notices::notifyUpdate(const std::string& key, const Status& s) {
  const i18n::Strings& t = *d_.Strings;
  const bool version = !s.LatestVersion.empty();
  // The click wording invites a click; the plain wording below is for notices that carry no usable
  // target.
  const std::string click = version ? i18n::Format(t.UpdateAvailable, {s.LatestVersion}) : t.UpdateAvailableNoVersion;
  const std::string plain =
      version ? i18n::Format(t.UpdateAvailablePlain, {s.LatestVersion}) : t.UpdateAvailablePlainNoVersion;
  // A non-https URL is dropped rather than passed on, so such a notice has no target at all.
  const std::string target = SafeTarget(s.DownloadURL) ? s.DownloadURL : "";
  // The click wording needs both a target and a notifier that supports clicks; a non-clickable
  // notifier still receives the https target with the plain text.
  if (!target.empty() && d_.Notifier->Clickable()) {
    d_.Notifier->SendURL(t.FatalTitle, click, target);
  } else {
    d_.Notifier->SendURL(t.FatalTitle, plain, target);
  }
  // The key is recorded after sending whatever the outcome, so each version is announced at most
  // once while saving succeeds.
  recordNotified(key);
}

void Notices::recordNotified(const std::string& key) {
  // A failed save is only logged, so the same version may be announced again at the next scheduled
  // check.
  if (Error err = Save(d_.Root, State{1, key})) base::log::Printf("save update state: {}", err.text());
}

void Notices::openUpdateTarget(const Status& s) {
  // The browser gets the same https-only rule as the notice target, so a file or plain-http URL is
  // logged, quoted, and never opened.
  if (!SafeTarget(s.DownloadURL)) {
    base::log::Printf("open update page: refused a target that is not an https URL: {}",
                      base::text::Quote(s.DownloadURL));
    return;
  }
  if (Error err = d_.OpenBrowser(s.DownloadURL)) base::log::Printf("open update page: {}", err.text());
}

void Notices::showChecking() { d_.Notifier->SendURL(d_.Strings->MenuCheckUpdate, d_.Strings->UpdateChecking, ""); }

void Notices::CheckForUpdates() {
  bool idle = false;
  // Only the caller that flips the flag from false to true runs a check; a concurrent click just
  // repeats the checking notice and returns.
  if (!manual_check_.compare_exchange_strong(idle, true)) {
    showChecking();
    return;
  }
  // The guard clears the flag on every return below, including the failure path.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{manual_check_};
  const i18n::Strings& t = *d_.Strings;

  // The checking notice shows only when the check takes longer than CheckingNoticeAfter.
  ctx::CancelGuard timer_scope = ctx::WithCancel(ctx::Context::Background());
  // The timer thread shows the checking notice only if the cancel after the check has not cut its
  // sleep short, so a fast answer shows no notice.
  std::jthread timer([this, scope = timer_scope.ctx] {
    if (!scope.Sleep(d_.CheckingNoticeAfter)) showChecking();
  });

  const int64_t start = base::time::SteadyNanos();
  // Starting from an error means a missing server is reported like a failed check.
  base::Result<Status> st = errors::New("updatecheck: no server running");
  // CurrentServer may be an empty function or may return null during start or a restart.
  if (Server* srv = d_.CurrentServer ? d_.CurrentServer() : nullptr) {
    auto [scope, cancel] = ctx::WithTimeout(ctx::Context::Background(), d_.ManualCheckLimit);
    st = srv->CheckUpdatesNow(scope);
  }
  // The duration is taken before the timer is stopped so the log reflects only the server call.
  const base::time::Duration took(base::time::SteadyNanos() - start);
  // Cancelling before the join matters: a bare join would wait out the rest of CheckingNoticeAfter
  // and the notice would appear after the answer.
  timer_scope.cancel();
  timer.join();
  base::log::Printf("manual update check took {}", took.Round(base::time::Millisecond).String());

  // The user sees only a generic failure box; the detailed cause goes to the log.
  if (!st) {
    base::log::Printf("check update: {}", st.error().text());
    d_.ShowError(t.MenuCheckUpdate, t.UpdateFailed);
    return;
  }
  if (st->UpdateAvailable) {
    const std::string ask = st->LatestVersion.empty() ? t.UpdateAvailableAskNoVersion
                                                      : i18n::Format(t.UpdateAvailableAsk, {st->LatestVersion});
    if (d_.Confirm(t.MenuCheckUpdate, ask)) openUpdateTarget(*st);
    // Whatever the answer: the scheduled notice does not announce this version again.
    recordNotified(VersionKey(*st));
    return;
  }
  // The up-to-date box shows the running app's version, not the server's latest version.
  d_.ShowInfo(t.MenuCheckUpdate, i18n::Format(t.UpdateNone, {kAppVersion}));
}

void Notices::ToggleUpdateNotify() {
  const i18n::Strings& t = *d_.Strings;
  // The default error covers the no-server case, so the error box below also appears when no
  // server is running.
  Error err = errors::New("no server running");
  bool was_disabled = false;
  if (Server* srv = d_.CurrentServer ? d_.CurrentServer() : nullptr) {
    auto [scope, cancel] = ctx::WithTimeout(ctx::Context::Background(), d_.ToggleLimit);
    auto disabled = srv->UpdateNoticesDisabled(scope);
    if (!disabled) {
      err = disabled.error();
    } else {
      was_disabled = *disabled;
      // Both calls share one ToggleLimit timeout; the new value is the inverse of the read one.
      err = srv->SetUpdateNoticesDisabled(scope, !was_disabled);
    }
  }
  // Any failure, whether no server, a failed read or a failed write, leaves the check mark
  // untouched.
  if (err) {
    base::log::Printf("toggle update notices: {}", err.text());
    d_.ShowError(t.FatalTitle, t.UpdateNotifyFailed);
    return;
  }
  // Notices are on now exactly when they were disabled before.
  if (d_.SetUpdateNotifyChecked) d_.SetUpdateNotifyChecked(was_disabled);
}

void Notices::ShowAbout() { d_.ShowInfo(d_.Strings->MenuAbout, i18n::Format(d_.Strings->AboutBody, {kAppVersion})); }

void Notices::SyncUpdateNotify(const base::Context& ctx) {
  // Without a tray there is no mark to set, so the server is not even asked.
  if (!d_.SetUpdateNotifyChecked) return;
  Server* srv = d_.CurrentServer ? d_.CurrentServer() : nullptr;
  if (srv == nullptr) return;
  auto disabled = srv->UpdateNoticesDisabled(ctx);
  // A failed read leaves the mark as it was; the mark is checked when notices are not disabled.
  if (disabled) d_.SetUpdateNotifyChecked(!*disabled);
}

}  // namespace quorvin::desktop::update
