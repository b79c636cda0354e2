// Egress proxies of a site: validation of what the console sends, secrets kept out of every
// reply, and the configuration service's refusals as HTTP statuses.
#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "server-core/api/api_internal.h"
#include "server-core/api/validate.h"
#include "server-core/config/service.h"
#include "server-core/opissue/service.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::api {

namespace {

namespace errors = base::errors;
using base::json::Field;
using base::text::Quote;

// What the console sees in place of a stored secret; sent back, it keeps the secret.
constexpr std::string_view kSecretMask = "••••••";

// The text becomes the console's error message through writeError(…, e.text()).
base::Error Fail(std::string msg) { return errors::New(std::move(msg)); }

// Both ends are inclusive: InRange(65535, 1, 65535) is true, and InRange(0, 1, 65535) is false.
bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Members mirror the console's JSON. Absent numbers stay 0, which relay validation rejects for
// port but accepts for connect_timeout_ms.
struct proxyBody {
  std::string name;
  std::string type;
  std::optional<bool> enabled;  // absent or null: enabled
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string dns_mode;
  int64_t connect_timeout_ms = 0;
  std::string wg_private_key;
  std::string wg_peer_public_key;
  std::string wg_preshared_key;
  std::string wg_endpoint;
  std::string wg_allowed_ips;
  std::string wg_local_addrs;
  std::string wg_dns;
  int64_t wg_mtu = 0;
  int64_t wg_keepalive_seconds = 0;

