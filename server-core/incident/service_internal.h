// The incident list filter as SQL, shared by List, Count and the tests. Pure; safe from any
// thread.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "server-core/incident/service.h"

namespace quorvin::servercore::incident {

// A filter as SQL: the condition text over incidents aliased "i" and its bound values, in
// order. The values refer to the filter's texts and to owned copies, so the filter must outlive
// it.
struct Where {
  std::string sql;
  std::vector<store::Arg> args;
  std::deque<std::string> owned;
};
Where where(const Filter& f, std::string_view site_id);

}  // namespace quorvin::servercore::incident
