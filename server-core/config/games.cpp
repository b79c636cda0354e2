/*
 * Validates game profiles and stores them per site in game_profiles, with process names and linked
 * monitor ids kept as JSON array text. Every write goes through inGameTx, which checks the site,
 * applies the change, raises the site's game_config_serial in the same transaction, commits and
 * only then publishes a configuration change, so a failed write moves no serial and publishes
 * nothing. normalizeGameProfile runs before any database work on create and update. gameConfigFor
 * reads the same rows back as the protocol's GameConfig, using the serial as its version.
 */
#include "server-core/config/games.h"

#include <set>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "server-core/config/service_internal.h"

namespace quorvin::servercore::config {

// Built once; every refusal from normalizeGameProfile wraps it, so callers test with errors::Is
// rather than by text.
const Error& ErrInvalidGameProfile() {
  static const Error e = base::errors::New("invalid game profile");
  return e;
}

namespace {

// Limits count characters, not bytes, and apply to the profile name and to each process name.
constexpr size_t kMaxNameRunes = 200;
constexpr size_t kMaxExe = 64;
constexpr size_t kMaxMonitors = 64;
constexpr int64_t kMaxFPS = 1000;

Error invalid(std::string_view why) {
  return base::errors::Make(fmt::format("{}: {}", ErrInvalidGameProfile().text(), why), {ErrInvalidGameProfile()});
}

// This order is the order scanGameProfile reads and CreateGameProfile binds its nine values in;
// the three must change together.
constexpr char kProfileColumns[] =
    "id, site_id, name, exe_match, target_fps, tier, monitor_ids, created_at, updated_at";

template <class Row>
Error scanGameProfile(Row& r, GameProfileRec& p) {
  // The lists are stored as text and decoded after the scan, even when it failed; unreadable text
  // yields empty lists.
  std::string exe, monitors;
  Error err = r.Scan(p.ID, p.SiteID, p.Name, exe, p.TargetFPS, p.Tier, monitors, p.CreatedAt, p.UpdatedAt);
  p.Exe = decodeStringList(exe);
  p.MonitorIDs = decodeStringList(monitors);
  return err;
}

Result<std::string> gameProfileSite(const Context& ctx, store::Querier& q, std::string_view id) {
  std::string site;
  if (Error err = q.QueryRow(ctx, "SELECT site_id FROM game_profiles WHERE id=?", {id}).Scan(site)) return err;
  return site;
}

// Fails with the no-rows error when the statement touched nothing.
Error touchedOne(const Result<store::ExecResult>& res) {
  if (!res) return res.error();
  return res->rows_affected == 0 ? store::ErrNoRows() : Error();
}

}  // namespace

std::string encodeStringList(const std::vector<std::string>& list) {
  // A failing Marshal also falls back to an empty array, so this never returns non-JSON text.
  if (list.empty()) return "[]";
  return base::json::Marshal(list).value_or(std::string("[]"));
}

std::vector<std::string> decodeStringList(std::string_view text) {
  std::vector<std::string> out;
  // Empty text or any decoding error gives an empty list rather than an error; the tests show
  // null, an object, [1] and junk all read as empty.
  if (text.empty() || base::json::Unmarshal(text, out)) return {};
  return out;
}

Error normalizeGameProfile(GameProfileRec& p) {
  // Checks run in a fixed order and the first failure is returned; p is changed in place as they
  // go, so a refused p may be partly normalized.
  p.Name = std::string(base::text::TrimSpace(p.Name));
  if (p.Name.empty()) return invalid("name is required");
  if (base::text::RuneCount(p.Name) > kMaxNameRunes)
    return invalid(fmt::format("name is longer than {} characters", kMaxNameRunes));

  std::vector<std::string> exe;
  std::set<std::string, std::less<>> folded;
  for (const std::string& raw : p.Exe) {
    std::string name(base::text::TrimSpace(raw));
    if (name.empty()) return invalid("a process name cannot be empty");
    if (base::text::RuneCount(name) > kMaxNameRunes)
      return invalid(fmt::format("process name {} is too long", base::text::Quote(name)));
    // Repeats are found by their lower-cased form, beyond ASCII too per the tests, and skipped,
    // keeping the first spelling: cs2.exe, CS2.EXE and " cs2.exe " store only cs2.exe.
    if (!folded.insert(base::text::ToLower(name)).second) continue;
    exe.push_back(std::move(name));
  }
  if (exe.empty()) return invalid("at least one process name is required");
  // The limit is checked after repeats are dropped, so 70 entries with six repeats pass.
  if (exe.size() > kMaxExe) return invalid(fmt::format("at most {} process names", kMaxExe));
  p.Exe = std::move(exe);

  // An empty tier becomes diag; any other value must match base or diag exactly, case and blanks
  // included.
  if (p.Tier.empty()) p.Tier = kTierDiag;
  if (p.Tier != kTierBase && p.Tier != kTierDiag) {
    return invalid(fmt::format("tier must be {} or {}", base::text::Quote(kTierBase), base::text::Quote(kTierDiag)));
  }

  if (p.TargetFPS) {
    if (*p.TargetFPS > kMaxFPS || *p.TargetFPS < 0)
      return invalid(fmt::format("target FPS must be between 0 and {}", kMaxFPS));
    // 0 means unset and is stored as NULL; the range check runs first, so -1 is refused rather
    // than cleared.
    if (*p.TargetFPS == 0) p.TargetFPS.reset();
  }

  std::vector<std::string> monitors;
  for (const std::string& raw : p.MonitorIDs) monitors.emplace_back(base::text::TrimSpace(raw));
  // Per the tests, distinctIDs drops blank ids and repeats, keeping first order; the 64 limit
  // counts what remains.
  p.MonitorIDs = distinctIDs(monitors);
  if (p.MonitorIDs.size() > kMaxMonitors) return invalid(fmt::format("at most {} linked monitors", kMaxMonitors));
  return Error();
}

Error inGameTx(const Service& s, const Context& ctx, std::string_view site_id,
               const std::function<Error(store::Tx&)>& change) {
  Result<store::Tx> tx = s.db->Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = site::Require(ctx, *tx, site_id)) return err;
  if (Error err = change(*tx)) return err;
  // Raising the serial in the same transaction ties it to the change: both commit or neither does.
  Result<store::ExecResult> res =
      tx->Exec(ctx, "UPDATE sites SET game_config_serial=game_config_serial+1 WHERE id=?", {site_id});
  if (!res) return res.error();
  if (Error err = tx->Commit()) return err;
  // Published only after a successful commit, so no failed change is announced.
  publishConfigChanged(s, site_id);
  return Error();
}

