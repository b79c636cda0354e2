// The stored settings the console may see and set, the listen-address check, and the console's
// dashboard layout.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/net/net.h"
#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/api/settings_endpoints.h"
#include "server-core/settings/keys.h"
#include "server-core/settings/service.h"

namespace quorvin::servercore::api {

namespace {

namespace text = base::text;
using base::json::Field;

// Reply to a settings update: ok is always true, since failures answer with an error body instead,
// and listen_effect is left out of the JSON while it is empty.
struct settingsUpdateReply {
  bool OK = true;
  std::string ListenEffect;
  static constexpr auto JsonFields() {
    using T = settingsUpdateReply;
    return base::json::Fields(Field("ok", &T::OK), Field("listen_effect", &T::ListenEffect, base::json::kOmitEmpty));
  }
};

// A decimal integer with an optional sign, white space around it allowed.
std::optional<int64_t> parseInt(std::string_view v) {
  // Trimming first means " 30 " parses as 30.
  base::Result<int64_t> n = text::ParseInt(text::TrimSpace(v));
  if (!n) return std::nullopt;
  return *n;
}

bool validConsoleURL(std::string_view v) {
  base::Result<base::net::URL> u = base::net::ParseURL(v);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  if (u->host.empty() || !u->opaque.empty()) return false;
  return u->raw_query.empty() && !u->force_query && u->fragment.empty() && v.find('#') == std::string_view::npos;
}

// A text of the layout: non-empty, no white space at either end, valid UTF-8, at most max
// characters.
bool validLayoutText(std::string_view s, size_t max) {
  // Comparing lengths after trimming rejects white space at either end; max counts characters, not
  // bytes.
  if (s.empty() || !text::ValidUTF8(s) || text::TrimSpace(s).size() != s.size()) return false;
  return text::RuneCount(s) <= max;
}

}  // namespace

std::string validateListenAddr(std::string_view addr, std::string_view effective, bool tls) {
  base::Result<base::net::HostPort> hp = base::net::SplitHostPort(addr);
  if (!hp) return "listen_addr must be host:port, e.g. 127.0.0.1:12450";
  if (hp->host != "127.0.0.1" && hp->host != "0.0.0.0")
    return "listen_addr host must be 127.0.0.1 (local only) or 0.0.0.0 (all interfaces)";
  base::Result<int64_t> port = text::ParseInt(hp->port);
  if (!port || *port < 1 || *port > 65535) return "listen_addr port must be an integer in 1-65535";
  // The server refuses cleartext beyond loopback: a stored 0.0.0.0 would be dropped at the next
  // start, so it is refused here, where the user can see why.
  if (hp->host == "0.0.0.0" && !tls)
    return "listen_addr host 0.0.0.0 needs a TLS certificate; without one the server listens on 127.0.0.1 only";
  if (base::Result<base::net::HostPort> eff = base::net::SplitHostPort(effective); eff && eff->port == hp->port)
    return "";  // the server already holds this port

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("cannot listen on {}: {}", addr, base::errors::ErrnoText(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as a real listener binds
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  sa.sin_addr.s_addr = hp->host == "0.0.0.0" ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
  int err = 0;
  // errno is saved before close, which may change it; a bind failure and a listen failure share
  // the mapping below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) err = errno;
  close(fd);
  if (err == 0) return "";
  if (err == EADDRINUSE) return fmt::format("port {} is already in use by another program", hp->port);
  if (err == EACCES || err == EPERM)
    return fmt::format("binding port {} was denied (insufficient permission)", hp->port);
  return fmt::format("cannot listen on {}: {}", addr, base::errors::ErrnoText(err));
}

// Checks the two device retention settings as they will be after the update: a key in the request
// counts if its value parses, otherwise the stored value is read. With 30 days and 45 for random
// MACs the update is refused; 30 with 0, or 0 days with any random value, passes.
std::string deviceRetentionConflict(const base::Context& ctx, const settings::Service& set,
                                    const std::map<std::string, std::string>& req) {
  auto effective = [&](const char* key) {
    if (auto it = req.find(key); it != req.end())
      if (std::optional<int64_t> n = parseInt(it->second)) return *n;
    return set.Int(ctx, key).first;
  };
  const int64_t days = effective(settings::kDeviceRetentionDays);
  const int64_t random = effective(settings::kDeviceRandomMacRetentionDays);
  if (days > 0 && days < random)
    return fmt::format(
        "device_random_mac_retention_days must not exceed device_retention_days ({}): it only narrows that window; "
        "use 0 to follow it",
        days);
  return "";
}

// Checks a decoded layout: version 2 only, a cards list present (an empty list passes), at most 64
// cards with unique ids, and types of at most 64 characters. A monitor-target card needs a target
// id of at most 128 characters; any other card has no target id and must use its type as its id,
// so with unique ids each such type appears at most once. Returns the first problem found, or an
// empty Error.
base::Error validateDashboardLayout(int64_t version, const std::optional<std::vector<dashboardLayoutCard>>& cards) {
  namespace errors = base::errors;
  if (version != 2) return errors::New("unsupported dashboard layout version");
  if (!cards) return errors::New("dashboard layout cards are required");
  if (cards->size() > 64) return errors::New("dashboard layout has too many cards");
  std::set<std::string, std::less<>> seen;
  for (const dashboardLayoutCard& c : *cards) {
    if (!validLayoutText(c.ID, 64)) return errors::New("dashboard card id is invalid");
    if (!seen.insert(c.ID).second) return errors::New("dashboard card ids must be unique");
    if (!validLayoutText(c.Type, 64)) return errors::New("dashboard card type is invalid");
    if (c.Type == "monitor-target") {
      if (!validLayoutText(c.TargetID, 128)) return errors::New("dashboard target card target id is invalid");
    } else {
      if (!c.TargetID.empty()) return errors::New("dashboard card target id is not allowed");
      if (c.ID != c.Type) return errors::New("dashboard static card id must match its type");
    }
    if (c.Size != "compact" && c.Size != "medium" && c.Size != "wide" && c.Size != "tall")
      return errors::New("dashboard card size is invalid");
  }
  return base::Error();
}

// Only keys in knownSettingKeys are returned; anything else in the store stays hidden from the
// console.
void Deps::handleGetSettings(ResponseWriter& w, Req& r) const {
  base::Result<std::map<std::string, std::string>> all = Settings->All(r.ctx());
  if (!all) return writeError(w, 500, all.error().text());
  std::map<std::string, std::string> shown;
  for (auto& [k, v] : *all)
    if (knownSettingKeys().contains(k)) shown.emplace(k, std::move(v));
  writeJSON(w, 200, shown);
}

// Validates the whole request before writing any key: body shape, known keys, per-key rules,
// integer bounds and the retention pairing. Values are trimmed or rewritten in place, so the
// normalized form is what gets stored.
void Deps::handleUpdateSettings(ResponseWriter& w, Req& r) const {
  std::map<std::string, std::string> req;
  if (base::Error err = decodeBody(r, req)) return writeError(w, 400, "invalid body");
  {
    // Only an object is a settings document.
    std::string_view body = text::TrimSpace(r.http.Body);
    // Rejects a body that is not a JSON object, such as null or an array, even when decoding it
    // into the map did not fail.
    if (body.empty() || body.front() != '{') return writeError(w, 400, "invalid body");
  }
  for (const auto& [k, v] : req)
    if (!knownSettingKeys().contains(k)) return writeError(w, 400, "unknown setting: " + k);

  // An empty value skips the URL check; any other value must pass validConsoleURL after trimming.
  if (auto it = req.find(settings::kConsoleBaseURL); it != req.end()) {
    it->second = std::string(text::TrimSpace(it->second));
    if (!it->second.empty() && !validConsoleURL(it->second))
      return writeError(w, 400, "console_base_url must be an http(s) URL without a query or fragment");
  }
  if (auto it = req.find(settings::kUpdateDismissedVersion); it != req.end()) {
    it->second = std::string(text::TrimSpace(it->second));
    if (it->second.size() > 64) return writeError(w, 400, "update_dismissed_version is too long");
  }
  bool listen_changed = false;
  std::string listen_addr;
  if (auto it = req.find(settings::kListenAddr); it != req.end()) {
    it->second = std::string(text::TrimSpace(it->second));
    if (!it->second.empty()) {
      // Without a ListenStatus hook the effective address is empty, so the bind probe always runs.
      const std::string effective = ListenStatus ? ListenStatus(r.ctx()).EffectiveAddr : std::string();
      if (std::string problem = validateListenAddr(it->second, effective, TLS); !problem.empty())
        return writeError(w, 400, problem);
    }
    base::Result<std::string> stored = Settings->Get(r.ctx(), settings::kListenAddr);
    if (!stored) return writeError(w, 500, stored.error().text());
    // The change is judged against the stored value, not the running address, so resending the
    // stored address applies nothing.
    listen_changed = *stored != it->second;
    listen_addr = it->second;
  }
  // Keys with integer bounds are parsed, range-checked and rewritten in canonical form, e.g. " +7
  // " becomes "7"; this runs before deviceRetentionConflict, which then sees the parsed values.
  for (auto& [k, v] : req) {
    std::optional<settings::IntBounds> b = settings::BoundsOf(k);
    if (!b) continue;
    std::optional<int64_t> n = parseInt(v);
    if (!n || *n < b->Min || *n > b->Max)
      return writeError(w, 400, fmt::format("setting {} must be an integer in {}-{}", k, b->Min, b->Max));
    v = std::to_string(*n);
  }
  if (std::string refusal = deviceRetentionConflict(r.ctx(), *Settings, req); !refusal.empty())
    return writeError(w, 400, refusal);

  // Writes happen in the map's key order, and only after every check above has passed.
  for (const auto& [k, v] : req)
    if (base::Error err = Settings->Set(r.ctx(), k, v)) return writeError(w, 500, err.text());
  // One audit entry covers the whole update, with no target or detail.
  audit(r, "settings.update", "", "");

  settingsUpdateReply reply;
  // ApplyListenAddr runs only after the new address is stored; without that hook nothing is
  // applied here and the reply says "pending".
  if (listen_changed) {
    if (ApplyListenAddr) {
      if (base::Error err = ApplyListenAddr(r.ctx(), listen_addr)) return writeError(w, 500, err.text());
      reply.ListenEffect = "restarting";
    } else {
      reply.ListenEffect = "pending";
    }
  }
  writeJSON(w, 200, reply);
}

// An empty stored value means no layout has been saved and is answered with JSON null; a stored
// value that no longer parses is a 500.
void Deps::handleGetDashboardLayout(ResponseWriter& w, Req& r) const {
  base::Result<std::string> stored = Settings->Get(r.ctx(), settings::kDashboardLayout);
  if (!stored) return writeError(w, 500, stored.error().text());
  if (stored->empty()) return writeJSONNull(w, 200);
  dashboardLayout layout;
  if (base::json::Unmarshal(*stored, layout)) return writeError(w, 500, "stored dashboard layout is invalid");
  writeJSON(w, 200, layout);
}

// This route decodes its body strictly, so unknown fields are refused. The layout is marshalled
// again from the decoded struct, so the stored text holds only known fields, and the same struct
// is echoed back.
void Deps::handleUpdateDashboardLayout(ResponseWriter& w, Req& r) const {
  dashboardLayout layout;
  if (decodeBody(r, layout)) return writeError(w, 400, "invalid dashboard layout");
  if (base::Error err = validateDashboardLayout(layout.Version, layout.Cards)) return writeError(w, 400, err.text());
  base::Result<std::string> enc = base::json::Marshal(layout);
  if (!enc) return writeError(w, 500, enc.error().text());
  if (base::Error err = Settings->Set(r.ctx(), settings::kDashboardLayout, *enc)) return writeError(w, 500, err.text());
  writeJSON(w, 200, layout);
}

}  // namespace quorvin::servercore::api
