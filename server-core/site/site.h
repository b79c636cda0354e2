// The site service: makes sure the one site exists and lists the sites. Holds no state but the
// store handle and the clock, so it is safe to share between threads.
#pragma once

#include <string>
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

 private:
  store::DB* db_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::site
