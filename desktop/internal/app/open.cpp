// Opening the console and deep links through one-time login URLs, the deep-link gate, the
// tray's status and incident poll, and the start-at-login check mark.
#include <fmt/format.h>

#include "base/context/ticker.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "desktop/internal/app/app.h"

namespace quorvin::desktop::app {

namespace {

// Caps the activation queue: once eight distinct targets wait, a ninth pushes out the oldest one.
constexpr size_t kMaxPending = 8;
// Two opens of the same target key less than 1.5 seconds apart count as one, so a double click or
// a repeated deep link opens a single browser tab.
constexpr Duration kOpenDedupe = base::time::Millisecond * 1500;
constexpr Duration kPollEvery = base::time::Second * 60;
constexpr Duration kPollLimit = base::time::Second * 5;

}  // namespace

// Returns false when no scheme check is wired, when the platform reports no support, or when
// registration fails; only the last case is logged.
bool App::claimDeepLinks() {
  if (!schemeSupported || !schemeSupported()) return false;
  if (Error e = registerScheme()) {
    base::log::Printf("register url scheme (native notifications keep console links): {}", e.text());
    return false;
  }
  return true;
}

// Only the first 64 characters of a malformed link reach the log, quoted.
void App::openFromDeepLink(const std::string& text) {
  Result<Target> t = deeplink::Parse(text);
  if (!t) {
    base::log::Printf("ignoring malformed deep link: {}", base::text::QuotePrefix(text, 64));
    return;
  }
  handleTarget(*t);
}

// The gate flags are read under gateMu, but openTarget runs after the lock is released, so minting
// a login URL and starting the browser never hold the gate.
void App::handleTarget(const Target& t) {
  {
    base::MutexLock l(gateMu);
    if (!trayReady || serverSwapping) {
      enqueueLocked(t);
      return;
    }
  }
  openTarget(t);
}

void App::queueTarget(const Target& t) {
  base::MutexLock l(gateMu);
  enqueueLocked(t);
}

// The caller must hold gateMu. A target whose Key is already queued is ignored. With eight targets
// waiting, a new distinct one drops the front entry and is appended.
void App::enqueueLocked(const Target& t) {
  const std::string key = t.Key();
  for (const Target& p : pending)
    if (p.Key() == key) return;
  if (pending.size() >= kMaxPending) {
    base::log::Printf("pending activation queue full; dropped {}", pending.front().Key());
    pending.pop_front();
  }
  pending.push_back(t);
}

// The change callback edits both flags under the lock. The queue is drained and returned only if
// the tray is ready and no server swap is running afterwards; otherwise it stays as it is and the
// result is empty.
std::vector<Target> App::openGate(const std::function<void(bool&, bool&)>& change) {
  base::MutexLock l(gateMu);
  change(trayReady, serverSwapping);
  if (!trayReady || serverSwapping) return {};
  std::vector<Target> out(pending.begin(), pending.end());
  pending.clear();
  return out;
}

// Entries 1.5 seconds old or more are pruned before the check. Example: an open at t=0 blocks the
// same key at t=1.0, but at t=1.6 the entry is gone and the open is claimed. The injected clock is
// used when set.
bool App::claimOpen(const Target& t) {
  const Time at = now ? now() : base::time::Now();
  const std::string key = t.Key();
  base::MutexLock l(openMu);
  std::erase_if(lastOpens, [&](const auto& e) { return at.Sub(e.second) >= kOpenDedupe; });
  if (lastOpens.count(key) > 0) return false;
  lastOpens[key] = at;
  return true;
}

// Only incident and storm targets pass their kind and ID into the login URL; any other kind mints
// the default login. Both kinds of failure send a notice with an empty link.
void App::openTarget(const Target& t) {
  if (!claimOpen(t)) return;
  LoginTarget login;
  if (t.Kind == deeplink::kIncident || t.Kind == deeplink::kStorm) login = LoginTarget{t.Kind, t.ID};
  auto s = server();
  Result<std::string> url = s ? s->MintLoginURL(login) : Result<std::string>(base::errors::New("no server"));
  if (!url) {
    base::log::Printf("mint login url: {}", url.error().text());
    if (notifier) notifier->SendURL(strings.BrowserFailTitle, strings.LoginFailBody, "");
    return;
  }
  if (Error e = openBrowser(*url)) {
    base::log::Printf("open console: {}", e.text());
    if (notifier) notifier->SendURL(strings.BrowserFailTitle, strings.BrowserFailBody, "");
  }
}

void App::openConsole() { openTarget(Target{}); }

// The default Target stands for the console, so an early activation is replayed as a console open
// once the gate opens.
void App::onActivation() {
  {
    base::MutexLock l(gateMu);
    // Before the tray is ready there is nothing to open yet: the console waits in the gate.
    if (!trayReady) {
      enqueueLocked(Target{});
      return;
    }
  }
  openConsole();
}

// Only wakes pollTrayState early; the result of TrySend is discarded, so a send that does not go
// through is dropped.
void App::onIncidentsChanged() { (void)incidentKick.TrySend(1); }

// Example: Warn with 3 incidents and stale data gives StateWarn formatted with "3", followed by
// StaleSuffix. Warn with 0 incidents shows the OK text. The time is local HH:MM, or a dash when no
// update has happened yet.
void App::onStatusChanged(status::State s, const status::Inputs& in) {
  auto t = tray();
  if (!t) return;
  std::string text;
  switch (s) {
    case status::State::Warn:
      text = in.IncidentCount > 0 ? i18n::Format(strings.StateWarn, {std::to_string(in.IncidentCount)})
                                  : strings.StateOK;
      if (in.IncidentsStale) text += strings.StaleSuffix;
      break;
    case status::State::Busy: text = strings.StateBusy; break;
    case status::State::Error: text = strings.StateError; break;
    default: text = strings.StateOK; break;
  }
  std::string when = "—";
  if (!in.LastUpdate.IsZero()) {
    const auto f = base::time::Local(in.LastUpdate).Fields();
    when = fmt::format("{:02d}:{:02d}", f.hour, f.minute);
  }
  t->SetState(s, i18n::Format(strings.TooltipFormat, {text, when}));
}

void App::pushStatus() {
  auto [s, in] = status->Current();
  onStatusChanged(s, in);
}

// poll returns false only when its count fails because the outer context ended. Any other failure
// is shown as zero incidents marked stale.
void App::pollTrayState(const Context& ctx) {
  auto poll = [&]() -> bool {
    auto limit = base::context::WithTimeout(ctx, kPollLimit);
    if (syncUpdateNotify) syncUpdateNotify(limit.ctx);
    auto s = server();
    Result<int64_t> n = s ? s->OpenIncidentCount(limit.ctx) : Result<int64_t>(base::errors::New("no server"));
    if (!n) {
      if (ctx.Done()) return false;
      base::log::Printf("open incident count: {}", n.error().text());
      status->SetIncidents(0, true);
      return true;
    }
    status->SetIncidents(*n, false);
    return true;
  };
  if (!poll()) return;
  // The ticker and the kick are waited for together: a waiter thread per source would outlive
  // the loop, so the loop waits on the kick with the ticker's period as its bound.
  Time next = base::time::Now().Add(kPollEvery);
  // A kick leaves next untouched, so an early poll does not push back the regular one. Only a
  // timed-out wait moves the deadline 60 seconds forward.
  while (!ctx.Done()) {
    Duration left = next.Sub(base::time::Now());
    if (left < Duration(0)) left = Duration(0);
    auto wait = base::context::WithTimeout(ctx, left);
    Result<int> kicked = incidentKick.Receive(wait.ctx);
    if (ctx.Done()) return;
    if (!kicked) next = base::time::Now().Add(kPollEvery);  // the period passed
    if (!poll()) return;
  }
}

// Does nothing when no autostart reader is wired. A read error is logged and leaves the check mark
// as it was.
void App::syncAutostart() {
  if (!autostartEnabled) return;
  Result<bool> on = autostartEnabled();
  if (!on) {
    base::log::Printf("read autostart: {}", on.error().text());
    return;
  }
  if (auto t = tray()) t->SetAutostartChecked(*on);
}

// Writes the inverse of the current state. A failed read or a failed write shows an error box, and
// the check mark is only changed after a successful write.
void App::toggleAutostart() {
  Result<bool> on = autostartEnabled();
  Error err = on.error();
  if (!err) err = autostartSet(!*on);
  if (err) {
    base::log::Printf("toggle autostart: {}", err.text());
    showError(strings.FatalTitle, strings.AutostartFailed);
    return;
  }
  if (auto t = tray()) t->SetAutostartChecked(!*on);
}

}  // namespace quorvin::desktop::app
