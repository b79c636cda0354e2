/*
 * Builds the update check from Config and the environment and keeps its latest answer as a Status
 * guarded by a mutex. New settles the base URL, the product id and the download link, then
 * publishes a first Status so one is known at once. Check, serialised by check_mu_, starts from
 * the last published Status and takes the agent tag from the release catalogue. It takes the
 * product version from the store Checker if one is set, otherwise from the catalogue, and
 * publishes whenever either was found. RunOnce adds logging and OnUpdate on top of Check; CheckNow
 * returns its result only.
 */
#include "server-core/updatecheck/service.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/settings/keys.h"

namespace quorvin::servercore::updatecheck {

namespace {

namespace errors = base::errors;

// An unset variable reads as empty; a set one is trimmed of surrounding spaces.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::text::TrimSpace(v)) : std::string();
}

// Case-insensitive after trimming, so " TRUE " counts; only "1" and "true" are true.
bool EnvBool(const char* name) {
  const std::string v = base::text::ToLower(Env(name));
  return v == "1" || v == "true";
}

struct CatalogProduct {
  std::string id;
  std::string latestTag;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &CatalogProduct::id), Field("latestTag", &CatalogProduct::latestTag));
  }
};

struct Catalog {
  std::vector<CatalogProduct> products;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("products", &Catalog::products));
  }
};

}  // namespace

const Error& ErrDisabled() {
  static const Error e = errors::New("updatecheck: disabled");
  return e;
}

// A non-empty cfg.BaseURL beats the environment; source names whichever was used, for the log
// line.
std::unique_ptr<Service> Service::New(Config cfg) {
  std::string base = cfg.BaseURL;
  const char* source = "BaseURL";
  if (base.empty()) {
    base = Env(kEnvBaseURL);
    source = kEnvBaseURL;
  }
  // Checked before the default is applied, so "off" from either source, in any case, switches the
  // check off.
  if (base::text::EqualFold(base, "off")) {
    base::log::Printf("updatecheck: disabled by {}=off", source);
    return nullptr;
  }
  if (base.empty()) base = kDefaultBaseURL;
  while (base.ends_with('/')) base.pop_back();

  std::unique_ptr<Service> s(new Service(std::move(cfg)));
  s->base_ = std::move(base);
  const std::string& type = s->cfg_.InstallType;
  // Desktop and store installs both read the "desktop" catalogue entry; any other type reads
  // "server".
  s->product_id_ = (type == kInstallDesktop || type == kInstallStore) ? "desktop" : "server";
  s->download_url_ = type == kInstallStore ? kStoreListingURL : kDownloadPageURL;
  if (!s->cfg_.Client) s->cfg_.Client = CurlClient(base::time::Second * 30);

  updatecheck::Status st;
  st.InstallType = type;
  st.CurrentVersion = s->cfg_.CurrentVersion;
  st.DownloadURL = s->download_url_;
  // Auto-update fields are filled only for server installs, whatever the environment says.
  if (type == kInstallServer) {
    st.AutoUpdate = EnvBool(kEnvAutoUpdate);
    if (st.AutoUpdate) {
      st.UpdateSchedule = Env(kEnvUpdateCron);
      if (st.UpdateSchedule.empty()) st.UpdateSchedule = "0 0 3 * * *";
    }
  }
  // Publishing here sets known_, so Status() reports a known value from construction on.
  s->Publish(st);
  return s;
}

std::pair<Status, bool> Service::Status() const {
  base::MutexLock l(status_mu_);
  return {status_, known_};
}

void Service::Publish(const updatecheck::Status& s) {
  base::MutexLock l(status_mu_);
  status_ = s;
  known_ = true;
}

bool Service::NoticesDisabled(const Context& ctx) const {
  if (!cfg_.Settings) return false;
  // Any non-zero value of the setting switches notices off; with no Settings they stay on.
  return cfg_.Settings->Int(ctx, settings::kUpdateNoticeDisabled).first != 0;
}

