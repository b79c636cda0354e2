/*
 * Stores a site's network proxies and turns them into agent specs. The password and the two
 * WireGuard keys are sealed with store::SecretBox before writing and opened after reading.
 * kProxyColumns fixes the column order that scanProxy, the selects and the insert share.
 * UpdateProxy compares the opened stored row with the submitted one; a material change to a pinned
 * proxy ends the pinned targets' signals, raises the site serial, stamps the targets and publishes
 * after commit. DeleteProxy refuses while any target pins the proxy, and proxySpecsFor reads
 * enabled proxies in chunks, leaving out any whose secrets do not open.
 */
#include <fmt/format.h>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "protocol/config/timing.h"
#include "server-core/config/service_internal.h"
#include "server-core/fault/vocab.h"

namespace quorvin::servercore::config {

namespace {

// The proxy columns scanProxy reads, in order.
constexpr char kProxyColumns[] =
    "id, site_id, name, type, enabled, host, port, username, password, dns_mode, connect_timeout_ms, "
    "wg_private_key, wg_peer_public_key, wg_preshared_key, wg_endpoint, wg_allowed_ips, "
    "wg_local_addrs, wg_dns, wg_mtu, wg_keepalive_seconds";

// One row of kProxyColumns (plus the extra destinations) with the secrets as stored.
template <class Row, class... Extra>
Error scanProxy(Row& r, Proxy& p, Extra&... extra) {
  int64_t enabled = 0;
  // Any extra destinations are scanned after the twenty proxy columns, as proxySpecsFor does with
  // config_serial.
  Error err = r.Scan(p.ID, p.SiteID, p.Name, p.Type, enabled, p.Host, p.Port, p.Username, p.Password,
                     p.DNSMode, p.ConnectTimeoutMs, p.WGPrivateKey, p.WGPeerPublicKey, p.WGPresharedKey,
                     p.WGEndpoint, p.WGAllowedIPs, p.WGLocalAddrs, p.WGDNS, p.WGMTU, p.WGKeepaliveSeconds,
                     extra...);
  // Enabled is stored as an integer and only 1 reads as true; the scan error is returned after
  // this assignment.
  p.Enabled = enabled == 1;
  return err;
}

// The three secret fields of a proxy, with the names errors and logs give them.
struct secretField {
  const char* name;
  // Pointer to the Proxy member holding this secret, read through p.*member.
  std::string Proxy::*member;
};
constexpr secretField kSecrets[] = {{"password", &Proxy::Password},
                                    {"wg_private_key", &Proxy::WGPrivateKey},
                                    {"wg_preshared_key", &Proxy::WGPresharedKey}};

// Opens the stored secrets of p in place. Text stored before sealing existed opens unchanged;
// sealed text needs the box. The error names the proxy and the field, never the value.
Error openSecrets(const store::SecretBox* box, Proxy& p) {
  for (const secretField& f : kSecrets) {
    std::string& v = p.*f.member;
    if (!store::SecretBox::IsSealed(v)) continue;
    // Sealed text without a box fails with store::ErrSecretUnreadable.
    Result<std::string> plain = box ? box->Open(v) : Result<std::string>(store::ErrSecretUnreadable());
    if (!plain) return base::errors::Wrap(plain.error(), fmt::format("proxy {}: {}", p.ID, f.name));
    v = std::move(*plain);
  }
  return Error();
}

// p with its secrets sealed for storage.
Result<Proxy> sealSecrets(const store::SecretBox* box, Proxy p) {
  // p is taken by value, so the caller's proxy keeps its plain secrets.
  for (const secretField& f : kSecrets) {
    std::string& v = p.*f.member;
    // An empty secret stays empty and needs no box.
    if (v.empty()) continue;
    if (box == nullptr) return base::errors::New(fmt::format("proxy {}: no key to seal the secret", f.name));
    Result<std::string> sealed = box->Seal(v);
    if (!sealed) return base::errors::Wrap(sealed.error(), fmt::format("proxy {}", f.name));
    v = std::move(*sealed);
  }
  return p;
}

// Counts the pinning probe tasks per proxy within one site, skipping NULL and empty proxy_id;
// proxies with no users are absent from the map.
Result<std::map<std::string, int64_t>> proxyUseCounts(const Context& ctx, store::Querier& q,
                                                      std::string_view site_id) {
  std::map<std::string, int64_t> counts;
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT proxy_id, COUNT(*) FROM probe_tasks WHERE site_id=? AND proxy_id IS NOT NULL "
              "AND proxy_id<>'' GROUP BY proxy_id",
              {site_id}),
      [&](store::Rows& r) -> Error {
        std::string id;
        int64_t n = 0;
        if (Error e = r.Scan(id, n)) return e;
        counts[id] = n;
        return Error();
      });
  if (err) return err;
  return counts;
}

