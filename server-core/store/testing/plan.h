// The plan SQLite makes for a statement, for tests that check a statement finds its rows through
// an index whatever the tables hold. Tests only.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "server-core/store/collect.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::store::testing {

// Appends the plan of sql to plan, one line per step ("SEARCH t USING INDEX ...").
inline Error ReadPlan(Querier& q, const base::Context& ctx, std::string_view sql, std::vector<Arg> args,
                      std::string& plan) {
  return ForEachRow(q.Query(ctx, "EXPLAIN QUERY PLAN " + std::string(sql), args), [&](Rows& r) -> Error {
    int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    if (Error e = r.Scan(id, parent, unused, detail)) return e;
    plan += detail + "\n";
    return Error();
  });
}

// Lines of a plan that walk a table whole; a scan of a query's own intermediate result,
// "SCAN (subquery-N)", is fine.
inline std::vector<std::string> TableScans(const std::string& plan) {
  std::vector<std::string> out;
  std::istringstream lines(plan);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("SCAN ", 0) == 0 && line.rfind("SCAN (", 0) != 0) out.push_back(line);
  return out;
}

}  // namespace quorvin::servercore::store::testing
