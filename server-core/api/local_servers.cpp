// The further servers the desktop's own agent reports to, through the desktop's LocalAgentAPI.
#include "base/net/net.h"
#include "base/text/text.h"
#include "protocol/permission/permission.h"
#include "server-core/api/api_internal.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
namespace perm = protocol::permission;
using base::json::Field;

// Handlers return these messages unchanged as the text of a 400 reply, so each message is written
// for the user to read.
base::Error Fail(std::string msg) { return errors::New(std::move(msg)); }

// Reply envelope for the list endpoint. With no servers it encodes as {"servers":[]}, as the
// endpoint test expects.
struct serverList {
  std::vector<LocalAgentServer> servers;
  static constexpr auto JsonFields() { return base::json::Fields(Field("servers", &serverList::servers)); }
};

// Body of the permissions PUT. A missing member and an explicit null both leave the optional
// empty, which means the default grant; an empty array means no permissions at all.
struct permissionsBody {
  std::optional<std::vector<std::string>> permissions;
  static constexpr auto JsonFields() { return base::json::Fields(Field("permissions", &permissionsBody::permissions)); }
};

// The host as written, with its name part in lower case unless it is an IPv6 literal or holds
// characters a name never has.
std::string lowerHost(const std::string& host) {
  // An IPv6 literal such as "[::1]:8080" is returned exactly as written.
  if (host.starts_with('[')) return host;
  // Only the part before the first colon is lowered, and any port is appended afterwards, so
  // "MyServer:8443" becomes "myserver:8443".
  const size_t colon = host.find(':');
  const std::string name = host.substr(0, colon);
  if (name.find_first_of("%[]") != std::string::npos) return host;
  std::string out;
  // Only ASCII A-Z are folded; every other byte, including UTF-8 bytes, is copied unchanged.
  for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (colon != std::string::npos) out += host.substr(colon);
  return out;
}

// Maps the agent's typed errors to HTTP statuses: not found gives 404, exists gives 409, refused
// gives 400, and anything else gives 500. The error's own text becomes the reply body.
void writeLocalAgentErr(ResponseWriter& w, const base::Error& e) {
  if (errors::Is(e, ErrLocalAgentServerNotFound())) {
    writeError(w, 404, e.text());
  } else if (errors::Is(e, ErrLocalAgentServerExists())) {
    writeError(w, 409, e.text());
  } else if (errors::Is(e, ErrLocalAgentServerRefused())) {
    writeError(w, 400, e.text());
  } else {
    writeError(w, 500, e.text());
  }
}

// Callers must return at once when this is false, because the 503 reply has already been written.
bool localAgentReady(const Deps& d, ResponseWriter& w) {
  if (d.LocalAgent) return true;
  writeError(w, 503, "local agent not available");
  return false;
}

}  // namespace

base::Result<std::string> normalizeServerURL(std::string_view raw) {
  const std::string_view v = base::text::TrimSpace(raw);
  if (v.empty()) return Fail("server URL is required");
  // The 512 limit applies after trimming and before parsing, so an overlong path fails here and
  // not on its shape.
  if (v.size() > 512) return Fail("server URL is too long");
  base::Result<base::net::URL> u = base::net::ParseURL(v);
  if (!u) return Fail("server URL is invalid");
  const std::string scheme = base::text::ToLower(u->scheme);
  if (scheme != "http" && scheme != "https") return Fail("server URL must start with http:// or https://");
  if (u->Hostname().empty()) return Fail("server URL must include a host");
  if (u->has_user) return Fail("server URL must not contain credentials");
  if (!u->raw_query.empty() || u->force_query) return Fail("server URL must not contain a query string");
  // Any '#' in the trimmed text is refused, even when the parsed fragment comes out empty.
  if (!u->fragment.empty() || v.find('#') != std::string_view::npos)
    return Fail("server URL must not contain a fragment");
  // A path made only of slashes, such as "/" or "//", is accepted and then dropped by the rebuild
  // below.
  if (u->path.find_first_not_of('/') != std::string::npos)
    return Fail("server URL must be the server's base address, without a path");
  return scheme + "://" + lowerHost(u->host);
}

std::string deriveServerName(std::string_view normalized_url) {
  base::Result<base::net::URL> u = base::net::ParseURL(normalized_url);
  if (!u) return "";
  std::string name;
  for (char c : base::text::ToLower(u->Hostname())) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name += keep ? c : '-';
  }
  // Leading '-' and '_' are removed so the name starts with a letter or digit. "_x_.example" gives
  // "x_-example".
  const size_t start = name.find_first_not_of("-_");
  name = start == std::string::npos ? "" : name.substr(start);
  // Cuts the name to the 64 characters that validateServerName allows; a 70-letter host yields 64
  // letters.
  if (name.size() > 64) name.resize(64);
  return name;
}

// The empty check comes first so a blank name gets its own message instead of the shape message.
// "local" matches the pattern and is refused separately afterwards.
base::Error validateServerName(std::string_view name) {
  if (name.empty()) return Fail("server name is required");
  if (!matches(serverNamePattern(), name))
    return Fail("server name must be 1-64 characters of a-z, 0-9, '-' or '_', starting with a letter or digit");
  if (name == "local") return Fail("server name \"local\" is reserved for this machine's own server");
  return base::Error();
}