// Every probe task pinned to the proxy, with no site filter.
Result<std::vector<std::string>> proxyTargetIDs(const Context& ctx, store::Querier& q, std::string_view proxy_id) {
  return scanIDs(q.Query(ctx, "SELECT id FROM probe_tasks WHERE proxy_id=?", {proxy_id}));
}

// The first five display names (name, else target) of the targets that pin the proxy, and
// how many pin it.
Result<ErrProxyInUse> proxyUsers(const Context& ctx, store::Querier& q, std::string_view proxy_id) {
  ErrProxyInUse use{.ProxyID = std::string(proxy_id)};
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT COALESCE(name, ''), COALESCE(target, '') FROM probe_tasks WHERE proxy_id=? "
              "ORDER BY COALESCE(name, ''), COALESCE(target, '')",
              {proxy_id}),
      [&](store::Rows& r) -> Error {
        std::string name, target;
        if (Error e = r.Scan(name, target)) return e;
        // Only five names are kept while Total counts every row, which ErrProxyInUse::Text turns
        // into a +N more suffix.
        if (use.Monitors.size() < 5) use.Monitors.push_back(name.empty() ? target : name);
        ++use.Total;
        return Error();
      });
  if (err) return err;
  return use;
}

// Every monitor pinned to the proxy, of any site and state, must be able to run through
// new_type.
Error validateProxyPinsTx(const Context& ctx, store::Querier& q, std::string_view proxy_id,
                          std::string_view new_type) {
  // Collects every monitor that cannot run through new_type and reports them all in one
  // ErrProxyStrandsTargets error.
  ErrProxyStrandsTargets strands{.NewType = std::string(new_type)};
  Error err = store::ForEachRow(
      q.Query(ctx,
              "SELECT kind, COALESCE(name, ''), COALESCE(target, ''), COALESCE(params, '') "
              "FROM probe_tasks WHERE proxy_id=?",
              {proxy_id}),
      [&](store::Rows& r) -> Error {
        std::string kind, name, target, params;
        if (Error e = r.Scan(kind, name, target, params)) return e;
        protocol::config::ProbeParams p;
        // Empty or unparseable params leave p default-constructed for the capability check.
        if (!params.empty()) (void)base::json::Unmarshal(params, p);
        if (!protocol::config::ProxyCapable(kind, new_type, p)) {
          strands.Monitors.push_back(
              fmt::format("{} monitor {}", kind, base::text::Quote(name.empty() ? target : name)));
        }
        return Error();
      });
  if (err) return err;
  if (!strands.Monitors.empty()) return strands.AsError();
  return Error();
}

// A unique violation on write becomes ErrProxyNameExists; other errors pass through.
Error proxyWriteError(const Error& err) { return isUniqueViolation(err) ? ErrProxyNameExists() : err; }

}  // namespace

