/*
 * Checks proxy validation both directly and through the HTTP endpoints. Table-driven unit tests
 * run validateProxy on edited copies of a valid relay or tunnel and compare the error text, with
 * "ok" meaning none. Follow-up cases check how fields are normalised and cleared. ProxiesTest
 * gives the server a SecretBox and a second site. Its endpoint tests cover masking, sealed
 * storage, the mask round trip, switching a relay to a tunnel, site pinning, refusal while in use,
 * a failed follow-up answered with a warning, origin checks and the audit trail.
 */
#include "base/crypto/crypto.h"
#include "server-core/api/endpoints_fixture_test.h"
#include "server-core/api/validate.h"
#include "server-core/store/secret.h"

namespace quorvin::servercore::api::testing {
namespace {

// Maps the empty error to "ok", so each table row compares a single string.
std::string Text(const base::Error& e) { return e ? e.text() : "ok"; }

// Base64 of n copies of fill. Key('a') decodes to 32 bytes, and n = 33 yields a key one byte too
// long.
std::string Key(char fill, size_t n = 32) { return base::crypto::Base64Std(std::string(n, fill)); }

// A relay that passes validation; each relay case edits one field of it.
config::Proxy Relay(const std::string& type) {
  return config::Proxy{.Name = "p", .Type = type, .Host = "proxy.example", .Port = 8080};
}

// The smallest tunnel that passes validation; each WireGuard case changes one field of it.
config::Proxy WG() {
  return config::Proxy{.Name = "w",
                       .Type = "wireguard",
                       .WGPrivateKey = Key('a'),
                       .WGPeerPublicKey = Key('b'),
                       .WGEndpoint = "peer.example:51820",
                       .WGAllowedIPs = "0.0.0.0/0",
                       .WGLocalAddrs = "10.7.0.2/32"};
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST(ProxyValidateTest, Relay) {
  struct Case {
    const char* name;
    config::Proxy p;
    std::string want;
  };
  auto with = [](const std::string& type, auto edit) {
    config::Proxy p = Relay(type);
    edit(p);
    return p;
  };
  // The boundaries tried: 512 CJK characters pass because the rune limit counts characters. 300
  // CJK characters fail the socks5 limit at 900 bytes. A colon is refused only for http, and a
  // password without a username only for socks5.
  const Case cases[] = {
      {"name", with("http", [](auto& p) { p.Name = "  "; }), "proxy name is required (max 128)"},
      {"long name", with("http", [](auto& p) { p.Name = std::string(129, 'n'); }), "proxy name is required (max 128)"},
      {"type", with("ftp", [](auto&) {}), "proxy type must be socks5, http or wireguard"},
      {"host with port", with("http", [](auto& p) { p.Host = "proxy.example:8080"; }),
       "proxy host must not include a port: \"proxy.example:8080\""},
      {"port", with("http", [](auto& p) { p.Port = 0; }), "proxy port must be a number in 1-65535"},
      {"512 characters", with("http", [](auto& p) { p.Username = Repeat("用", 512); }), "ok"},
      {"513 characters", with("http", [](auto& p) { p.Username = Repeat("用", 513); }),
       "proxy username too long (max 512)"},
      {"socks5 256 bytes", with("socks5", [](auto& p) { p.Username = "u"; p.Password = std::string(256, 'x'); }),
       "socks5 password too long (max 255 bytes; RFC 1929 length is one byte)"},
      {"socks5 300 CJK", with("socks5", [](auto& p) { p.Username = "u"; p.Password = Repeat("密", 300); }),
       "socks5 password too long (max 255 bytes; RFC 1929 length is one byte)"},
      {"socks5 user bytes", with("socks5", [](auto& p) { p.Username = std::string(256, 'u'); }),
       "socks5 username too long (max 255 bytes; RFC 1929 length is one byte)"},
      {"newline", with("http", [](auto& p) { p.Password = "a\nb"; }), "proxy password must not contain a newline or NUL"},
      {"NUL", with("http", [](auto& p) { p.Username = std::string("a\0b", 3); }),
       "proxy username must not contain a newline or NUL"},
      {"http colon", with("http", [](auto& p) { p.Username = "a:b"; }),
       "http proxy username must not contain a colon (HTTP Basic delimits user and password with one)"},
      {"socks5 colon", with("socks5", [](auto& p) { p.Username = "a:b"; }), "ok"},
      {"socks5 password alone", with("socks5", [](auto& p) { p.Password = "pw"; }),
       "socks5 proxy password requires a username (RFC 1929 sends them together)"},
      {"http password alone", with("http", [](auto& p) { p.Password = "pw"; }), "ok"},
      {"dns mode", with("http", [](auto& p) { p.DNSMode = "proxy"; }), "dns_mode must be local or remote"},
      {"timeout 120000", with("http", [](auto& p) { p.ConnectTimeoutMs = 120000; }), "ok"},
      {"timeout 120001", with("http", [](auto& p) { p.ConnectTimeoutMs = 120001; }),
       "connect_timeout_ms out of range (0-120000)"},
      {"timeout -1", with("http", [](auto& p) { p.ConnectTimeoutMs = -1; }), "connect_timeout_ms out of range (0-120000)"},
  };
  for (const Case& c : cases) {
    // A copy, because validateProxy rewrites the record it checks.
    config::Proxy p = c.p;
    EXPECT_EQ(Text(validateProxy(p)), c.want) << c.name;
  }
  // Type and DNS mode come back trimmed and lowercased. Any WireGuard fields on a relay are
  // cleared.
  config::Proxy p = Relay(" HTTP ");
  p.DNSMode = " Remote ";
  p.WGPrivateKey = "x";
  p.WGMTU = 9;
  ASSERT_FALSE(validateProxy(p));
  EXPECT_EQ(p.Type, "http");
  EXPECT_EQ(p.DNSMode, "remote");
  EXPECT_EQ(p.WGPrivateKey, "");
  EXPECT_EQ(p.WGMTU, 0);
  // An empty DNS mode is stored as local.
  p = Relay("socks5");
  ASSERT_FALSE(validateProxy(p));
  EXPECT_EQ(p.DNSMode, "local");
}

TEST(ProxyValidateTest, WireGuard) {
  struct Case {
    const char* name;
    std::function<void(config::Proxy&)> edit;
    std::string want;
  };
  std::string list64, list65;
  for (int i = 0; i < 65; i++) (i < 64 ? list64 : list65) += "10.0." + std::to_string(i) + ".0/24,";
  list65 = list64 + list65;
  // 32 bytes encode to 44 characters ending in one '='. Dropping it leaves an unpadded key that
  // the standard decoder refuses.
  std::string unpadded = Key('a');
  unpadded.pop_back();
  // "zero preshared" passes because the zero check applies only to required keys. The 4097-byte
  // list fails on length before it is split. The bare IPv6 endpoint fails although it contains
  // colons.
  const Case cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"private required", [](auto& p) { p.WGPrivateKey = " "; }, "wg_private_key is required"},
      {"unpadded", [&](auto& p) { p.WGPrivateKey = unpadded; }, "wg_private_key must be base64-encoded WireGuard key material"},
      {"33 bytes", [](auto& p) { p.WGPeerPublicKey = Key('b', 33); }, "wg_peer_public_key must decode to 32 bytes (got 33)"},
      {"zero key", [](auto& p) { p.WGPrivateKey = Key('\0'); },
       "wg_private_key is all zeros, which WireGuard treats as no key at all"},
      {"zero preshared", [](auto& p) { p.WGPresharedKey = Key('\0'); }, "ok"},
      {"bad preshared", [](auto& p) { p.WGPresharedKey = "abc"; },
       "wg_preshared_key must be base64-encoded WireGuard key material"},
      {"no endpoint", [](auto& p) { p.WGEndpoint = ""; }, "wg_endpoint is required (host:port of the WireGuard peer)"},
      {"no port", [](auto& p) { p.WGEndpoint = "peer.example"; }, "wg_endpoint must include the peer port: \"peer.example\""},
      {"bare IPv6", [](auto& p) { p.WGEndpoint = "2001:db8::1"; }, "wg_endpoint must include the peer port: \"2001:db8::1\""},
      {"bracketed IPv6", [](auto& p) { p.WGEndpoint = "[2001:db8::1]:51820"; }, "ok"},
      {"url", [](auto& p) { p.WGEndpoint = "udp://peer.example:51820"; },
       "wg_endpoint must be a hostname or IP address, not a URL — remove the scheme prefix from "
       "\"udp://peer.example:51820\""},
      {"allowed required", [](auto& p) { p.WGAllowedIPs = " , "; }, "wg_allowed_ips is required"},
      {"not a cidr", [](auto& p) { p.WGAllowedIPs = "10.0.0.1"; },
       "wg_allowed_ips must be a comma-separated list of CIDRs (e.g. 10.7.0.0/24): \"10.0.0.1\""},
      {"64 entries", [&](auto& p) { p.WGAllowedIPs = list64; }, "ok"},
      {"65 entries", [&](auto& p) { p.WGAllowedIPs = list65; }, "wg_allowed_ips has too many entries (max 64)"},
      {"4097 bytes", [](auto& p) { p.WGAllowedIPs = "1" + std::string(4095, ',') + "1"; },
       "wg_allowed_ips too long (max 4096 characters)"},
      {"zone", [](auto& p) { p.WGLocalAddrs = "fe80::1%wg0"; }, "wg_local_addrs must not carry an IPv6 zone: \"fe80::1%wg0\""},
      {"not an address", [](auto& p) { p.WGDNS = "dns.example"; },
       "wg_dns must be a comma-separated list of IP addresses: \"dns.example\""},
      {"mtu 0", [](auto& p) { p.WGMTU = 0; }, "ok"},
      {"mtu 576", [](auto& p) { p.WGMTU = 576; }, "ok"},
      {"mtu 1500", [](auto& p) { p.WGMTU = 1500; }, "ok"},
      {"mtu 575", [](auto& p) { p.WGMTU = 575; }, "wg_mtu out of range (576-1500; 0 = default)"},
      {"mtu 1501", [](auto& p) { p.WGMTU = 1501; }, "wg_mtu out of range (576-1500; 0 = default)"},
      {"keepalive 65535", [](auto& p) { p.WGKeepaliveSeconds = 65535; }, "ok"},
      {"keepalive 65536", [](auto& p) { p.WGKeepaliveSeconds = 65536; }, "wg_keepalive_seconds out of range (0-65535)"},
      {"keepalive -1", [](auto& p) { p.WGKeepaliveSeconds = -1; }, "wg_keepalive_seconds out of range (0-65535)"},
  };
  for (const Case& c : cases) {
    config::Proxy p = WG();
    c.edit(p);
    EXPECT_EQ(Text(validateProxy(p)), c.want) << c.name;
  }

