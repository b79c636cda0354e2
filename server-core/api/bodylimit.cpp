// The body limit the listener applies before it reads a request's body: the route's own cap, so
// that a client cannot make the server hold more of a body than the route will ever look at.
#include <algorithm>

#include "server-core/api/api_internal.h"

namespace quorvin::servercore::api {

namespace {

constexpr std::string_view kPrefix = "/api/v1/";

// Paths outside the API, and API routes that read no body, never look at one: a small body
// passes (clients may send an empty object), a larger one is refused.
constexpr size_t kNoBodyLimit = 64 * KiB;

}  // namespace

size_t RequestBodyLimit(const httpserver::Request& r) {
  if (!r.RawPath.starts_with(kPrefix)) return kNoBodyLimit;
  // Runs on the listener's I/O thread for every request: nothing here allocates once the
  // segment list has its room.
  thread_local std::vector<std::string_view> segs;
  splitSegments(std::string_view(r.RawPath).substr(kPrefix.size() - 1), segs);
  size_t cap = 0;
  uint64_t rank = 0;
  for (const CompiledRoute& c : compiledRoutes()) {
    if (c.route->body_cap == 0 || r.Method != c.route->method || !matchRoute(c, segs, rank)) continue;
    cap = std::max(cap, c.route->body_cap);
  }
  return cap > 0 ? cap : kNoBodyLimit;
}

}  // namespace quorvin::servercore::api