// True when anything used to dial changes. ID, SiteID, Name and UsedBy are not compared, so a
// rename alone is not material.
bool materialProxyChange(const Proxy& a, const Proxy& b) {
  return a.Type != b.Type || a.Enabled != b.Enabled || a.Host != b.Host || a.Port != b.Port ||
         a.Username != b.Username || a.Password != b.Password || a.DNSMode != b.DNSMode ||
         a.ConnectTimeoutMs != b.ConnectTimeoutMs || a.WGPrivateKey != b.WGPrivateKey ||
         a.WGPeerPublicKey != b.WGPeerPublicKey || a.WGPresharedKey != b.WGPresharedKey ||
         a.WGEndpoint != b.WGEndpoint || a.WGAllowedIPs != b.WGAllowedIPs ||
         a.WGLocalAddrs != b.WGLocalAddrs || a.WGDNS != b.WGDNS || a.WGMTU != b.WGMTU ||
         a.WGKeepaliveSeconds != b.WGKeepaliveSeconds;
}

// The use counts come from one grouped query for the site, and a secret that fails to open fails
// the whole list.
Result<std::vector<Proxy>> Service::ListProxies(const Context& ctx, std::string_view site_id) const {
  if (Error err = site::Require(ctx, *db, site_id)) return err;
  Result<std::vector<Proxy>> list = store::CollectRows<Proxy>(
      db->Query(ctx, fmt::format("SELECT {} FROM proxies WHERE site_id=? ORDER BY name", kProxyColumns),
                {site_id}),
      [](store::Rows& r, Proxy& p) { return scanProxy(r, p); });
  if (!list) return list.error();
  Result<std::map<std::string, int64_t>> counts = proxyUseCounts(ctx, *db, site_id);
  if (!counts) return counts.error();
  for (Proxy& p : *list) {
    if (Error err = openSecrets(box, p)) return err;
    if (auto it = counts->find(p.ID); it != counts->end()) p.UsedBy = it->second;
  }
  return list;
}

Result<Proxy> Service::GetProxy(const Context& ctx, std::string_view proxy_id) const {
  Proxy p;
  store::Row row =
      db->QueryRow(ctx, fmt::format("SELECT {} FROM proxies WHERE id=?", kProxyColumns), {proxy_id});
  if (Error err = scanProxy(row, p)) return err;
  if (Error err = openSecrets(box, p)) return err;
  // UsedBy here counts every pinning probe task, with no site filter.
  if (Error err = db->QueryRow(ctx, "SELECT COUNT(*) FROM probe_tasks WHERE proxy_id=?", {proxy_id}).Scan(p.UsedBy))
    return err;
  return p;
}

// Secrets are sealed before the transaction opens, so a missing key fails without touching the
// database.
Result<std::string> Service::CreateProxy(const Context& ctx, std::string_view site_id, const Proxy& in) const {
  Result<std::string> id = base::crypto::NewID("prx_");
  if (!id) return id.error();
  Result<Proxy> p = sealSecrets(box, in);
  if (!p) return p.error();
  base::time::Time now = base::time::NowFrom(clock).UTC();
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();
  if (Error err = site::Require(ctx, *tx, site_id)) return err;
  // kProxyColumns names twenty columns, so placeholders(20) must match them. config_serial starts
  // at 1, and both timestamps get the same UTC time.
  Result<store::ExecResult> res = tx->Exec(
      ctx,
      fmt::format("INSERT INTO proxies({}, config_serial, created_at, updated_at) "
                  "VALUES({}, 1, ?, ?)",
                  kProxyColumns, placeholders(20)),
      {*id, site_id, p->Name, p->Type, boolInt(p->Enabled), p->Host, p->Port, p->Username, p->Password,
       p->DNSMode, p->ConnectTimeoutMs, p->WGPrivateKey, p->WGPeerPublicKey, p->WGPresharedKey,
       p->WGEndpoint, p->WGAllowedIPs, p->WGLocalAddrs, p->WGDNS, p->WGMTU, p->WGKeepaliveSeconds, now,
       now});
  if (!res) return proxyWriteError(res.error());
  if (Error err = tx->Commit()) return err;
  return id;
}

