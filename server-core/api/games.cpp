// Game runs, their seconds and gaps, the machine's seconds, game profiles and the site's choice
// whether games without a profile are recorded.
#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/config/games.h"
#include "server-core/config/service.h"
#include "server-core/gamedata/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::json::Field;

// Request body for creating or updating a game profile. target_fps is optional, so an absent value
// stays unset. Unknown keys such as "extra" do not fail decoding; the tests send one and get 200.
struct profileBody {
  std::string name;
  std::vector<std::string> exe;
  std::optional<int64_t> target_fps;
  std::string tier;
  std::vector<std::string> monitor_ids;
  static constexpr auto JsonFields() {
    using T = profileBody;
    return base::json::Fields(Field("name", &T::name), Field("exe", &T::exe), Field("target_fps", &T::target_fps),
                              Field("tier", &T::tier), Field("monitor_ids", &T::monitor_ids));
  }
};

// Wraps the profile list so it goes out as {"items":[...]} rather than a bare array; an empty list
// gives {"items":[]}.
struct profileList {
  std::vector<config::GameProfileRec> items;
  static constexpr auto JsonFields() { return base::json::Fields(Field("items", &profileList::items)); }
};

// Serves as both the request body and the reply of the collection setting. record_unmatched
// defaults to false, so a body of "{}" turns recording of games without a profile off.
struct collection {
  bool record_unmatched = false;
  static constexpr auto JsonFields() { return base::json::Fields(Field("record_unmatched", &collection::record_unmatched)); }
};

// A numeric query parameter: a positive decimal integer, or 0 (not given) for anything else.
int64_t positiveParam(const Req& r, std::string_view name) {
  // A failed parse (empty, "abc") and a parsed value of zero or below (since=-5) both give 0, so a
  // bad value is ignored rather than answered with 400.
  base::Result<int64_t> n = base::text::ParseInt(r.http.QueryValue(name));
  return n && *n > 0 ? *n : 0;
}

// True when errors::Is matches e to the store's no-rows error; the profile paths use it to turn a
// missing row into 404 instead of 500.
bool NoRows(const base::Error& e) { return errors::Is(e, store::ErrNoRows()); }

// Builds the audit detail. With no executables it is just the name. Otherwise it is the name, " ·
// " and the executables joined by ", ", e.g. Quake with quake.exe and q2.exe gives "Quake ·
// quake.exe, q2.exe".
std::string profileDetail(const config::GameProfileRec& p) {
  if (p.Exe.empty()) return p.Name;
  std::string exes;
  for (size_t i = 0; i < p.Exe.size(); i++) exes += (i ? ", " : "") + p.Exe[i];
  return p.Name + " · " + exes;
}

// Takes the body by value and moves each field into a fresh record. Fields the body does not
// carry, such as ID and SiteID, keep their defaults; the create and update calls pass the site or
// the stored ID separately.
config::GameProfileRec fromBody(profileBody b) {
  config::GameProfileRec p;
  p.Name = std::move(b.name);
  p.Exe = std::move(b.exe);
  p.TargetFPS = b.target_fps;
  p.Tier = std::move(b.tier);
  p.MonitorIDs = std::move(b.monitor_ids);
  return p;
}

// Answers 503 and returns false when no game-data service is set. Every handler here returns at
// once on false, so nothing more is written to w.
bool gamesReady(const Deps& d, ResponseWriter& w) {
  if (d.GameData) return true;
  writeError(w, 503, "game data not available");
  return false;
}

// The same guard for the configuration service. The profile and collection handlers check game
// data first, so with neither service set the reply names game data.
bool configReady(const Deps& d, ResponseWriter& w) {
  if (d.Config) return true;
  writeError(w, 503, "configuration not available");
  return false;
}

// The run of the path when it belongs to the request's site; otherwise answers.
std::optional<gamedata::Run> ownedRun(const gamedata::Service& g, ResponseWriter& w, const Req& r) {
  // A lookup error other than not-found becomes 500 with the error text.
  base::Result<gamedata::Run> run = g.GetRun(r.ctx(), r.Param("id"));
  if (!run) {
    if (errors::Is(run.error(), gamedata::ErrRunNotFound())) {
      writeError(w, 404, "game run not found");
    } else {
      writeError(w, 500, run.error().text());
    }
    return std::nullopt;
  }
  // A run of another site answers the same 404 as a missing one. siteParam falls back to the
  // default site when ?site= is absent.
  if (run->SiteID != siteParam(r)) {
    writeError(w, 404, "game run not found");
    return std::nullopt;
  }
  return *run;
}

