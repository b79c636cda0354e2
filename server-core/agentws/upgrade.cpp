// The WebSocket endpoint: token, origin and subprotocol checks, then the hand-off to serve.
#include "base/log/log.h"
#include "protocol/wire/negotiate.h"
#include "server-core/agentws/hub.h"
#include "server-core/agentws/wsconn.h"
#include "server-core/httpserver/upgrade.h"

namespace quorvin::servercore::agentws {

namespace {

// Strips only spaces, tabs, CR and LF from both ends; other whitespace is kept.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Compares byte by byte with ASCII case folding; strings of different length never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The subprotocols the client offers, from every Sec-WebSocket-Protocol field.
std::vector<std::string> Offered(const httpserver::Request& r) {
  // Each header value may list several comma-separated names. Blanks around them are trimmed and
  // empty items are dropped; for example, the values "x, ,y" and "z" give x, y and z.
  std::vector<std::string> out;
  for (const std::string& v : r.Header.Values("Sec-WebSocket-Protocol")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

// The same-host rule: a browser's Origin must name the host the request went to. Clients that
// send no Origin (agents) pass.
bool OriginAllowed(const httpserver::Request& r, std::string* why) {
  std::string origin = r.Header.Get("Origin");
  if (origin.empty()) return true;
  size_t scheme = origin.find("://");
  if (scheme == std::string::npos) {
    *why = "request Origin \"" + origin + "\" is not a valid URL with a host";
    return false;
  }
  std::string_view host = std::string_view(origin).substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) {
    *why = "request Origin \"" + origin + "\" is not a valid URL with a host";
    return false;
  }
  if (!EqualFold(host, r.Host)) {
    *why = "request Origin \"" + origin + "\" is not authorized for Host \"" + r.Host + "\"";
    return false;
  }
  return true;
}

// nosniff tells browsers to take the body as the plain text it is declared to be.
void PlainError(httpserver::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

// The scheme must be exactly "Bearer " with this case and one space, and blanks around the token
// are trimmed. Any other header yields an empty string, which is what AuthenticateAgent receives.
std::string Bearer(const httpserver::Request& r) {
  std::string h = r.Header.Get("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (h.size() < kPrefix.size() || std::string_view(h).substr(0, kPrefix.size()) != kPrefix) return "";
  return std::string(TrimSpace(std::string_view(h).substr(kPrefix.size())));
}

// The token is checked first (401), then the origin (403), both as plain HTTP answers before any
// upgrade. Protobuf wins over JSON when both are offered, whatever the client's order.
void Hub::HandleUpgrade(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Result<Registry::Identity> id = deps_.Registry->AuthenticateAgent(r.Ctx, Bearer(r));
  if (!id) return PlainError(w, 401, "invalid agent token\n");

  std::string why;
  if (!OriginAllowed(r, &why)) return PlainError(w, 403, why + "\n");

  std::string subprotocol;
  std::vector<std::string> offered = Offered(r);
  for (std::string_view want : {protocol::wire::kSubprotocolProtobuf, protocol::wire::kSubprotocolJSON}) {
    if (std::find(offered.begin(), offered.end(), want) != offered.end()) {
      subprotocol = std::string(want);
      break;
    }
  }

  Result<std::unique_ptr<httpserver::Upgraded>> up = w.Upgrade();
  if (!up) return;
  Result<std::shared_ptr<Link>> link =
      AcceptWebSocket(std::move(*up), subprotocol,
                      std::string(protocol::wire::SubprotocolContentType(subprotocol)), kMaxInbound,
                      std::chrono::nanoseconds(timing_.CloseHandshake.count()), r.RemoteAddr);
  if (!link) return;  // the WebSocket side has answered the client
  // With no known subprotocol the upgrade still completes, and the connection is then closed with
  // the unsupported-subprotocol code, so the client reads a close rather than an HTTP error and no
  // session starts.
  if (subprotocol.empty()) {
    (*link)->CloseAsync(protocol::wire::kCloseUnsupportedSubprotocol, "unsupported subprotocol", nullptr);
    return;
  }
  ServeLink(id->AgentID, id->SiteID, *link);
}

}  // namespace quorvin::servercore::agentws
