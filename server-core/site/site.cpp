#include "server-core/site/site.h"

#include "server-core/store/collect.h"

namespace quorvin::servercore::site {

Error Service::EnsureDefault(const Context& ctx) {
  return db_
      ->Exec(ctx, "INSERT INTO sites(id, name, created_at) VALUES(?, ?, ?) ON CONFLICT(id) DO NOTHING",
             {kDefaultID, kDefaultName, base::time::NowFrom(clock_).UTC()})
      .error();
}

Result<std::vector<Site>> Service::List(const Context& ctx) {
  return store::CollectRows<Site>(db_->Read().Query(ctx, "SELECT id, name, created_at FROM sites ORDER BY created_at"),
                                  [](store::Rows& r, Site& s) { return r.Scan(s.ID, s.Name, s.CreatedAt); });
}

}  // namespace quorvin::servercore::site