// The profile of the path when it belongs to the request's site; otherwise answers 404.
std::optional<config::GameProfileRec> ownedProfile(const config::Service& c, ResponseWriter& w, const Req& r) {
  // Profiles detect not-found by the store's no-rows error, while runs use the game-data service's
  // own not-found error.
  base::Result<config::GameProfileRec> p = c.GameProfile(r.ctx(), r.Param("id"));
  if (!p) {
    if (NoRows(p.error())) {
      writeError(w, 404, "game profile not found");
    } else {
      writeError(w, 500, p.error().text());
    }
    return std::nullopt;
  }
  // As with runs, a profile of another site is reported as not found.
  if (p->SiteID != siteParam(r)) {
    writeError(w, 404, "game profile not found");
    return std::nullopt;
  }
  return *p;
}

// Maps a failed profile write. A profile the service rejects gives 400 with its reason; a row gone
// since the ownership check gives 404; anything else gives 500.
void writeProfileErr(ResponseWriter& w, const base::Error& e) {
  if (errors::Is(e, config::ErrInvalidGameProfile())) {
    writeError(w, 400, e.text());
  } else if (NoRows(e)) {
    writeError(w, 404, "game profile not found");
  } else {
    writeError(w, 500, e.text());
  }
}

}  // namespace

// Lists one agent's runs: the agent comes from the path id, the site from ?site=.
void Deps::handleListGameRuns(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w)) return;
  const std::string runs = r.http.QueryValue("runs");
  // The runs value is compared exactly: only empty, all, profiled and other pass, so runs=Profiled
  // answers 400.
  if (!runs.empty() && runs != "all" && runs != "profiled" && runs != "other") {
    writeError(w, 400, "runs must be all, profiled or other");
    return;
  }
  // since, until and limit are 0 when absent or invalid, leaving ListRuns to apply its own
  // defaults. An empty runs value is passed on as it is.
  gamedata::RunFilter f{.AgentID = r.Param("id"),
                        .SiteID = siteParam(r),
                        .Since = positiveParam(r, "since"),
                        .Until = positiveParam(r, "until"),
                        .ProfileClass = runs,
                        .Limit = positiveParam(r, "limit")};
  base::Result<gamedata::RunPage> page = GameData->ListRuns(r.ctx(), f);
  if (!page) {
    writeError(w, 500, page.error().text());
    return;
  }
  writeJSON(w, 200, *page);
}

void Deps::handleGetGameRun(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w)) return;
  // When ownedRun returns nothing, it has already written the 404 or 500.
  if (std::optional<gamedata::Run> run = ownedRun(*GameData, w, r)) writeJSON(w, 200, *run);
}

void Deps::handleGameRunBuckets(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w)) return;
  std::optional<gamedata::Run> run = ownedRun(*GameData, w, r);
  if (!run) return;
  // The buckets are read by the stored run's ID after the site check, with since, until and limit
  // passed as 0 when not given.
  base::Result<std::vector<protocol::gamesense::Bucket>> buckets = GameData->ListBuckets(
      r.ctx(), run->ID, positiveParam(r, "since"), positiveParam(r, "until"), positiveParam(r, "limit"));
  if (!buckets) {
    writeError(w, 500, buckets.error().text());
    return;
  }
  writeJSON(w, 200, *buckets);
}

void Deps::handleGameRunGaps(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w)) return;
  std::optional<gamedata::Run> run = ownedRun(*GameData, w, r);
  if (!run) return;
  base::Result<std::vector<gamedata::Gap>> gaps = GameData->ListGaps(r.ctx(), run->ID);
  if (!gaps) {
    writeError(w, 500, gaps.error().text());
    return;
  }
  writeJSON(w, 200, *gaps);
}

void Deps::handleAgentHostSeconds(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w)) return;
  // No agent lookup is made first, so an unknown agent yields an empty list rather than 404 (the
  // tests expect "[]").
  base::Result<std::vector<gamedata::HostSecond>> secs =
      GameData->ListHostSeconds(r.ctx(), r.Param("id"), siteParam(r), positiveParam(r, "since"),
                                positiveParam(r, "until"), positiveParam(r, "limit"));
  if (!secs) {
    writeError(w, 500, secs.error().text());
    return;
  }
  writeJSON(w, 200, *secs);
}

