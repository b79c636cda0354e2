/*
 * Builds the API's HTTP handler. Router checks that the fault service and agent hub are present
 * and wraps one shared Bound, whose Serve gives each request an ID and turns a thrown exception
 * into a logged 500. Dispatch works in a fixed order: development CORS, the Host check (skipped
 * for the agent enrol and socket paths), non-API paths to the SPA or 404, splitting the path into
 * segments, matching the best-ranked route or returning 405, the origin check for changing
 * methods, the session guard, and finally the handler. All requests share the Deps copy, its login
 * throttle and an atomic request counter.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/api/throttle.h"
#include "server-core/settings/service.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::text::EqualFold;

constexpr std::string_view kPrefix = "/api/v1";

// The methods that change state; only these face the cross-site origin check.
bool Unsafe(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Only the exact lowercase name "localhost" or a loopback IP literal counts; callers lower-case
// the host first.
bool LoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  base::Result<base::net::Addr> a = base::net::ParseAddr(host);
  return a && a->IsLoopback();
}

// "scheme://host[:port]" of a URL text; "" when it has none.
std::string OriginOf(std::string_view url) {
  // Only the scheme and host are kept, so any path or query in the setting is dropped.
  base::Result<base::net::URL> u = base::net::ParseURL(base::text::TrimSpace(url));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

// Connection may appear several times and each value may list comma-separated tokens; "upgrade" is
// matched case-insensitively in any of them.
bool UpgradeAsked(const httpserver::Request& r) {
  for (const std::string& v : r.Header.Values("Connection"))
    for (const std::string& tok : base::text::Split(v, ","))
      if (EqualFold(base::text::TrimSpace(tok), "upgrade")) return true;
  return false;
}

class Bound {
 public:
  explicit Bound(const Deps& deps) : d_(deps) {
    // The throttle is made on this copy of Deps, so every request served by this Bound shares the
    // same one.
    d_.throttle = std::make_shared<LoginThrottle>();
    base::Result<std::string> prefix = base::crypto::RandomBytes(4);
    // Four random bytes give an eight-hex-digit prefix; when the random source fails, the prefix
    // is "req".
    id_prefix_ = prefix ? base::crypto::HexEncode(*prefix) : "req";
  }

  void Serve(ResponseWriter& w, httpserver::Request& r) {
    // seq_ is atomic, so concurrent requests get distinct numbers; {:06} zero-pads, so request 42
    // becomes "<prefix>-000042".
    const std::string id = fmt::format("{}-{:06}", id_prefix_, ++seq_);
    try {
      Dispatch(w, r, id);
    } catch (const std::exception& e) {
      Recover(w, r, id, e.what());
    } catch (...) {
      Recover(w, r, id, "unknown exception");
    }
  }

 private:
  void Recover(ResponseWriter& w, const httpserver::Request& r, const std::string& id, const char* what) {
    std::fprintf(stderr, "api: panic serving %s %s (request %s): %s\n", r.Method.c_str(), r.Path.c_str(), id.c_str(),
                 what);
    // Writes a 500 unless the client asked for a connection upgrade.
    if (!UpgradeAsked(r)) w.WriteHeader(500);
  }

  void Dispatch(ResponseWriter& w, httpserver::Request& r, const std::string& id) {
    // Only a development, non-desktop server answers CORS here; when a preflight was answered,
    // nothing else runs.
    if (d_.Dev && !d_.Desktop && DevCORS(w, r)) return;

    // "/api/v1" and "/api/v1/..." are API paths, but "/api/v1x" is not; rest is empty for the bare
    // prefix.
    const bool api = r.Path.starts_with(kPrefix) && (r.Path.size() == kPrefix.size() || r.Path[kPrefix.size()] == '/');
    const std::string_view rest = api ? std::string_view(r.Path).substr(kPrefix.size()) : std::string_view();
    // The enrol and agent socket paths skip both the Host check and, later, the origin check.
    const bool agent_link = api && (rest == "/enroll" || rest == "/agent/ws");
    if (!agent_link && !HostAllowed(r)) {
      writeError(w, 403, "host not allowed");
      return;
    }
    if (!api) {
      if (d_.SPA) {
        d_.SPA(w, r);
      } else {
        NotFound(w);
      }
      return;
    }

    // Segments are split on the path as sent, so that an escaped "/" stays inside its segment;
    // only a segment with an escape is copied.
    std::vector<std::string_view> segs;
    std::vector<std::string> unescaped;
    // The raw path "/api/v1/local-agent/servers/a%2Fb" splits into "local-agent", "servers",
    // "a%2Fb", and the last segment is then unescaped to "a/b" as a single segment.
    if (r.RawPath.starts_with(std::string_view(kPrefix)) && r.RawPath.size() > kPrefix.size() &&
        r.RawPath[kPrefix.size()] == '/') {
      splitSegments(std::string_view(r.RawPath).substr(kPrefix.size()), segs);
      for (std::string_view& seg : segs) {
        if (seg.find('%') == std::string_view::npos) continue;
        // Reserving one slot per segment is enough because each segment adds at most one string,
        // so emplace_back never moves earlier strings.
        if (unescaped.empty()) unescaped.reserve(segs.size());  // views into it stay valid
        seg = unescaped.emplace_back(httpserver::Unescape(seg, false));
      }
    } else {
      splitSegments(rest, segs);
    }
    const CompiledRoute* best = nullptr;
    uint64_t best_rank = 0;
    std::vector<std::string_view> allow;
    uint64_t rank = 0;
    // allow collects the method of every route whose pattern matches, whatever the request's
    // method; best keeps the highest rank among same-method matches, and on a tie the first one
    // stays.
    for (const CompiledRoute& c : compiledRoutes()) {
      if (!matchRoute(c, segs, rank)) continue;
      if (std::find(allow.begin(), allow.end(), c.route->method) == allow.end()) allow.push_back(c.route->method);
      if (r.Method != c.route->method) continue;
      if (!best || rank > best_rank) {
        best = &c;
        best_rank = rank;
      }
    }
    if (!best) {
      // No matching pattern gives 404; matching patterns with other methods give 405 with Allow
      // listing them, for example "GET, PUT".
      if (allow.empty()) {
        NotFound(w);
      } else {
        std::string methods;
        for (std::string_view m : allow) {
          if (!methods.empty()) methods += ", ";
          methods += m;
        }
        w.Header().Set("Allow", methods);
        w.WriteHeader(405);
      }
      return;
    }
    std::vector<std::pair<std::string, std::string>> best_params;
    // For each position the route marks as a parameter, this pairs the route's segment text with
    // the request's segment.
    for (size_t i = 0; i < segs.size(); i++)
      if (best->param[i]) best_params.emplace_back(best->segs[i], segs[i]);

    const Route& route = *best->route;
    // Runs only after a route matched, so an unknown path still gets 404 or 405 rather than a
    // cross-site refusal.
    if (Unsafe(r.Method) && !agent_link && !SameOrigin(r)) {
      writeError(w, 403, "cross-site request refused");
      return;
    }
    Req req{.http = r,
            .params = std::move(best_params),
            .user = {},
            .id = id,
            .body_cap = route.body_cap,
            .strict = route.strict,
            .action = route.action};
    // A guarded route without a valid session ends here, and its handler never runs.
    if (route.guarded && !d_.requireSession(w, req)) return;
    (d_.*route.handler)(w, req);
  }

  static void NotFound(ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
  }

  // Development CORS for the configured origins only. True when the request was answered.
  bool DevCORS(ResponseWriter& w, const httpserver::Request& r) const {
    const std::string origin = r.Header.Get("Origin");
    if (!origin.empty() && DevOrigin(origin)) {
      w.Header().Set("Access-Control-Allow-Origin", origin);
      w.Header().Set("Access-Control-Allow-Credentials", "true");
      w.Header().Set("Vary", "Origin");
    }
    if (r.Method != "OPTIONS") return false;
    w.Header().Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Accept, Authorization");
    w.WriteHeader(204);
    return true;
  }

  bool DevOrigin(std::string_view origin) const {
    if (!d_.Dev || d_.Desktop) return false;
    for (std::string o : d_.DevOrigins) {
      while (o.ends_with('/')) o.pop_back();
      if (EqualFold(o, origin)) return true;
    }
    return false;
  }

  std::string ConsoleBaseURL(const httpserver::Request& r) const {
    return d_.Settings ? d_.Settings->ConsoleBaseURL(r.Ctx) : std::string();
  }

  // A connection that came in on a loopback address serves only a loopback Host or the
  // console's configured host, so that a page whose name was rebound to 127.0.0.1 cannot talk
  // to this server.
  // A port, when the Host names one, must be decimal digits naming the port the request came
  // in on (or, for the console's host, the port of its configured address).
  bool HostAllowed(const httpserver::Request& r) const {
    base::Result<base::net::HostPort> local = base::net::SplitHostPort(r.LocalAddr);
    // Any Host is taken when the local address can't be parsed or isn't loopback.
    if (!local) return true;
    base::Result<base::net::Addr> la = base::net::ParseAddr(local->host);
    if (!la || !la->IsLoopback()) return true;
    if (r.Host.empty()) return true;  // no browser sends a request without one
    std::string host, port;
    bool has_port = false;
    // Three Host forms are accepted: host:port, a bracketed address with no port, or a bare name
    // with no colon or bracket. Anything else is refused.
    if (base::Result<base::net::HostPort> hp = base::net::SplitHostPort(r.Host)) {
      host = base::text::ToLower(hp->host);
      port = hp->port;
      has_port = true;
    } else if (std::string_view h = r.Host; h.starts_with('[')) {
      if (h.size() < 2 || !h.ends_with(']')) return false;
      host = base::text::ToLower(h.substr(1, h.size() - 2));
    } else {
      if (h.find_first_of(":[]") != std::string_view::npos) return false;
      host = base::text::ToLower(h);
    }
    // A loopback name with the wrong port is refused outright; with the right port or no port it
    // passes. Any other name goes on to the console check.
    if (has_port && !SamePort(port, local->port)) {
      if (LoopbackHost(host)) return false;
    } else if (LoopbackHost(host)) {
      return true;
    }
    const std::string base_url = ConsoleBaseURL(r);
    if (base_url.empty()) return false;
    base::Result<base::net::URL> u = base::net::ParseURL(base_url);
    if (!u || !EqualFold(u->Hostname(), host)) return false;
    if (!has_port || SamePort(port, local->port)) return true;
    std::string console_port = u->Port();
    if (console_port.empty()) console_port = EqualFold(u->scheme, "https") ? "443" : "80";
    return SamePort(port, console_port);
  }

  // Whether a Host's port (1 to 5 decimal digits) names the port want.
  static bool SamePort(std::string_view port, std::string_view want) {
    // Only plain digits get as far as ParseInt, so "+80", " 80" and "0x50" fail; "080" still
    // equals 80.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    base::Result<int64_t> a = base::text::ParseInt(port), b = base::text::ParseInt(want);
    return a && b && *a == *b;
  }

  // A changing request from a browser must come from the console's own origin. Requests
  // without Origin and Sec-Fetch-Site come from programs, not browsers, and pass.
  bool SameOrigin(const httpserver::Request& r) const {
    const std::string origin = r.Header.Get("Origin");
    // Without Origin, Sec-Fetch-Site decides: "same-origin" and "none" pass, while "same-site" and
    // "cross-site" are refused.
    if (origin.empty()) {
      if (!r.Header.Has("Sec-Fetch-Site")) return true;
      const std::string site = r.Header.Get("Sec-Fetch-Site");
      return EqualFold(site, "same-origin") || EqualFold(site, "none");
    }
    const std::string own = std::string(r.TLS ? "https" : "http") + "://" + r.Host;
    if (!r.Host.empty() && EqualFold(origin, own)) return true;
    if (DevOrigin(origin)) return true;
    const std::string configured = OriginOf(ConsoleBaseURL(r));
    return !configured.empty() && EqualFold(origin, configured);
  }

  Deps d_;
  std::string id_prefix_;
  std::atomic<uint64_t> seq_{0};
};

}  // namespace

// The handler captures a shared_ptr, so every copy of it serves through the same Bound, with one
// counter and one throttle.
Result<httpserver::Handler> Router(const Deps& deps) {
  if (!deps.Fault) return errors::New("api: the fault service is required");
  if (!deps.AgentWS) return errors::New("api: the agent hub is required");
  auto bound = std::make_shared<Bound>(deps);
  return httpserver::Handler([bound](ResponseWriter& w, httpserver::Request& r) { bound->Serve(w, r); });
}

}  // namespace quorvin::servercore::api
