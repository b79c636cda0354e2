// The site service: makes sure the one site exists and lists the sites. Holds no state but the
// store handle and the clock, so it is safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::site {

using base::Context;
using base::Error;
using base::Result;

inline constexpr char kDefaultID[] = "site_default";
inline constexpr char kDefaultName[] = "Default Site";

// "site not found": what an operation given a site that has no row fails with, whatever it
// meant to read or write. It wraps store::ErrNoRows, so callers that take a missing row for
// "not found" see it as such.
const Error& ErrNotFound();

// ErrNotFound unless a site has this ID. A change runs it on its own transaction before its first
// write, so that nothing is written for a site that is not there and the check cannot go stale
// before the writes.
Error Require(const Context& ctx, store::Querier& q, std::string_view site_id);

struct Site {
  std::string ID;
  std::string Name;
  base::time::Time CreatedAt;

  bool operator==(const Site&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Site::ID), Field("name", &Site::Name),
                              Field("created_at", &Site::CreatedAt));
  }
};

class Service {
 public:
  explicit Service(store::DB* db, base::time::Clock clock = {}) : db_(db), clock_(std::move(clock)) {}

  // Inserts the default site, created now, unless a site with its ID exists; an existing one
  // keeps its name and creation time. The server calls this once at start.
  Error EnsureDefault(const Context& ctx);

  // Every site, oldest first.
  Result<std::vector<Site>> List(const Context& ctx);
  // ErrNotFound unless a site has this ID, read on a reader.
  Error Require(const Context& ctx, std::string_view site_id);

 private:
  store::DB* db_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::site
