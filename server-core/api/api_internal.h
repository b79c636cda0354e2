// Helpers shared by the handler files of package api and their tests: JSON replies, request
// bodies, the site and cookie of a request, the package's constant tables and patterns. All of
// it is stateless or built once on first use and only read afterwards; safe from any thread.
#pragma once

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/api/api.h"

namespace quorvin::servercore::api {

inline constexpr char kSessionCookie[] = "quorvin_session";
inline constexpr char kDefaultSite[] = "site_default";
inline constexpr char kLoginRequired[] = "login required";

inline constexpr size_t KiB = 1024;
inline constexpr size_t MiB = 1024 * KiB;

// Replies --------------------------------------------------------------------------------------

// Sends status and the body with Content-Type "application/json".
void writeBody(ResponseWriter& w, int status, std::string_view body);
// 500 {"error": "encode response: ..."}: what a reply that cannot be encoded becomes.
void writeEncodeFailure(ResponseWriter& w, const base::Error& err);

// One JSON value and a newline, < > & escaped inside strings. The value is encoded before
// anything is sent: when it cannot be, the reply is 500 instead.
template <class T>
void writeJSON(ResponseWriter& w, int status, const T& v) {
  base::Result<std::string> body = base::json::Encode(v);
  if (!body) {
    writeEncodeFailure(w, body.error());
    return;
  }
  writeBody(w, status, *body);
}
// No value: null.
void writeJSONNull(ResponseWriter& w, int status);

struct ErrorReply {
  std::string error;
  static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("error", &ErrorReply::error)); }
};
struct OKReply {
  bool ok = true;
  static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("ok", &OKReply::ok)); }
};

// {"error": message}.
void writeError(ResponseWriter& w, int status, std::string_view message);
// 404 "site not found" when err says the request's site does not exist (site::ErrNotFound);
// otherwise status with err's text.
void writeSiteErr(ResponseWriter& w, const base::Error& err, int status = 500);

// Request parts --------------------------------------------------------------------------------

// The first value of the query parameter site, or "site_default" when absent or empty.
std::string siteParam(const Req& r);
// The value of the first cookie of that name over every Cookie header; "" when none or the
// name is empty.
std::string cookieVal(const httpserver::Request& r, std::string_view name);

// Bodies -----------------------------------------------------------------------------------------

// Success when nothing but white space follows the value just decoded; a syntax error as it
// is; "multiple JSON values" when a second value follows.
base::Error ensureJSONEnd(base::json::Decoder& dec);

// Reads the route's body into out. Capped (most routes): at most the route's cap is looked at,
// the first JSON value is decoded, unknown members and whatever follows the value are ignored.
// Strict: a body over the cap, an unknown member or a second value is an error.
template <class T>
base::Error decodeBody(const Req& r, T& out) {
  std::string_view body = r.http.Body;
  if (r.strict) {
    if (body.size() > r.body_cap) return base::errors::New("http: request body too large");
    base::json::Decoder dec(body);
    dec.DisallowUnknownFields();
    if (base::Error e = dec.Decode(out)) return e;
    return ensureJSONEnd(dec);
  }
  if (body.size() > r.body_cap) body = body.substr(0, r.body_cap);
  base::json::Decoder dec(body);
  return dec.Decode(out);
}

// Cookies --------------------------------------------------------------------------------------

// The console's session cookie as Set-Cookie text: Path=/, HttpOnly, SameSite=Lax, Secure when
// asked, expiring at expires.
std::string sessionCookie(std::string_view token, base::time::Time expires, bool secure);
// The cookie that clears it (Max-Age=0).
std::string clearSessionCookie();

// Tables ---------------------------------------------------------------------------------------

const std::vector<std::string>& hostSnapshotScopes();
const std::set<std::string, std::less<>>& knownProbeKinds();
const std::set<std::string, std::less<>>& dnsRecordTypes();
const std::set<std::string, std::less<>>& httpMethods();
const std::set<std::string, std::less<>>& knownSettingKeys();
std::set<std::string, std::less<>> buildKnownSettingKeys();

// Matched against the whole value as given (the anchors are part of each pattern).
const std::regex& schemeURLPattern();     // ^[a-zA-Z][a-zA-Z0-9+.-]*://
const std::regex& schemeOpaquePattern();  // ^[a-zA-Z][a-zA-Z0-9+.-]*:[^0-9/?#]
const std::regex& methodTokenPattern();   // ^[A-Z]{1,16}$
const std::regex& serverNamePattern();    // ^[a-z0-9][a-z0-9_-]{0,63}$
const std::regex& headerNamePattern();    // ^[!#$%&'*+.^_`|~0-9A-Za-z-]+$
// regex_search of pattern in value.
bool matches(const std::regex& pattern, std::string_view value);

// The route table -------------------------------------------------------------------------------

using HandlerFn = void (Deps::*)(ResponseWriter&, Req&) const;

struct Route {
  const char* method;
  const char* path;  // under /api/v1
  HandlerFn handler;
  bool guarded;
  size_t body_cap;  // 0: reads no body
  bool strict;
  const char* action;  // audit action; "" for none
};

// Every route, public ones first, then the guarded ones in registration order.
const std::vector<Route>& routes();

// A route's pattern split once into segments, so that a request is matched without copying
// anything: the router and the body limit look routes up on every request.
struct CompiledRoute {
  const Route* route;
  std::vector<std::string> segs;  // without the braces for a parameter
  std::vector<bool> param;        // whether segment i is a parameter
};

// routes() compiled, in the same order.
const std::vector<CompiledRoute>& compiledRoutes();
// The segments of a path below the prefix ("/agents/a1" gives "agents", "a1"; "" gives one
// empty segment), as views into path.
void splitSegments(std::string_view path, std::vector<std::string_view>& out);
// Whether the route's pattern matches the segments (a parameter matches any non-empty one).
// rank holds one bit per segment, the first segment highest, set where the pattern has a static
// segment: of two matching patterns the higher rank is the more specific at the first place
// where they differ.
bool matchRoute(const CompiledRoute& c, const std::vector<std::string_view>& segs, uint64_t& rank);

}  // namespace quorvin::servercore::api