// Absent stays absent (the default grant); otherwise the valid IDs once each, in catalogue order.
base::Result<std::optional<std::vector<std::string>>> canonicalPermissions(
    const std::optional<std::vector<std::string>>& ids) {
  // An empty list stays present but empty, which is distinct from absent: the audit records it as
  // "(none)", not "(default)".
  if (!ids) return std::optional<std::vector<std::string>>();
  const perm::Set set = perm::FromStrings(*ids);
  if (base::Error e = perm::Validate(set)) return e;
  return std::optional<std::vector<std::string>>(set.Strings());
}

base::Error normalizeServerSpec(LocalAgentServerSpec& wanted) {
  base::Result<std::string> url = normalizeServerURL(wanted.URL);
  if (!url) return url.error();
  wanted.URL = *url;
  wanted.Name = std::string(base::text::TrimSpace(wanted.Name));
  if (wanted.Name.empty()) wanted.Name = deriveServerName(wanted.URL);
  if (base::Error e = validateServerName(wanted.Name)) return e;
  // The token is trimmed before it is passed to the agent: " secret-token " arrives as
  // "secret-token".
  wanted.EnrollToken = std::string(base::text::TrimSpace(wanted.EnrollToken));
  if (wanted.EnrollToken.empty()) return Fail("enrollment token is required");
  base::Result<std::optional<std::vector<std::string>>> perms = canonicalPermissions(wanted.Permissions);
  if (!perms) return perms.error();
  wanted.Permissions = *perms;
  return base::Error();
}

void Deps::handleListLocalAgentServers(ResponseWriter& w, Req& r) const {
  if (!localAgentReady(*this, w)) return;
  base::Result<std::vector<LocalAgentServer>> list = LocalAgent->List(r.ctx());
  if (!list) {
    writeLocalAgentErr(w, list.error());
    return;
  }
  writeJSON(w, 200, serverList{std::move(*list)});
}

// Any body the strict decoder rejects gets the same generic 400 message. Normalisation errors get
// their own message. The audit entry is written only after the agent accepts the server.
void Deps::handleAddLocalAgentServer(ResponseWriter& w, Req& r) const {
  if (!localAgentReady(*this, w)) return;
  LocalAgentServerSpec wanted;
  if (decodeBody(r, wanted)) {
    writeError(w, 400, "invalid local agent server");
    return;
  }
  if (base::Error e = normalizeServerSpec(wanted)) {
    writeError(w, 400, e.text());
    return;
  }
  base::Result<LocalAgentServer> added = LocalAgent->Add(r.ctx(), wanted);
  if (!added) {
    writeLocalAgentErr(w, added.error());
    return;
  }
  // The enrolment token goes to the desktop only: never into the audit log or a reply.
  audit(r, "local_agent.server.add", wanted.Name, wanted.URL);
  writeJSON(w, 200, *added);
}

// The name is trimmed and validated before the agent is asked, so a malformed or reserved name
// returns 400 and never reaches Remove.
void Deps::handleRemoveLocalAgentServer(ResponseWriter& w, Req& r) const {
  if (!localAgentReady(*this, w)) return;
  const std::string name(base::text::TrimSpace(r.Param("name")));
  if (base::Error e = validateServerName(name)) {
    writeError(w, 400, e.text());
    return;
  }
  if (base::Error e = LocalAgent->Remove(r.ctx(), name)) {
    writeLocalAgentErr(w, e);
    return;
  }
  audit(r, "local_agent.server.remove", name, "");
  writeJSON(w, 200, OKReply{});
}

// The path name is checked before the body is decoded, so a reserved name reports that problem
// even when the body is fine.
void Deps::handleSetLocalAgentServerPermissions(ResponseWriter& w, Req& r) const {
  if (!localAgentReady(*this, w)) return;
  const std::string name(base::text::TrimSpace(r.Param("name")));
  if (base::Error e = validateServerName(name)) {
    writeError(w, 400, e.text());
    return;
  }
  permissionsBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid permissions");
    return;
  }
  base::Result<std::optional<std::vector<std::string>>> perms = canonicalPermissions(body.permissions);
  if (!perms) {
    writeError(w, 400, perms.error().text());
    return;
  }
  if (base::Error e = LocalAgent->SetPermissions(r.ctx(), name, *perms)) {
    writeLocalAgentErr(w, e);
    return;
  }
  // The audit detail is "(default)" when permissions are absent and "(none)" when the list is
  // empty. Otherwise it is the canonical IDs joined by commas, for example
  // "probe.icmp,probe.http".
  std::string detail = "(default)";
  if (*perms) {
    detail = (*perms)->empty() ? "(none)" : "";
    for (size_t i = 0; i < (*perms)->size(); i++) detail += (i ? "," : "") + (**perms)[i];
  }
  audit(r, "local_agent.server.permissions", name, detail);
  writeJSON(w, 200, OKReply{});
}

}  // namespace quorvin::servercore::api