  static constexpr auto JsonFields() {
    using T = proxyBody;
    return base::json::Fields(
        Field("name", &T::name), Field("type", &T::type), Field("enabled", &T::enabled), Field("host", &T::host),
        Field("port", &T::port), Field("username", &T::username), Field("password", &T::password),
        Field("dns_mode", &T::dns_mode), Field("connect_timeout_ms", &T::connect_timeout_ms),
        Field("wg_private_key", &T::wg_private_key), Field("wg_peer_public_key", &T::wg_peer_public_key),
        Field("wg_preshared_key", &T::wg_preshared_key), Field("wg_endpoint", &T::wg_endpoint),
        Field("wg_allowed_ips", &T::wg_allowed_ips), Field("wg_local_addrs", &T::wg_local_addrs),
        Field("wg_dns", &T::wg_dns), Field("wg_mtu", &T::wg_mtu),
        Field("wg_keepalive_seconds", &T::wg_keepalive_seconds));
  }
};

// The 409 reply when deletion is refused. monitors is the name list the service returns, and
// used_by is its total, which can exceed the list's length.
struct proxyInUseReply {
  std::string error;
  std::vector<std::string> monitors;
  int64_t used_by = 0;
  static constexpr auto JsonFields() {
    using T = proxyInUseReply;
    return base::json::Fields(Field("error", &T::error), Field("monitors", &T::monitors),
                              Field("used_by", &T::used_by));
  }
};

// The 200 reply when the save succeeded but a follow-up step failed; ok stays true.
struct okWarning {
  bool ok = true;
  std::string warning;
  static constexpr auto JsonFields() {
    return base::json::Fields(Field("ok", &okWarning::ok), Field("warning", &okWarning::warning));
  }
};

struct idReply {
  std::string id;
  static constexpr auto JsonFields() { return base::json::Fields(Field("id", &idReply::id)); }
};

// The record from a body. A secret sent back as the mask takes the stored value (none on create).
config::Proxy fromBody(const proxyBody& b, const config::Proxy* stored) {
  // Any value other than the mask is taken as sent, including an empty string, which clears the
  // secret. The mask with no stored record becomes empty, so a required key then fails as
  // "required". Only these three secrets pass through here; the peer public key is stored as sent.
  auto secret = [](const std::string& sent, const std::string* kept) {
    if (sent != kSecretMask) return sent;
    return kept ? *kept : std::string();
  };
  config::Proxy p;
  p.Name = b.name;
  p.Type = b.type;
  p.Enabled = b.enabled.value_or(true);
  p.Host = b.host;
  p.Port = b.port;
  p.Username = b.username;
  p.Password = secret(b.password, stored ? &stored->Password : nullptr);
  p.DNSMode = b.dns_mode;
  p.ConnectTimeoutMs = b.connect_timeout_ms;
  p.WGPrivateKey = secret(b.wg_private_key, stored ? &stored->WGPrivateKey : nullptr);
  p.WGPeerPublicKey = b.wg_peer_public_key;
  p.WGPresharedKey = secret(b.wg_preshared_key, stored ? &stored->WGPresharedKey : nullptr);
  p.WGEndpoint = b.wg_endpoint;
  p.WGAllowedIPs = b.wg_allowed_ips;
  p.WGLocalAddrs = b.wg_local_addrs;
  p.WGDNS = b.wg_dns;
  p.WGMTU = b.wg_mtu;
  p.WGKeepaliveSeconds = b.wg_keepalive_seconds;
  return p;
}

// Takes the record by value and replaces only non-empty secrets, so an unset secret stays empty
// rather than looking set.
config::Proxy masked(config::Proxy p) {
  for (std::string* s : {&p.Password, &p.WGPrivateKey, &p.WGPresharedKey})
    if (!s->empty()) *s = kSecretMask;
  return p;
}

// The explicit length 3 keeps the NUL in the set; a string_view built from the bare literal would
// stop at the NUL.
bool hasNewlineOrNUL(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Trims the host before checking it. Length limits run in runes first and then, for socks5, in
// bytes. For example, 300 three-byte CJK characters pass the 512-rune check but fail at 900 bytes.
// DNS mode is trimmed, lowercased and defaults to local. Every WireGuard field is cleared, so a
// proxy switched from a tunnel keeps no old keys.
base::Error validateRelayProxy(config::Proxy& p) {
  p.Host = std::string(base::text::TrimSpace(p.Host));
  if (base::Error e = validateBareHost("proxy host", p.Host, false)) return e;
  if (!InRange(p.Port, 1, 65535)) return Fail("proxy port must be a number in 1-65535");
  if (base::text::RuneCount(p.Username) > 512) return Fail("proxy username too long (max 512)");
  if (base::text::RuneCount(p.Password) > 512) return Fail("proxy password too long (max 512)");
  const bool socks = p.Type == "socks5";
  if (socks && p.Username.size() > 255)
    return Fail("socks5 username too long (max 255 bytes; RFC 1929 length is one byte)");
  if (socks && p.Password.size() > 255)
    return Fail("socks5 password too long (max 255 bytes; RFC 1929 length is one byte)");
  if (hasNewlineOrNUL(p.Username)) return Fail("proxy username must not contain a newline or NUL");
  if (hasNewlineOrNUL(p.Password)) return Fail("proxy password must not contain a newline or NUL");
  if (p.Type == "http" && p.Username.find(':') != std::string::npos)
    return Fail("http proxy username must not contain a colon (HTTP Basic delimits user and password with one)");
  if (socks && !p.Password.empty() && p.Username.empty())
    return Fail("socks5 proxy password requires a username (RFC 1929 sends them together)");
  p.DNSMode = base::text::ToLower(base::text::TrimSpace(p.DNSMode));
  if (p.DNSMode.empty()) p.DNSMode = "local";
  if (p.DNSMode != "local" && p.DNSMode != "remote") return Fail("dns_mode must be local or remote");
  if (!InRange(p.ConnectTimeoutMs, 0, 120000)) return Fail("connect_timeout_ms out of range (0-120000)");
  p.WGPrivateKey.clear();
  p.WGPeerPublicKey.clear();
  p.WGPresharedKey.clear();
  p.WGEndpoint.clear();
  p.WGAllowedIPs.clear();
  p.WGLocalAddrs.clear();
  p.WGDNS.clear();
  p.WGMTU = 0;
  p.WGKeepaliveSeconds = 0;
  return base::Error();
}

}  // namespace

// Trims the key in place, so the trimmed form is what gets stored. An empty key is an error only
// when required. The key must be standard padded base64 decoding to exactly 32 bytes. The all-zero
// check runs only when required, so an all-zero preshared key passes.
base::Error validateWGKey(std::string_view label, std::string& key, bool required) {
  key = std::string(base::text::TrimSpace(key));
  if (key.empty()) return required ? Fail(fmt::format("{} is required", label)) : base::Error();
  base::Result<std::string> raw = base::crypto::DecodeBase64Std(key);
  if (!raw) return Fail(fmt::format("{} must be base64-encoded WireGuard key material", label));
  if (raw->size() != 32) return Fail(fmt::format("{} must decode to 32 bytes (got {})", label, raw->size()));
  if (required && *raw == std::string(32, '\0'))
    return Fail(fmt::format("{} is all zeros, which WireGuard treats as no key at all", label));
  return base::Error();
}

// The 4096 limit applies to the trimmed whole before splitting. Pieces are trimmed and blanks
// dropped, so " , " yields no entries and fails when required. A trailing comma adds nothing. 64
// entries pass and 65 fail.
base::Result<std::vector<std::string>> splitProxyList(std::string_view label, std::string_view value, bool required) {
  const std::string_view v = base::text::TrimSpace(value);
  if (v.empty()) {
    if (required) return Fail(fmt::format("{} is required", label));
    return std::vector<std::string>{};
  }
  if (v.size() > 4096) return Fail(fmt::format("{} too long (max 4096 characters)", label));
  std::vector<std::string> out;
  for (const std::string& part : base::text::Split(v, ",")) {
    const std::string_view t = base::text::TrimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  if (out.empty() && required) return Fail(fmt::format("{} is required", label));
  if (out.size() > 64) return Fail(fmt::format("{} has too many entries (max 64)", label));
  return out;
}

namespace {

// Joins with a bare comma, so normalised lists carry no spaces.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) out += (i ? "," : "") + items[i];
  return out;
}

base::Error validateCIDRList(std::string_view label, std::string& value, bool required) {
  base::Result<std::vector<std::string>> items = splitProxyList(label, value, required);
  if (!items) return items.error();
  for (std::string& item : *items) {
    base::Result<base::net::Prefix> p = base::net::ParsePrefix(item);
    if (!p)
      return Fail(fmt::format("{} must be a comma-separated list of CIDRs (e.g. 10.7.0.0/24): {}", label, Quote(item)));
    item = p->Masked().String();
  }
  value = join(*items);
  return base::Error();
}

base::Error validateAddrList(std::string_view label, std::string& value, bool required) {
  base::Result<std::vector<std::string>> items = splitProxyList(label, value, required);
  if (!items) return items.error();
  for (std::string& item : *items) {
    if (base::Result<base::net::Prefix> p = base::net::ParsePrefix(item)) {
      item = p->String();
      continue;
    }
    base::Result<base::net::Addr> a = base::net::ParseAddr(item);
    if (!a) return Fail(fmt::format("{} must be a comma-separated list of IP addresses: {}", label, Quote(item)));
    if (!a->Zone().empty()) return Fail(fmt::format("{} must not carry an IPv6 zone: {}", label, Quote(item)));
    item = a->Unmap().String();
  }
  value = join(*items);
  return base::Error();
}

// The preshared key, wg_dns, MTU and keepalive are optional; the two keys, endpoint, allowed IPs
// and local addresses are required. On success the relay fields are cleared and DNSMode is forced
// to local.
base::Error validateWireGuardProxy(config::Proxy& p) {
  if (base::Error e = validateWGKey("wg_private_key", p.WGPrivateKey, true)) return e;
  if (base::Error e = validateWGKey("wg_peer_public_key", p.WGPeerPublicKey, true)) return e;
  if (base::Error e = validateWGKey("wg_preshared_key", p.WGPresharedKey, false)) return e;
  p.WGEndpoint = std::string(base::text::TrimSpace(p.WGEndpoint));
  if (p.WGEndpoint.empty()) return Fail("wg_endpoint is required (host:port of the WireGuard peer)");
  // A bare IPv6 address holds colons but names no port.
  if (p.WGEndpoint.find(':') == std::string::npos || base::net::ParseAddr(p.WGEndpoint))
    return Fail("wg_endpoint must include the peer port: " + Quote(p.WGEndpoint));
  if (base::Error e = validateBareHost("wg_endpoint", p.WGEndpoint, true)) return e;
  if (base::Error e = validateCIDRList("wg_allowed_ips", p.WGAllowedIPs, true)) return e;
  if (base::Error e = validateAddrList("wg_local_addrs", p.WGLocalAddrs, true)) return e;
  if (base::Error e = validateAddrList("wg_dns", p.WGDNS, false)) return e;
  // Zero means the default and skips the range check, so 575 and 1501 fail while 0, 576 and 1500
  // pass.
  if (p.WGMTU != 0 && !InRange(p.WGMTU, 576, 1500)) return Fail("wg_mtu out of range (576-1500; 0 = default)");
  if (!InRange(p.WGKeepaliveSeconds, 0, 65535)) return Fail("wg_keepalive_seconds out of range (0-65535)");
  p.Host.clear();
  p.Port = 0;
  p.Username.clear();
  p.Password.clear();
  p.DNSMode = "local";
  p.ConnectTimeoutMs = 0;
  return base::Error();
}

}  // namespace

// Normalises p in place: name and type are trimmed, the type is lowercased, and the chosen
// validator rewrites its own fields. Callers store the changed record. The name must have 1 to 128
// runes.
base::Error validateProxy(config::Proxy& p) {
  p.Name = std::string(base::text::TrimSpace(p.Name));
  if (p.Name.empty() || base::text::RuneCount(p.Name) > 128) return Fail("proxy name is required (max 128)");
  p.Type = base::text::ToLower(base::text::TrimSpace(p.Type));
  if (p.Type == "http" || p.Type == "socks5") return validateRelayProxy(p);
  if (p.Type == "wireguard") return validateWireGuardProxy(p);
  return Fail("proxy type must be socks5, http or wireguard");
}

// The result has the form "name · summary". JoinHostPort brackets IPv6 hosts, so "::1" on 1080
// gives "r · socks5 [::1]:1080". A relay lacking a host or a positive port shows only its type.
std::string proxyAuditDetail(const config::Proxy& p) {
  std::string summary;
  if (p.Type == "wireguard") {
    summary = p.WGEndpoint.empty() ? "wireguard" : "wireguard " + p.WGEndpoint;
  } else if (!p.Host.empty() && p.Port > 0) {
    summary = p.Type + " " + base::net::JoinHostPort(p.Host, std::to_string(p.Port));
  } else {
    summary = p.Type;
  }
  return p.Name + " · " + summary;
}

namespace {

// Every proxy handler calls this first, so a missing configuration service answers 503.
bool configReady(const Deps& d, ResponseWriter& w) {
  if (d.Config) return true;
  writeError(w, 503, "configuration not available");
  return false;
}

// The stored proxy of the path when it belongs to the request's site; otherwise answers 404.
std::optional<config::Proxy> ownedProxy(const config::Service& cfg, ResponseWriter& w, const Req& r) {
  // Any lookup failure, not only a missing row, answers 404, as does a proxy of another site.
  base::Result<config::Proxy> p = cfg.GetProxy(r.ctx(), r.Param("id"));
  if (!p || p->SiteID != siteParam(r)) {
    writeError(w, 404, "proxy not found");
    return std::nullopt;
  }
  return *p;
}

bool NameTaken(const base::Error& e) { return errors::Is(e, config::ErrProxyNameExists()); }

}  // namespace

// The path id is the site. Each entry is masked before it is written, so no secret leaves in a
// listing.
void Deps::handleListProxies(ResponseWriter& w, Req& r) const {
  if (!configReady(*this, w)) return;
  base::Result<std::vector<config::Proxy>> list = Config->ListProxies(r.ctx(), r.Param("id"));
  if (!list) {
    writeSiteErr(w, list.error());
    return;
  }
  std::vector<config::Proxy> out;
  out.reserve(list->size());
  for (config::Proxy& p : *list) out.push_back(masked(std::move(p)));
  writeJSON(w, 200, out);
}

void Deps::handleCreateProxy(ResponseWriter& w, Req& r) const {
  if (!configReady(*this, w)) return;
  proxyBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  // With no stored record, a mask sent on create becomes an empty secret.
  config::Proxy p = fromBody(body, nullptr);
  if (base::Error e = validateProxy(p)) {
    writeError(w, 400, e.text());
    return;
  }
  base::Result<std::string> id = Config->CreateProxy(r.ctx(), r.Param("id"), p);
  if (!id) {
    // A duplicate name answers 409; other service failures fall back to 500 through writeSiteErr.
    writeSiteErr(w, id.error(), NameTaken(id.error()) ? 409 : 500);
    return;
  }
  // The audit detail comes from the validated record, so it shows the normalised type and host.
  audit(r, "proxy.create", *id, proxyAuditDetail(p));
  writeJSON(w, 200, idReply{*id});
}

void Deps::handleUpdateProxy(ResponseWriter& w, Req& r) const {
  if (!configReady(*this, w)) return;
  std::optional<config::Proxy> stored = ownedProxy(*Config, w, r);
  if (!stored) return;
  proxyBody body;
  if (decodeBody(r, body)) {
    writeError(w, 400, "invalid body");
    return;
  }
  // The stored record supplies the real secret wherever the body echoes the mask.
  config::Proxy p = fromBody(body, &*stored);
  if (base::Error e = validateProxy(p)) {
    writeError(w, 400, e.text());
    return;
  }
  const std::string id = r.Param("id");
  base::Result<std::string> site = Config->UpdateProxy(r.ctx(), id, p);
  if (!site) {
    const base::Error& e = site.error();
    if (errors::Is(e, store::ErrNoRows())) {
      writeError(w, 404, "proxy not found");
    } else if (NameTaken(e)) {
      writeError(w, 409, e.text());
    } else if (errors::As<config::ErrProxyStrandsTargets>(e)) {
      writeError(w, 400, e.text());
    } else {
      writeError(w, 500, e.text());
    }
    return;
  }
  // The change is stored and pushed: its entry is written whatever the re-prediction does.
  audit(r, "proxy.update", id, proxyAuditDetail(p));
  // UpdateProxy returns the proxy's site, which scopes the re-prediction. Its warnings list is not
  // used. A failure is logged and answered 200 with a warning, because the change is already
  // stored.
  if (base::Result<std::vector<opissue::SaveWarning>> re = reconcileScope(r.ctx(), *site); !re) {
    base::log::Printf("api: monitor status of site {} not re-predicted after proxy {} changed: {}", *site, id,
                      re.error().text());
    writeJSON(w, 200, okWarning{true, "saved, but updating monitor status failed: " + re.error().text()});
    return;
  }
  writeJSON(w, 200, OKReply{});
}

void Deps::handleDeleteProxy(ResponseWriter& w, Req& r) const {
  if (!configReady(*this, w)) return;
  std::optional<config::Proxy> stored = ownedProxy(*Config, w, r);
  if (!stored) return;
  const std::string id = r.Param("id");
  if (base::Result<std::string> site = Config->DeleteProxy(r.ctx(), id); !site) {
    const base::Error& e = site.error();
    // A proxy still in use answers 409 with the monitor names and total, so the console can show
    // what holds it.
    if (const config::ErrProxyInUse* used = errors::As<config::ErrProxyInUse>(e)) {
      writeJSON(w, 409, proxyInUseReply{e.text(), used->Monitors, used->Total});
    } else if (errors::Is(e, store::ErrNoRows())) {
      writeError(w, 404, "proxy not found");
    } else {
      writeError(w, 500, e.text());
    }
    return;
  }
  // The audit detail comes from the record read before deletion. Success answers 204 with no body.
  audit(r, "proxy.delete", id, proxyAuditDetail(*stored));
  w.WriteHeader(204);
}

}  // namespace quorvin::servercore::api
