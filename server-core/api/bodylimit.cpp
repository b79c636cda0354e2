// The body limit the listener applies before it reads a request's body: the route's own cap, so
// that a client cannot make the server hold more of a body than the route will ever look at.
#include "base/text/text.h"
#include "server-core/api/api_internal.h"

namespace quorvin::servercore::api {

namespace {

constexpr std::string_view kPrefix = "/api/v1/";

// Paths outside the API, and API routes that read no body, never look at one: a small body
// passes (clients may send an empty object), a larger one is refused.
constexpr size_t kNoBodyLimit = 64 * KiB;

bool Matches(std::string_view pattern, std::string_view path) {
  std::vector<std::string> want = base::text::Split(pattern.substr(1), "/");
  std::vector<std::string> got = base::text::Split(path.substr(1), "/");
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); i++) {
    const bool param = want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}';
    if (param ? got[i].empty() : want[i] != got[i]) return false;
  }
  return true;
}

}  // namespace

size_t RequestBodyLimit(const httpserver::Request& r) {
  if (!r.RawPath.starts_with(kPrefix)) return kNoBodyLimit;
  const std::string_view rest = std::string_view(r.RawPath).substr(kPrefix.size() - 1);
  size_t cap = 0;
  bool found = false;
  for (const Route& route : routes()) {
    if (r.Method != route.method || !Matches(route.path, rest)) continue;
    found = true;
    cap = std::max(cap, route.body_cap);
  }
  return found && cap > 0 ? cap : kNoBodyLimit;
}

}  // namespace quorvin::servercore::api