void Deps::handleDeleteGameRun(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w)) return;
  std::optional<gamedata::Run> run = ownedRun(*GameData, w, r);
  if (!run) return;
  // The run can vanish between the lookup and the delete. DeleteRun's not-found then also answers
  // 404, which is what a repeated DELETE gets.
  if (base::Error e = GameData->DeleteRun(r.ctx(), run->ID)) {
    if (errors::Is(e, gamedata::ErrRunNotFound())) {
      writeError(w, 404, "game run not found");
    } else {
      writeError(w, 500, e.text());
    }
    return;
  }
  // Logged only after the delete succeeded. The detail is proc, " · " and title, so an empty title
  // leaves a trailing separator.
  audit(r, "game_run.delete", run->ID, run->Proc + " · " + run->Title);
  w.WriteHeader(204);
}

void Deps::handleListGameProfiles(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w) || !configReady(*this, w)) return;
  // Profiles are listed for the site named in the path, not ?site=. writeSiteErr turns an unknown
  // site into 404.
  base::Result<std::vector<config::GameProfileRec>> list = Config->GameProfiles(r.ctx(), r.Param("id"));
  if (!list) {
    writeSiteErr(w, list.error());
    return;
  }
  writeJSON(w, 200, profileList{std::move(*list)});
}

void Deps::handleCreateGameProfile(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w) || !configReady(*this, w)) return;
  profileBody body;
  // decodeBody returns an error on a body it cannot take, which is answered with 400 "invalid
  // body". The tests show this for a 70000-character name.
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  base::Result<config::GameProfileRec> p = Config->CreateGameProfile(r.ctx(), r.Param("id"), fromBody(std::move(body)));
  if (!p) {
    // A profile the config service rejects gives 400 with its reason, an unknown site gives 404,
    // and other errors give 500.
    writeSiteErr(w, p.error(), errors::Is(p.error(), config::ErrInvalidGameProfile()) ? 400 : 500);
    return;
  }
  // The audit uses the created record, so its ID is the one the service assigned.
  audit(r, "game_profile.create", p->ID, profileDetail(*p));
  writeJSON(w, 200, *p);
}

void Deps::handleUpdateGameProfile(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w) || !configReady(*this, w)) return;
  // Ownership is checked before the body is decoded, so a profile of another site answers 404
  // whatever the body holds.
  std::optional<config::GameProfileRec> stored = ownedProfile(*Config, w, r);
  if (!stored) return;
  profileBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  // The update goes by the stored profile's ID; the new values come only from the body, through
  // fromBody.
  base::Result<config::GameProfileRec> p = Config->UpdateGameProfile(r.ctx(), stored->ID, fromBody(std::move(body)));
  if (!p) {
    writeProfileErr(w, p.error());
    return;
  }
  audit(r, "game_profile.update", p->ID, profileDetail(*p));
  writeJSON(w, 200, *p);
}

void Deps::handleDeleteGameProfile(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w) || !configReady(*this, w)) return;
  std::optional<config::GameProfileRec> stored = ownedProfile(*Config, w, r);
  if (!stored) return;
  // The site string the delete returns is not used; only its error is checked.
  if (base::Result<std::string> site = Config->DeleteGameProfile(r.ctx(), stored->ID); !site) {
    writeProfileErr(w, site.error());
    return;
  }
  // The profile is gone by now, so the audit detail is built from the record read before the
  // delete.
  audit(r, "game_profile.delete", stored->ID, profileDetail(*stored));
  w.WriteHeader(204);
}

void Deps::handleGetGameCollection(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w) || !configReady(*this, w)) return;
  // The setting is read for the site in the path; an unknown site gives 404 "site not found".
  base::Result<bool> on = Config->GameCollection(r.ctx(), r.Param("id"));
  if (!on) {
    writeSiteErr(w, on.error());
    return;
  }
  writeJSON(w, 200, collection{*on});
}

void Deps::handleUpdateGameCollection(ResponseWriter& w, Req& r) const {
  if (!gamesReady(*this, w) || !configReady(*this, w)) return;
  collection body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  const std::string site = r.Param("id");
  // A body without record_unmatched stores false, because collection defaults to false.
  if (base::Error e = Config->SetGameCollection(r.ctx(), site, body.record_unmatched)) {
    writeSiteErr(w, e);
    return;
  }
  // The detail spells out the new value, e.g. "record_unmatched=false".
  audit(r, "game_collection.update", site, body.record_unmatched ? "record_unmatched=true" : "record_unmatched=false");
  // The reply echoes the decoded body rather than reading the setting back.
  writeJSON(w, 200, body);
}

}  // namespace quorvin::servercore::api