Result<std::vector<GameProfileRec>> Service::GameProfiles(const Context& ctx, std::string_view site_id) const {
  if (Error err = site::Require(ctx, *db, site_id)) return err;
  // The site check makes an unknown site an error rather than an empty list; rows are ordered by
  // name, then id.
  return store::CollectRows<GameProfileRec>(
      db->Query(ctx, fmt::format("SELECT {} FROM game_profiles WHERE site_id=? ORDER BY name, id", kProfileColumns),
                {site_id}),
      [](store::Rows& r, GameProfileRec& p) { return scanGameProfile(r, p); });
}

Result<GameProfileRec> Service::GameProfile(const Context& ctx, std::string_view id) const {
  GameProfileRec p;
  store::Row row = db->QueryRow(ctx, fmt::format("SELECT {} FROM game_profiles WHERE id=?", kProfileColumns), {id});
  if (Error err = scanGameProfile(row, p)) return err;
  return p;
}

Result<GameProfileRec> Service::CreateGameProfile(const Context& ctx, std::string_view site_id,
                                                  GameProfileRec p) const {
  if (Error err = normalizeGameProfile(p)) return err;
  // The id is made only after the profile is accepted, so refused requests draw none.
  Result<std::string> id = base::crypto::NewID("gprof_");
  if (!id) return id.error();
  p.ID = std::move(*id);
  p.SiteID = std::string(site_id);
  p.CreatedAt = p.UpdatedAt = base::time::NowFrom(clock).UnixSec();
  Error err = inGameTx(*this, ctx, site_id, [&](store::Tx& tx) -> Error {
    Result<store::ExecResult> res = tx.Exec(
        ctx, fmt::format("INSERT INTO game_profiles({}) VALUES({})", kProfileColumns, placeholders(9)),
        {p.ID, p.SiteID, p.Name, encodeStringList(p.Exe), p.TargetFPS, p.Tier, encodeStringList(p.MonitorIDs),
         p.CreatedAt, p.UpdatedAt});
    return res ? Error() : res.error();
  });
  if (err) return err;
  return p;
}