  config::Proxy p = WG();
  // Traced: the allowed IPs are masked and the blank piece dropped. The local prefix stays
  // unmasked, and the mapped address loses its "::ffff:" prefix. Every relay field set here must
  // come back cleared, with DNS mode back to local.
  p.WGAllowedIPs = " 10.7.0.9/24 , , 2001:db8::1/64 ";
  p.WGLocalAddrs = "10.7.0.2/24, ::ffff:10.7.0.3";
  p.WGDNS = "";
  p.Host = "h";
  p.Port = 1;
  p.Username = "u";
  p.Password = "pw";
  p.DNSMode = "remote";
  p.ConnectTimeoutMs = 5;
  ASSERT_FALSE(validateProxy(p));
  EXPECT_EQ(p.WGAllowedIPs, "10.7.0.0/24,2001:db8::/64");
  EXPECT_EQ(p.WGLocalAddrs, "10.7.0.2/24,10.7.0.3");
  EXPECT_EQ(p.WGDNS, "");
  EXPECT_EQ(p.Host + p.Username + p.Password, "");
  EXPECT_EQ(p.Port + p.ConnectTimeoutMs, 0);
  EXPECT_EQ(p.DNSMode, "local");

  EXPECT_EQ(proxyAuditDetail(p), "w · wireguard peer.example:51820");
  EXPECT_EQ(proxyAuditDetail(config::Proxy{.Name = "r", .Type = "socks5", .Host = "::1", .Port = 1080}),
            "r · socks5 [::1]:1080");
  EXPECT_EQ(proxyAuditDetail(config::Proxy{.Name = "r", .Type = "http"}), "r · http");
}

class ProxiesTest : public EndpointTest {
 protected:
  // The SecretBox's key is 32 'k' bytes. Setting config_.box is what makes stored secrets sealed.
  // site_b exists so requests can ask from another site's view.
  void SetUp() override {
    EndpointTest::SetUp();
    if (HasFatalFailure()) return;
    base::Result<store::SecretBox> box = store::SecretBox::FromKey(std::string(32, 'k'));
    ASSERT_TRUE(box);
    box_ = std::make_unique<store::SecretBox>(std::move(*box));
    config_.box = box_.get();
    AddSite({.id = "site_b", .name = "B"});
  }
  // The new id is read as the text from "prx_" up to the next quote. The result is empty when the
  // reply carries no such id.
  std::string Create(const std::string& body) {
    Reply r = Api("POST", "/sites/site_default/proxies", body);
    EXPECT_EQ(r.status, 200) << r.body;
    const size_t at = r.body.find("prx_");
    return at == std::string::npos ? "" : r.body.substr(at, r.body.find('"', at) - at);
  }
  std::unique_ptr<store::SecretBox> box_;
};

TEST_F(ProxiesTest, MaskRoundTripAndClearing) {
  StartLoggedIn();
  EXPECT_EQ(Api("GET", "/sites/site_default/proxies").body, "[]\n");
  EXPECT_EQ(Api("GET", "/sites/nope/proxies").body, "{\"error\":\"site not found\"}\n");
  const std::string id =
      Create(R"({"name":"relay","type":" HTTP ","host":"proxy.example","port":3128,"username":"u","password":"secret"})");
  ASSERT_FALSE(id.empty());
  Reply list = Api("GET", "/sites/site_default/proxies");
  EXPECT_NE(list.body.find("\"password\":\"••••••\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("secret"), std::string::npos);
  EXPECT_NE(list.body.find("\"type\":\"http\",\"enabled\":true"), std::string::npos);

  // Stored sealed, never in clear.
  EXPECT_EQ(QueryText("SELECT password FROM proxies WHERE id = ?", {id}).value_or("").rfind("sealed:v1:", 0), 0u);
  auto stored = [&] { return config_.GetProxy(ctx_, id)->Password; };
  const std::string base = R"({"name":"relay","type":"http","host":"proxy.example","port":3128,"username":"u",)";
  // Echoing the mask keeps "secret". A new value replaces it, and an empty string clears it.
  EXPECT_EQ(Api("PUT", "/proxies/" + id, base + R"("password":"••••••"})").body, "{\"ok\":true}\n");
  EXPECT_EQ(stored(), "secret");
  EXPECT_EQ(Api("PUT", "/proxies/" + id, base + R"("password":"new","enabled":false})").status, 200);
  EXPECT_EQ(stored(), "new");
  EXPECT_FALSE(config_.GetProxy(ctx_, id)->Enabled);
  EXPECT_EQ(Api("PUT", "/proxies/" + id, base + R"("password":""})").status, 200);
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(Api("GET", "/sites/site_default/proxies").body.find("password"), std::string::npos);

  // Turning it into a tunnel: the mask for a required key on a proxy that had none fails.
  const std::string wg = R"({"name":"relay","type":"wireguard","host":"h","port":1,"username":"u","password":"p",)"
                         R"("wg_peer_public_key":")" + Key('b') +
                         R"(","wg_endpoint":"peer.example:51820","wg_allowed_ips":"0.0.0.0/0",)"
                         R"("wg_local_addrs":"10.7.0.2","wg_private_key":)";
  // The proxy had no WireGuard key stored, so the echoed mask becomes empty and the required-key
  // check refuses it.
  EXPECT_EQ(Api("PUT", "/proxies/" + id, wg + R"("••••••"})").body, "{\"error\":\"wg_private_key is required\"}\n");
  EXPECT_EQ(Api("PUT", "/proxies/" + id, wg + "\"" + Key('a') + "\"}").status, 200);
  config::Proxy p = *config_.GetProxy(ctx_, id);
  // The relay's host, port and credentials were cleared by the switch to a tunnel.
  EXPECT_EQ(p.Host + p.Username + p.Password, "");
  EXPECT_EQ(p.Port, 0);
  EXPECT_EQ(p.WGPrivateKey, Key('a'));
  // Echoing the mask keeps the key.
  EXPECT_EQ(Api("PUT", "/proxies/" + id, wg + R"("••••••"})").status, 200);
  EXPECT_EQ(config_.GetProxy(ctx_, id)->WGPrivateKey, Key('a'));
  list = Api("GET", "/sites/site_default/proxies");
  EXPECT_NE(list.body.find("\"wg_private_key\":\"••••••\",\"wg_peer_public_key\":\"" + Key('b') + "\""),
            std::string::npos)
      << list.body;

  // On create there is no stored record, so the mask becomes empty.
  Reply r = Api("POST", "/sites/site_default/proxies", R"({"name":"x","type":"wireguard","wg_private_key":"••••••"})");
  EXPECT_EQ(r.body, "{\"error\":\"wg_private_key is required\"}\n");
  // A 70000-character name is refused at decoding, before validation runs.
  EXPECT_EQ(Api("POST", "/sites/site_default/proxies", "{\"name\":\"" + std::string(70000, 'x') + "\"}").body,
            "{\"error\":\"invalid body\"}\n");
  // Creating a second proxy named "relay" answers 409 even though its type differs.
  EXPECT_EQ(Api("POST", "/sites/site_default/proxies", R"({"name":"relay","type":"socks5","host":"h","port":1})").status,
            409);
  // One create and five successful updates. The refused PUT wrote no entry, and each detail shows
  // the record as saved.
  EXPECT_EQ(Audits(), "proxy.create|" + id + "|relay · http proxy.example:3128\n" +
                          "proxy.update|" + id + "|relay · http proxy.example:3128\n" +
                          "proxy.update|" + id + "|relay · http proxy.example:3128\n" +
                          "proxy.update|" + id + "|relay · http proxy.example:3128\n" +
                          "proxy.update|" + id + "|relay · wireguard peer.example:51820\n" +
                          "proxy.update|" + id + "|relay · wireguard peer.example:51820");
}

TEST_F(ProxiesTest, PinsSitesAndFollowUp) {
  StartLoggedIn();
  const std::string id = Create(R"({"name":"tunnel","type":"wireguard","wg_private_key":")" + Key('a') +
                                R"(","wg_peer_public_key":")" + Key('b') +
                                R"(","wg_endpoint":"peer.example:51820","wg_allowed_ips":"0.0.0.0/0","wg_local_addrs":"10.7.0.2"})");
  ASSERT_FALSE(id.empty());
  base::Result<std::string> group = config_.EnsureDefaultGroup(ctx_, "site_default");
  ASSERT_TRUE(group);
  // Seven ICMP monitors route through the tunnel, which both pins it against deletion and forbids
  // turning it into an http relay.
  for (int i = 0; i < 7; i++)
    AddMonitor({.id = "mon_" + std::to_string(i), .group_id = *group, .kind = "icmp", .target = "t",
                .name = "m" + std::to_string(i), .proxy_id = id});

  // Another site's view: not found.
  const std::string same = R"({"name":"tunnel","type":"wireguard","wg_private_key":"••••••","wg_peer_public_key":")" +
                           Key('b') +
                           R"(","wg_endpoint":"peer.example:51820","wg_allowed_ips":"0.0.0.0/0","wg_local_addrs":"10.7.0.2"})";
  // Seen from site_b, the proxy answers 404 on update and delete alike.
  EXPECT_EQ(Api("PUT", "/proxies/" + id + "?site=site_b", same).body, "{\"error\":\"proxy not found\"}\n");
  EXPECT_EQ(Api("DELETE", "/proxies/" + id + "?site=site_b").status, 404);

  Reply r = Api("DELETE", "/proxies/" + id);
  EXPECT_EQ(r.status, 409);
  // The reply names only m0 through m4 but counts all 7, and its text adds "(+2 more)".
  EXPECT_NE(r.body.find("\"monitors\":[\"m0\",\"m1\",\"m2\",\"m3\",\"m4\"],\"used_by\":7}"), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("(+2 more)"), std::string::npos) << r.body;

  // ICMP monitors cannot go through an HTTP relay.
  r = Api("PUT", "/proxies/" + id, R"({"name":"tunnel","type":"http","host":"h","port":1})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(config_.GetProxy(ctx_, id)->Type, "wireguard");

  // The re-prediction fails after the change was stored: 200, a warning, the entry written.
  Exec("ALTER TABLE monitor_status RENAME TO monitor_status_away");
  r = Api("PUT", "/proxies/" + id, same);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"ok\":true,\"warning\":\"saved, but updating monitor status failed: "), std::string::npos)
      << r.body;
  Exec("ALTER TABLE monitor_status_away RENAME TO monitor_status");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'proxy.update'"), 1);

  // Clearing proxy_id from probe_tasks releases the proxy so it can be deleted.
  Exec("UPDATE probe_tasks SET proxy_id = NULL");
  // A page of another origin cannot delete it.
  EXPECT_EQ(Do("DELETE", "/api/v1/proxies/" + id, {Cookie(token_), {"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(Api("DELETE", "/proxies/" + id).status, 204);
  // A second delete finds nothing and answers 404.
  EXPECT_EQ(Api("DELETE", "/proxies/" + id).status, 404);
  EXPECT_NE(Audits().find("proxy.delete|" + id + "|tunnel · wireguard peer.example:51820"), std::string::npos);
}

}  // namespace
}  // namespace quorvin::servercore::api::testing