Result<std::string> Service::UpdateProxy(const Context& ctx, std::string_view proxy_id, const Proxy& in) const {
  // sealed is what gets written; the comparison below uses the plain in against the opened stored
  // row.
  Result<Proxy> sealed = sealSecrets(box, in);
  if (!sealed) return sealed.error();
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();

  Proxy stored;
  store::Row row =
      tx->QueryRow(ctx, fmt::format("SELECT {} FROM proxies WHERE id=?", kProxyColumns), {proxy_id});
  if (Error err = scanProxy(row, stored)) return err;
  // A stored secret that no longer opens cannot be compared: whatever is submitted replaces it
  // and agents must rebuild their dialer.
  bool unreadable = static_cast<bool>(openSecrets(box, stored));
  // For example, stored password x with submitted y is material, while changing only the name is
  // not.
  bool material = unreadable || materialProxyChange(stored, in);

  // Pinned monitors are checked against the submitted type on every update, whether or not the
  // type changed.
  if (Error err = validateProxyPinsTx(ctx, *tx, proxy_id, in.Type)) return err;
  Result<std::vector<std::string>> pinned = proxyTargetIDs(ctx, *tx, proxy_id);
  if (!pinned) return pinned.error();

  base::time::Time now = base::time::NowFrom(clock).UTC();
  const Proxy& p = *sealed;
  Result<store::ExecResult> res = tx->Exec(
      ctx,
      "UPDATE proxies SET name=?, type=?, enabled=?, host=?, port=?, username=?, password=?, dns_mode=?, "
      "connect_timeout_ms=?, wg_private_key=?, wg_peer_public_key=?, wg_preshared_key=?, wg_endpoint=?, "
      "wg_allowed_ips=?, wg_local_addrs=?, wg_dns=?, wg_mtu=?, wg_keepalive_seconds=?, "
      "config_serial=config_serial+?, updated_at=? WHERE id=?",
      {p.Name, p.Type, boolInt(p.Enabled), p.Host, p.Port, p.Username, p.Password, p.DNSMode,
       p.ConnectTimeoutMs, p.WGPrivateKey, p.WGPeerPublicKey, p.WGPresharedKey, p.WGEndpoint,
       p.WGAllowedIPs, p.WGLocalAddrs, p.WGDNS, p.WGMTU, p.WGKeepaliveSeconds, boolInt(material), now,
       proxy_id});
  if (!res) return proxyWriteError(res.error());

  fault::Termination ended;
  // The site and the targets are bumped only when a material change meets at least one pinned
  // target.
  bool bumped = material && !pinned->empty();
  if (bumped) {
    if (term != nullptr) {
      Result<fault::Termination> t =
          term->TerminateForTargetsTx(ctx, *tx, *pinned, fault::kReasonConfigurationChanged);
      if (!t) return t.error();
      ended = std::move(*t);
      if (Error err = term->ClearDetectorStateTx(ctx, *tx, *pinned)) return err;
    }
    int64_t serial = 0;
    // The site serial is raised and read back inside the transaction so each pinned target gets
    // it: if 6 becomes 7, every pinned task is stamped 7.
    res = tx->Exec(ctx, "UPDATE sites SET config_serial=config_serial+1 WHERE id=?", {stored.SiteID});
    if (!res) return res.error();
    if (Error err = tx->QueryRow(ctx, "SELECT config_serial FROM sites WHERE id=?", {stored.SiteID}).Scan(serial))
      return err;
    res = tx->Exec(ctx, "UPDATE probe_tasks SET config_serial=?, config_changed_at=? WHERE proxy_id=?",
                   {serial, now, proxy_id});
    if (!res) return res.error();
  }
  if (Error err = tx->Commit()) return err;

  // After Commit come the termination's Publish, then the config change when bumped. A status
  // event for the pinned and ended targets follows, even on a rename.
  if (ended.Publish) ended.Publish(ctx);
  if (bumped) publishConfigChanged(*this, stored.SiteID);
  std::vector<std::string> ids = std::move(*pinned);
  ids.insert(ids.end(), ended.TargetIDs.begin(), ended.TargetIDs.end());
  publishTargetStatus(*this, stored.SiteID, ids);
  return stored.SiteID;
}

