// Reading a whole query result without writing the cursor loop. CollectRows turns every row of a
// query into a T and gathers them in order; ForEachRow hands every row to a callback. Both take
// the query's Result as it comes, stop at the first failure (the query's, a scan's or the
// cursor's) and return it. They consume the cursor on the calling thread, like Rows itself.
//
//   Result<std::vector<Site>> sites = store::CollectRows<Site>(
//       db->Query(ctx, "SELECT id, name FROM sites"),
//       [](store::Rows& r, Site& s) { return r.Scan(s.ID, s.Name); });
//   Result<std::vector<std::string>> ids = store::CollectRows<std::string>(db->Query(ctx, "SELECT id FROM agents"));
#pragma once

#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "server-core/store/pool.h"

namespace quorvin::servercore::store {

// Calls each(rows) on every row, in order. An error from each ends the iteration and is returned;
// otherwise the cursor's own error, empty when every row was read.
template <class F>
Error ForEachRow(Result<Rows> rows, F&& each) {
  if (!rows) return rows.error();
  while (rows->Next()) {
    if (Error err = each(*rows)) return err;
  }
  return rows->Err();
}

// scan(rows, item) fills one T from the current row; the items come back in the rows' order.
template <class T, class F>
Result<std::vector<T>> CollectRows(Result<Rows> rows, F&& scan) {
  std::vector<T> out;
  Error err = ForEachRow(std::move(rows), [&](Rows& r) -> Error {
    T item{};
    if (Error e = scan(r, item)) return e;
    out.push_back(std::move(item));
    return Error();
  });
  if (err) return err;
  return out;
}

// The single column of every row, read as T.
template <class T>
Result<std::vector<T>> CollectRows(Result<Rows> rows) {
  return CollectRows<T>(std::move(rows), [](Rows& r, T& v) { return r.Scan(v); });
}

}  // namespace quorvin::servercore::store
