/*
 * Site lookups and the site service over table sites. Require turns a missing row into ErrNotFound
 * and passes every other query error through unchanged. The service runs List and Require on
 * db_->Read(), and EnsureDefault through db_->Exec.
 */
#include "server-core/site/site.h"

#include "server-core/store/collect.h"

namespace quorvin::servercore::site {

const Error& ErrNotFound() {
  // Built once. Because it wraps ErrNoRows, errors::Is matches it against either error.
  static const Error e = base::errors::Make("site not found", {store::ErrNoRows()});
  return e;
}

Error Require(const Context& ctx, store::Querier& q, std::string_view site_id) {
  int64_t found = 0;
  // found only receives the constant 1. The scan is there to turn an empty result into ErrNoRows.
  Error err = q.QueryRow(ctx, "SELECT 1 FROM sites WHERE id=?", {site_id}).Scan(found);
  if (base::errors::Is(err, store::ErrNoRows())) return ErrNotFound();
  return err;
}

Error Service::EnsureDefault(const Context& ctx) {
  // With DO NOTHING, an existing row with this ID keeps its name and creation time, and the call
  // still returns no error.
  return db_
      ->Exec(ctx, "INSERT INTO sites(id, name, created_at) VALUES(?, ?, ?) ON CONFLICT(id) DO NOTHING",
             {kDefaultID, kDefaultName, base::time::NowFrom(clock_).UTC()})
      .error();
}

Result<std::vector<Site>> Service::List(const Context& ctx) {
  return store::CollectRows<Site>(db_->Read().Query(ctx, "SELECT id, name, created_at FROM sites ORDER BY created_at"),
                                  [](store::Rows& r, Site& s) { return r.Scan(s.ID, s.Name, s.CreatedAt); });
}

Error Service::Require(const Context& ctx, std::string_view site_id) {
  return site::Require(ctx, db_->Read(), site_id);
}

}  // namespace quorvin::servercore::site
