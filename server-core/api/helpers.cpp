/*
 * Shared reply writing and request parsing for the API handlers. It covers JSON bodies and errors,
 * the site query parameter, cookies, path parameters, the session cookie headers, and the fixed
 * sets and patterns input is checked against. The sets and patterns are function-local statics,
 * built once on first use.
 */
#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/settings/keys.h"
#include "server-core/site/site.h"

namespace quorvin::servercore::api {

namespace errors = base::errors;

// The header is set before WriteHeader, because headers cannot change once the status is written.
void writeBody(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);  // a client that went away is nobody's concern here
}

void writeEncodeFailure(ResponseWriter& w, const base::Error& err) {
  base::Result<std::string> body = base::json::Encode(ErrorReply{"encode response: " + err.text()});
  // When even the error reply cannot be encoded, a fixed JSON body is sent, so the reply is still
  // JSON.
  writeBody(w, 500, body ? *body : std::string("{\"error\":\"encode response\"}\n"));
}

void writeJSONNull(ResponseWriter& w, int status) { writeBody(w, status, "null\n"); }

// Every error goes out as {"error":message} followed by a newline, e.g. {"error":"game run not
// found"}.
void writeError(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ErrorReply{std::string(message)});
}

// An unknown site always answers 404 "site not found", whatever status the caller passed. Other
// errors use that status with the error text.
void writeSiteErr(ResponseWriter& w, const base::Error& err, int status) {
  if (errors::Is(err, site::ErrNotFound())) {
    writeError(w, 404, "site not found");
    return;
  }
  writeError(w, status, err.text());
}

// An absent or empty ?site= means the default site.
std::string siteParam(const Req& r) {
  std::string site = r.http.QueryValue("site");
  return site.empty() ? std::string(kDefaultSite) : site;
}

// An empty name matches nothing. Example: in the header a=1; sid = "tok", the part sid = "tok" is
// trimmed, its name trims to sid, and the value loses its surrounding quotes, giving tok. The
// first match across all Cookie headers wins.
std::string cookieVal(const httpserver::Request& r, std::string_view name) {
  if (name.empty()) return "";
  for (const std::string& line : r.Header.Values("Cookie")) {
    for (const std::string& part : base::text::Split(line, ";")) {
      std::string_view p = base::text::TrimSpace(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || base::text::TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = base::text::TrimSpace(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}

// Returns the first path parameter with that name, or "" when there is none.
std::string Req::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

base::Error ensureJSONEnd(base::json::Decoder& dec) { return dec.EnsureEnd(); }

// Puts the token and an HTTP-date expiry into a cookie for every path that scripts cannot read.
// Secure is added only when secure is set.
std::string sessionCookie(std::string_view token, base::time::Time expires, bool secure) {
  return fmt::format("{}={}; Path=/; Expires={}; HttpOnly{}; SameSite=Lax", kSessionCookie, token,
                     base::time::FormatHTTPDate(expires), secure ? "; Secure" : "");
}

// Max-Age=0 with an empty value makes the browser drop the session cookie.
std::string clearSessionCookie() { return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly", kSessionCookie); }

const std::vector<std::string>& hostSnapshotScopes() {
  static const std::vector<std::string> v = {
      "host.process.basic.read",      "host.process.owner.read",     "host.process.resource.read",
      "host.process.io.read",         "host.connection.summary.read", "host.connection.local.read",
      "host.connection.remote.read",  "host.connection.owner.read",
  };
  return v;
}

const std::set<std::string, std::less<>>& knownProbeKinds() {
  static const std::set<std::string, std::less<>> s = {"icmp", "dns", "http", "tcp", "nat", "gateway", "host"};
  return s;
}

const std::set<std::string, std::less<>>& dnsRecordTypes() {
  // The empty string is a member here, so an omitted record type passes the check; httpMethods
  // does the same for the method.
  static const std::set<std::string, std::less<>> s = {"", "A", "AAAA", "CNAME", "MX", "TXT", "NS"};
  return s;
}

const std::set<std::string, std::less<>>& httpMethods() {
  static const std::set<std::string, std::less<>> s = {"", "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  return s;
}

// Collects three fixed keys plus the key of each integer setting.
std::set<std::string, std::less<>> buildKnownSettingKeys() {
  std::set<std::string, std::less<>> s = {settings::kConsoleBaseURL, settings::kListenAddr,
                                          settings::kUpdateDismissedVersion};
  for (const settings::IntSetting& is : settings::IntSettings()) s.insert(std::string(is.Key));
  return s;
}

const std::set<std::string, std::less<>>& knownSettingKeys() {
  static const std::set<std::string, std::less<>> s = buildKnownSettingKeys();
  return s;
}

const std::regex& schemeURLPattern() {
  static const std::regex re("^[a-zA-Z][a-zA-Z0-9+.-]*://");
  return re;
}
const std::regex& schemeOpaquePattern() {
  // Matches a scheme, a colon, then a character that is not a digit, slash, ? or #, so "mailto:x"
  // matches but "host:8080" does not.
  static const std::regex re("^[a-zA-Z][a-zA-Z0-9+.-]*:[^0-9/?#]");
  return re;
}
const std::regex& methodTokenPattern() {
  static const std::regex re("^[A-Z]{1,16}$");
  return re;
}
const std::regex& serverNamePattern() {
  static const std::regex re("^[a-z0-9][a-z0-9_-]{0,63}$");
  return re;
}
const std::regex& headerNamePattern() {
  static const std::regex re("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$");
  return re;
}

// Uses regex_search, so an unanchored pattern could match anywhere; every pattern above starts
// with ^.
bool matches(const std::regex& pattern, std::string_view value) {
  return std::regex_search(value.begin(), value.end(), pattern);
}

}  // namespace quorvin::servercore::api