Result<std::string> Service::DeleteProxy(const Context& ctx, std::string_view proxy_id) const {
  Result<store::Tx> tx = db->Begin(ctx);
  if (!tx) return tx.error();
  std::string site;
  // An unknown id fails with the scan error before the usage check.
  if (Error err = tx->QueryRow(ctx, "SELECT site_id FROM proxies WHERE id=?", {proxy_id}).Scan(site)) return err;
  Result<ErrProxyInUse> use = proxyUsers(ctx, *tx, proxy_id);
  if (!use) return use.error();
  // Deletion is refused while any probe task of any site pins the proxy; the error lists up to
  // five of them.
  if (use->Total > 0) return use->AsError();
  Result<store::ExecResult> res = tx->Exec(ctx, "DELETE FROM proxies WHERE id=?", {proxy_id});
  if (!res) return res.error();
  if (Error err = tx->Commit()) return err;
  return site;
}

// Builds agent specs for the listed proxies of one site. Ids of other sites, disabled proxies and
// unknown ids yield no spec.
Result<std::vector<protocol::config::ProxySpec>> proxySpecsFor(const Service& s, const Context& ctx,
                                                               store::Querier& q, std::string_view site_id,
                                                               const std::set<std::string>& ids) {
  std::vector<protocol::config::ProxySpec> specs;
  // The set gives sorted, distinct ids, which forEachChunk slices so each IN list stays within
  // kInChunk markers.
  std::vector<std::string> list(ids.begin(), ids.end());
  Error err = forEachChunk(list, [&](std::span<const std::string> chunk) -> Error {
    std::vector<store::Arg> args;
    args.reserve(chunk.size() + 1);
    // site_id binds first, matching the WHERE order ahead of the IN list.
    args.emplace_back(site_id);
    for (const std::string& id : chunk) args.emplace_back(id);
    return store::ForEachRow(
        q.Query(ctx,
                fmt::format("SELECT {}, config_serial FROM proxies WHERE site_id=? AND enabled=1 AND id IN ({})",
                            kProxyColumns, placeholders(static_cast<int64_t>(chunk.size()))),
                std::span<const store::Arg>(args)),
        [&](store::Rows& r) -> Error {
          Proxy p;
          int64_t serial = 0;
          if (Error e = scanProxy(r, p, serial)) return e;
          if (Error e = openSecrets(s.box, p)) {
            // Never hand an agent sealed text as a secret: without the spec its monitors report
            // that they cannot run, which the operator sees.
            base::log::Printf("config: left out of the desired state: {}", e.text());
            // Returning no error here skips only this proxy; the remaining rows are still read.
            return Error();
          }
          // Secrets go out opened. Enabled is not carried, since only enabled rows are selected.
          specs.push_back(protocol::config::ProxySpec{
              .ID = p.ID, .Name = p.Name, .Type = p.Type, .ConfigSerial = serial, .Host = p.Host,
              .Port = p.Port, .Username = p.Username, .Password = p.Password, .DNSMode = p.DNSMode,
              .ConnectTimeoutMs = p.ConnectTimeoutMs, .WGPrivateKey = p.WGPrivateKey,
              .WGPeerPublicKey = p.WGPeerPublicKey, .WGPresharedKey = p.WGPresharedKey,
              .WGEndpoint = p.WGEndpoint, .WGAllowedIPs = p.WGAllowedIPs, .WGLocalAddrs = p.WGLocalAddrs,
              .WGDNS = p.WGDNS, .WGMTU = p.WGMTU, .WGKeepaliveSeconds = p.WGKeepaliveSeconds});
          return Error();
        });
  });
  if (err) return err;
  return specs;
}

}  // namespace quorvin::servercore::config
