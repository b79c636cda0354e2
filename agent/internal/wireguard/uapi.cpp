/*
 * Turns a pushed ProxySpec into the device's UAPI text: each base64 key is checked and re-encoded
 * as hex, the allowed-IP list is parsed into masked prefixes, and the lines are written in a fixed
 * order. The comma-list helpers also serve address lists.
 */
#include <fmt/format.h>

#include "agent/internal/wireguard/wireguard.h"
#include "base/crypto/crypto.h"
#include "base/text/text.h"

namespace quorvin::agent::wireguard {

using base::errors::New;

base::Result<std::string> decodeWGKey(std::string_view field, std::string_view value) {
  // Trimming first makes " key\n" decode like "key".
  value = base::text::TrimSpace(value);
  if (value.empty()) return New(fmt::format("{} is empty", field));
  auto raw = base::crypto::DecodeBase64Std(value);
  // The decoder's error is kept as a cause as well as in the text.
  if (!raw) return base::errors::Make(fmt::format("{} is not valid base64: {}", field, raw.error().text()), {raw.error()});
  if (raw->size() != 32) return New(fmt::format("{} must decode to 32 bytes, got {}", field, raw->size()));
  // 32 bytes become 64 hex digits, the form the UAPI text carries.
  return base::crypto::HexEncode(*raw);
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& item : base::text::Split(text, ",")) {
    std::string_view t = base::text::TrimSpace(item);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

base::Result<std::vector<base::net::Addr>> parseAddrList(std::string_view text) {
  std::vector<base::net::Addr> out;
  for (const std::string& item : splitCSV(text)) {
    if (auto p = base::net::ParsePrefix(item)) {
      out.push_back(p->addr().Unmap());
    } else if (auto a = base::net::ParseAddr(item)) {
      out.push_back(a->Unmap());
    } else {
      return New(fmt::format("{} is not an IP address", base::text::Quote(item)));
    }
  }
  return out;
}

base::Result<std::vector<base::net::Prefix>> parsePrefixList(std::string_view text) {
  std::vector<base::net::Prefix> out;
  for (const std::string& item : splitCSV(text)) {
    auto p = base::net::ParsePrefix(item);
    if (!p) return New(fmt::format("{} is not a CIDR", base::text::Quote(item)));
    out.push_back(p->Masked());
  }
  return out;
}

base::Result<std::string> wireGuardUAPI(std::string_view endpoint, const protocol::config::ProxySpec& wgProxy) {
  auto priv = decodeWGKey("wg_private_key", wgProxy.WGPrivateKey);
  if (!priv) return priv.error();
  auto peer = decodeWGKey("wg_peer_public_key", wgProxy.WGPeerPublicKey);
  if (!peer) return peer.error();
  auto allowed = parsePrefixList(wgProxy.WGAllowedIPs);
  if (!allowed) return base::errors::Wrap(allowed.error(), "wg_allowed_ips");
  // A list made only of blank items, such as " , ", ends up empty and is refused.
  if (allowed->empty()) return New("wg_allowed_ips is empty: the tunnel would route nothing");
  std::string out = "private_key=" + *priv + "\npublic_key=" + *peer + "\nendpoint=" + std::string(endpoint) + "\n";
  // The optional preshared key is checked after the required fields, so its errors come last.
  if (!wgProxy.WGPresharedKey.empty()) {
    auto psk = decodeWGKey("wg_preshared_key", wgProxy.WGPresharedKey);
    if (!psk) return psk.error();
    out += "preshared_key=" + *psk + "\n";
  }
  for (const auto& p : *allowed) out += "allowed_ip=" + p.String() + "\n";
  if (wgProxy.WGKeepaliveSeconds > 0)
    out += fmt::format("persistent_keepalive_interval={}\n", wgProxy.WGKeepaliveSeconds);
  return out;
}

}  // namespace quorvin::agent::wireguard