Result<GameProfileRec> Service::UpdateGameProfile(const Context& ctx, std::string_view id, GameProfileRec p) const {
  if (Error err = normalizeGameProfile(p)) return err;
  Result<std::string> site = gameProfileSite(ctx, *db, id);
  if (!site) return site.error();
  GameProfileRec stored;
  // The site is read outside the transaction, so a profile deleted in between reaches the UPDATE,
  // where touchedOne turns zero rows into the no-rows error.
  Error err = inGameTx(*this, ctx, *site, [&](store::Tx& tx) -> Error {
    if (Error e = touchedOne(tx.Exec(
            ctx,
            "UPDATE game_profiles SET name=?, exe_match=?, target_fps=?, tier=?, monitor_ids=?, updated_at=? "
            "WHERE id=?",
            {p.Name, encodeStringList(p.Exe), p.TargetFPS, p.Tier, encodeStringList(p.MonitorIDs),
             base::time::NowFrom(clock).UnixSec(), id})))
      return e;
    // The stored row is read back inside the transaction, so the result carries the kept
    // created_at and site rather than whatever p held.
    store::Row row =
        tx.QueryRow(ctx, fmt::format("SELECT {} FROM game_profiles WHERE id=?", kProfileColumns), {id});
    return scanGameProfile(row, stored);
  });
  if (err) return err;
  return stored;
}

Result<std::string> Service::DeleteGameProfile(const Context& ctx, std::string_view id) const {
  Result<std::string> site = gameProfileSite(ctx, *db, id);
  if (!site) return site.error();
  Error err = inGameTx(*this, ctx, *site, [&](store::Tx& tx) -> Error {
    return touchedOne(tx.Exec(ctx, "DELETE FROM game_profiles WHERE id=?", {id}));
  });
  if (err) return err;
  // The site id tells the caller which site's configuration changed.
  return site;
}

Result<bool> Service::GameCollection(const Context& ctx, std::string_view site_id) const {
  int64_t v = 0;
  Error err = db->QueryRow(ctx, "SELECT game_record_unmatched FROM sites WHERE id=?", {site_id}).Scan(v);
  // A missing site maps to the site package's not-found error rather than no rows.
  if (base::errors::Is(err, store::ErrNoRows())) return site::ErrNotFound();
  if (err) return err;
  return v == 1;
}

Error Service::SetGameCollection(const Context& ctx, std::string_view site_id, bool record_unmatched) const {
  return inGameTx(*this, ctx, site_id, [&](store::Tx& tx) -> Error {
    // touchedOne turns an UPDATE that matched no site into the no-rows error.
    return touchedOne(
        tx.Exec(ctx, "UPDATE sites SET game_record_unmatched=? WHERE id=?", {boolInt(record_unmatched), site_id}));
  });
}

Result<protocol::config::GameConfig> gameConfigFor(const Context& ctx, store::Querier& q, std::string_view site_id) {
  // A missing site is not an error here: it yields version 0, unmatched runs recorded and no
  // profiles.
  protocol::config::GameConfig cfg{.Version = 0, .RecordUnmatched = true};
  int64_t serial = 0, unmatched = 1;
  Error err = q.QueryRow(ctx, "SELECT game_config_serial, game_record_unmatched FROM sites WHERE id=?", {site_id})
                  .Scan(serial, unmatched);
  if (base::errors::Is(err, store::ErrNoRows())) return cfg;
  if (err) return err;
  cfg.Version = serial;
  cfg.RecordUnmatched = unmatched == 1;
  // COALESCE makes an unset target frame rate read as 0; linked monitors are not part of this
  // config.
  Result<std::vector<protocol::config::GameProfile>> profiles = store::CollectRows<protocol::config::GameProfile>(
      q.Query(ctx,
              "SELECT id, name, exe_match, COALESCE(target_fps, 0), tier FROM game_profiles WHERE site_id=? "
              "ORDER BY name, id",
              {site_id}),
      [](store::Rows& r, protocol::config::GameProfile& p) {
        std::string exe;
        Error e = r.Scan(p.ID, p.Name, exe, p.TargetFPS, p.Tier);
        p.Exe = decodeStringList(exe);
        return e;
      });
  if (!profiles) return profiles.error();
  cfg.Profiles = std::move(*profiles);
  return cfg;
}

}  // namespace quorvin::servercore::config