Result<std::map<std::string, std::string>> Service::FetchCatalog(const Context& ctx) const {
  const std::string url = base_ + "/api/releases";
  Result<Response> resp = cfg_.Client(ctx, url, kMaxCatalogBytes);
  if (!resp) return resp.error();
  // Only 200 is accepted; any other status, 2xx included, is an error.
  if (resp->status != 200) return errors::New(fmt::format("{}: unexpected status {}", url, resp->status));
  Catalog cat;
  base::json::Decoder dec(resp->body);
  // A body cut at kMaxCatalogBytes normally fails here as incomplete JSON.
  if (Error e = dec.Decode(cat)) return errors::Wrap(e, url + ": decode");
  std::map<std::string, std::string> tags;
  // Tags are trimmed, so a blank tag becomes empty and later counts as no release; a repeated id
  // keeps the last entry.
  for (const CatalogProduct& p : cat.products) tags[p.id] = std::string(base::text::TrimSpace(p.latestTag));
  return tags;
}

Result<Status> Service::Check(const Context& ctx) {
  // check_mu_ is taken before Status() and Publish take status_mu_, which keeps the declared lock
  // order.
  std::lock_guard<std::mutex> serial(check_mu_);
  // Starting from the published status carries over fields this check does not set, such as
  // AutoUpdate and UpdateSchedule.
  updatecheck::Status st = Status().first;
  st.InstallType = cfg_.InstallType;
  st.CurrentVersion = cfg_.CurrentVersion;
  st.DownloadURL = download_url_;

  Result<std::map<std::string, std::string>> catalog = FetchCatalog(ctx);
  bool found = false;
  Error result;
  if (!catalog) {
    // With a Checker the catalogue only supplies the agent tag, so its failure is logged rather
    // than returned.
    if (cfg_.Checker) base::log::Printf("updatecheck: release catalog: {}", catalog.error().text());
  } else if (auto it = catalog->find("agent"); it != catalog->end() && !it->second.empty()) {
    st.LatestAgentVersion = it->second;
    found = true;
  }

  // Product version source, in order: the Checker, an error for a store install without one, then
  // the catalogue entry for product_id_.
  if (cfg_.Checker) {
    Result<CheckResult> r = cfg_.Checker(ctx);
    if (!r) {
      result = errors::Wrap(r.error(), "store update query");
    } else {
      st.LatestVersion = r->LatestVersion;
      st.UpdateAvailable = r->Available;
      found = true;
    }
  } else if (cfg_.InstallType == kInstallStore) {
    result = errors::New("store install has no update source configured");
  } else if (!catalog) {
    result = errors::Wrap(catalog.error(), "release catalog");
  } else if (auto it = catalog->find(product_id_); it == catalog->end() || it->second.empty()) {
    result = errors::New(fmt::format("release catalog: no published release for {}", product_id_));
  } else {
    st.LatestVersion = it->second;
    st.UpdateAvailable = Newer(it->second, cfg_.CurrentVersion);
    found = true;
  }

  // An agent tag alone is still published alongside the error, but ProductChecked and CheckedAt
  // are set only when the product check succeeded.
  if (found) {
    if (!result) {
      st.ProductChecked = true;
      st.CheckedAt = base::time::NowFrom(cfg_.Now);
    }
    Publish(st);
  }
  if (result) return result;
  return st;
}

Result<Status> Service::CheckNow(const Context& ctx) { return Check(ctx); }

void Service::RunOnce(const Context& ctx) {
  Result<updatecheck::Status> st = Check(ctx);
  if (!st) {
    base::log::Printf("updatecheck: {}", st.error().text());
    return;
  }
  // Runs after Check has returned, so OnUpdate holds neither mutex.
  if (st->UpdateAvailable && cfg_.OnUpdate && !NoticesDisabled(ctx)) cfg_.OnUpdate(*st);
}

Result<Status> CheckNow(Service* s, const Context& ctx) {
  if (!s) return ErrDisabled();
  return s->CheckNow(ctx);
}

}  // namespace quorvin::servercore::updatecheck
