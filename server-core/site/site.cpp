#include "server-core/site/site.h"

namespace quorvin::servercore::site {

Error Service::EnsureDefault(const Context& ctx) {
  return db_
      ->Exec(ctx, "INSERT INTO sites(id, name, created_at) VALUES(?, ?, ?) ON CONFLICT(id) DO NOTHING",
             {kDefaultID, kDefaultName, base::time::NowFrom(clock_).UTC()})
      .error();
}

Result<std::vector<Site>> Service::List(const Context& ctx) {
  Result<store::Rows> rows = db_->Query(ctx, "SELECT id, name, created_at FROM sites ORDER BY created_at");
  if (!rows) return rows.error();
  std::vector<Site> out;
  while (rows->Next()) {
    Site s;
    if (Error err = rows->Scan(s.ID, s.Name, s.CreatedAt)) return err;
    out.push_back(std::move(s));
  }
  if (Error err = rows->Err()) return err;
  return out;
}

}  // namespace quorvin::servercore::site
