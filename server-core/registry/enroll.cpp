// Enrolment tokens, enrolment and agent-token authentication.
#include "base/crypto/crypto.h"
#include "protocol/telemetry/schema.h"
#include "server-core/registry/columns.h"
#include "server-core/registry/ed25519.h"
#include "server-core/registry/service.h"
#include "server-core/site/site.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::registry {

namespace crypto = base::crypto;
namespace errors = base::errors;
using protocol::enroll::EnrollRequest;
using protocol::enroll::EnrollResponse;
using store::ErrNoRows;

// Issues single-use enrolment tokens, either for a site or bound to one existing agent for a
// reinstall, and redeems them for an agent identity and a fresh agent token that later
// authenticates the agent. Tokens of both kinds go to the caller once, in plaintext, and are
// stored only as crypto::SHA256Hex digests, so every lookup hashes the presented value first.
// Enroll validates the schema and the Ed25519 signature over the nonce, closes the session of a
// reinstall target, then calls Redeem, whose single transaction creates or rewrites the agent row
// and marks the token used. ResetSeqWatermark runs only after that commit.
const Error& ErrInvalidEnrollmentSignature() {
  static const Error e = errors::New("invalid enrollment signature");
  return e;
}
const Error& ErrInvalidEnrollmentToken() {
  static const Error e = errors::New("invalid or expired enrollment token");
  return e;
}
const Error& ErrAgentQuotaReached() {
  static const Error e = errors::New("agent quota reached");
  return e;
}
const Error& ErrReinstallTargetMissing() {
  static const Error e = errors::New("reinstall token targets a missing agent");
  return e;
}
const Error& ErrUnauthorized() {
  static const Error e = errors::New("unauthorized");
  return e;
}

namespace {

// Stored as the note of a reinstall token, followed by the agent id, e.g. "reinstall:" +
// "agent_…".
constexpr std::string_view kReinstallNotePrefix = "reinstall:";

// Minted tokens are stored and looked up only by this digest.
std::string Digest(std::string_view token) { return crypto::SHA256Hex(token); }

}  // namespace

// Returns the plaintext token, which is not kept; the row stores its digest and expires_at = Now()
// + lifetime.
Result<std::string> Service::CreateEnrollmentToken(const Context& ctx, std::string_view site_id,
                                                   std::string_view note, Duration lifetime) {
  Result<std::string> token = crypto::NewToken();
  if (!token) return token.error();
  // Taking the site from its row makes the insert and the site check one statement.
  Result<store::ExecResult> r = db_->Exec(
      ctx,
      "INSERT INTO enrollment_tokens (token_hash, site_id, note, expires_at) "
      "SELECT ?, id, ?, ? FROM sites WHERE id = ?",
      {Digest(*token), note, Now().Add(lifetime), site_id});
  if (!r) return r.error();
  if (r->rows_affected == 0) return site::ErrNotFound();
  return *token;
}

// NULLIF reads an empty agent_id as NULL, so site tokens get an empty AgentID optional, and
// COALESCE reads a missing note as "". The integer revoked column goes through a local and becomes
// a bool.
Result<std::vector<EnrollmentToken>> Service::ListEnrollmentTokens(const Context& ctx) {
  return store::CollectRows<EnrollmentToken>(
      db_->Read().Query(ctx,
                 "SELECT token_hash, site_id, NULLIF(agent_id, ''), COALESCE(note, ''), expires_at, used_at, revoked "
                 "FROM enrollment_tokens ORDER BY expires_at DESC"),
      [](store::Rows& r, EnrollmentToken& t) {
        int64_t revoked = 0;
        if (Error e = r.Scan(t.TokenHash, t.SiteID, t.AgentID, t.Note, t.ExpiresAt, t.UsedAt, revoked)) return e;
        t.Revoked = revoked != 0;
        return Error();
      });
}

Result<std::string> Service::CreateReinstallToken(const Context& ctx, std::string_view agent_id,
                                                  Duration lifetime) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  std::string site;
  // A missing or revoked agent fails this Scan (the tests expect ErrNoRows), and the function
  // returns before any token is revoked or minted, with nothing committed.
  if (Error e = tx->QueryRow(ctx, "SELECT site_id FROM agents WHERE id = ? AND revoked = 0", {agent_id})
                    .Scan(site))
    return e;
  // At most one redeemable reinstall token per agent: the newest one.
  Result<store::ExecResult> rev = tx->Exec(
      ctx, "UPDATE enrollment_tokens SET revoked = 1 WHERE agent_id = ? AND used_at IS NULL AND revoked = 0",
      {agent_id});
  if (!rev) return rev.error();
  Result<std::string> token = crypto::NewToken();
  if (!token) return token.error();
  std::string note = std::string(kReinstallNotePrefix) + std::string(agent_id);
  // The agent_id on this row is what makes Redeem treat the token as a reinstall. Its site is the
  // agent's current site, read above.
  Result<store::ExecResult> ins = tx->Exec(
      ctx,
      "INSERT INTO enrollment_tokens (token_hash, site_id, note, expires_at, agent_id) VALUES (?, ?, ?, ?, ?)",
      {Digest(*token), site, note, Now().Add(lifetime), agent_id});
  if (!ins) return ins.error();
  if (Error e = tx->Commit()) return e;
  return *token;
}

// Takes the digest, not the token. Expiry is ignored, so an expired but unused token can still be
// revoked. An unknown, used or already revoked hash changes no row and yields ErrNoRows.
Error Service::RevokeEnrollmentToken(const Context& ctx, std::string_view token_hash) {
  Result<store::ExecResult> r = db_->Exec(
      ctx, "UPDATE enrollment_tokens SET revoked = 1 WHERE token_hash = ? AND used_at IS NULL AND revoked = 0",
      {token_hash});
  if (!r) return r.error();
  if (r->rows_affected == 0) return ErrNoRows();
  return Error();
}

// What one redemption produced.
struct Service::Redeemed {
  std::string AgentID;
  std::string SiteID;
  std::string AgentToken;
  int64_t ConfigVersion = 0;
  // One instant for the expiry check, every timestamp written and the response's ServerTime.
  Time Now;
  // Set for a token bound to an agent. Redeem then skips the status history row, and Enroll calls
  // ResetSeqWatermark.
  bool Reenrolled = false;
};

std::optional<std::string> Service::ReinstallTarget(const Context& ctx, std::string_view token_hash) {
  // The same expiry bound as the redemption (still accepted at the exact instant), so that an
  // agent is never re-enrolled while its old session still writes to the row.
  std::string agent;
  Error e = db_->QueryRow(ctx,
                          "SELECT agent_id FROM enrollment_tokens WHERE token_hash = ? AND agent_id IS NOT NULL "
                          "AND agent_id <> '' AND revoked = 0 AND used_at IS NULL AND expires_at >= ?",
                          {token_hash, Now()})
                .Scan(agent);
  // Any Scan error, not only a missing row, gives nullopt, so Enroll skips the disconnect and
  // leaves the outcome to Redeem.
  if (e) return std::nullopt;
  return agent;
}

// Every read and write runs in one transaction, and each early return leaves it uncommitted. A
// refused redemption therefore leaves the token redeemable, as the quota and revoked-target tests
// expect.
Result<Service::Redeemed> Service::Redeem(const Context& ctx, const EnrollRequest& req) {
  const std::string token_hash = Digest(req.EnrollmentToken);
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();

  std::string token_site;
  Time expires_at;
  std::optional<Time> used_at;
  std::optional<std::string> bound_agent;
  int64_t revoked = 0;
  Error e = tx->QueryRow(ctx,
                         "SELECT site_id, expires_at, used_at, NULLIF(agent_id, ''), revoked "
                         "FROM enrollment_tokens WHERE token_hash = ?",
                         {token_hash})
                .Scan(token_site, expires_at, used_at, bound_agent, revoked);
  if (errors::Is(e, ErrNoRows())) return ErrInvalidEnrollmentToken();
  if (e) return e;

  Redeemed out;
  out.Now = Now();
  // Revoked, used and expired tokens get the same error. After is strict, so a token is accepted
  // exactly at expires_at: with a 60 s lifetime it redeems at mint + 60 s and fails at mint + 60 s
  // + 1 ns.
  if (revoked != 0 || used_at || out.Now.After(expires_at)) return ErrInvalidEnrollmentToken();

  Result<std::string> agent_token = crypto::NewToken();
  if (!agent_token) return agent_token.error();
  out.AgentToken = *agent_token;
  const PermissionColumns perms = ColumnsFor(req.Permissions);
  const store::Blob public_key{req.PublicKey.data};

  if (bound_agent) {
    // A reinstall: the agent keeps its id, name, history and mute flag; what belonged to the old
    // installation (key, token, host facts, packet ledger, Wi-Fi ordering guard) is replaced.
    out.AgentID = *bound_agent;
    out.Reenrolled = true;
    // The site comes from the agent row, not from the token. A token minted before its agent was
    // revoked fails here.
    e = tx->QueryRow(ctx, "SELECT site_id FROM agents WHERE id = ? AND revoked = 0", {out.AgentID})
            .Scan(out.SiteID);
    if (errors::Is(e, ErrNoRows())) return ErrReinstallTargetMissing();
    if (e) return e;
    // Besides the new key, token and host facts, this resets status, config versions and
    // disconnect kind. It runs after DisconnectSession's hook, so it overwrites whatever the
    // end-of-session writes stored.
    Result<store::ExecResult> up = tx->Exec(
        ctx,
        "UPDATE agents SET public_key = ?, token_hash = ?, hostname = ?, platform = ?, agent_version = ?, "
        "perm_supported = ?, perm_granted = ?, perm_effective = ?, perm_unsupported_reasons = ?, "
        "policy_source = ?, policy_hash = ?, status = 'offline', reported_config_version = 0, "
        "last_status_config_version = -1, last_disconnect_kind = '' WHERE id = ?",
        {public_key, Digest(out.AgentToken), req.Hostname, req.Platform, req.AgentVersion, perms.Supported,
         perms.Granted, perms.Effective, perms.UnsupportedReasons, perms.PolicySource, perms.PolicyHash,
         out.AgentID});
    if (!up) return up.error();
    for (const char* sql : {"DELETE FROM agent_packets WHERE agent_id = ?", "DELETE FROM agent_wifi WHERE agent_id = ?"}) {
      Result<store::ExecResult> del = tx->Exec(ctx, sql, {out.AgentID});
      if (!del) return del.error();
    }
  } else {
    out.SiteID = token_site;
    // Counted inside the transaction that inserts, so concurrent enrolments cannot pass together.
    if (max_agents_ > 0) {
      int64_t count = 0;
      if (Error ce = tx->QueryRow(ctx, "SELECT COUNT(*) FROM agents WHERE revoked = 0").Scan(count)) return ce;
      // A max_agents_ of zero or less skips the check, and only unrevoked agents count: with a
      // limit of 2 and two live agents, 2 >= 2 refuses a third.
      if (count >= max_agents_) return ErrAgentQuotaReached();
    }
    Result<std::string> id = crypto::NewID("agent_");
    if (!id) return id.error();
    out.AgentID = *id;
    // A new agent starts online, with last_seen_at and created_at both out.Now, matching the
    // history row written below.
    Result<store::ExecResult> ins = tx->Exec(
        ctx,
        "INSERT INTO agents (id, site_id, public_key, token_hash, hostname, platform, agent_version, "
        "perm_supported, perm_granted, perm_effective, perm_unsupported_reasons, policy_source, policy_hash, "
        "status, reported_config_version, last_seen_at, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'online', 0, ?, ?)",
        {out.AgentID, out.SiteID, public_key, Digest(out.AgentToken), req.Hostname, req.Platform,
         req.AgentVersion, perms.Supported, perms.Granted, perms.Effective, perms.UnsupportedReasons,
         perms.PolicySource, perms.PolicyHash, out.Now, out.Now});
    if (!ins) return ins.error();
  }

  // Read in the same transaction, for whichever site the branch chose, so ConfigVersion is the
  // serial as of this enrolment.
  if (Error se = tx->QueryRow(ctx, "SELECT config_serial FROM sites WHERE id = ?", {out.SiteID})
                     .Scan(out.ConfigVersion))
    return se;

  if (!out.Reenrolled) {
    Result<std::string> hid = crypto::NewID("ash_");
    if (!hid) return hid.error();
    Result<store::ExecResult> h = tx->Exec(
        ctx, "INSERT INTO agent_status_history (id, agent_id, status, changed_at, reason) VALUES (?, ?, ?, ?, '')",
        {*hid, out.AgentID, kStatusOnline, out.Now});
    if (!h) return h.error();
  }

  // Marked used last, inside the transaction, so the token is consumed only if all the writes
  // above commit with it.
  Result<store::ExecResult> used =
      tx->Exec(ctx, "UPDATE enrollment_tokens SET used_at = ? WHERE token_hash = ?", {out.Now, token_hash});
  if (!used) return used.error();
  if (Error ce = tx->Commit()) return ce;
  return out;
}

Result<EnrollResponse> Service::Enroll(const Context& ctx, const EnrollRequest& req) {
  if (Error e = protocol::telemetry::ValidateSchema(req.SchemaVersion)) return e;
  // The proof of key possession comes before anything touches the token, so a forged request
  // learns nothing about it and cannot use it up.
  if (!VerifyEd25519(req.PublicKey.data, req.Nonce, req.Signature.data)) return ErrInvalidEnrollmentSignature();

  // The hook is optional and runs only for a live reinstall token. It runs before Redeem opens its
  // transaction, so the hook's own writes for the old session can finish first; the re-enrolment
  // then overwrites them.
  if (DisconnectSession) {
    if (std::optional<std::string> target = ReinstallTarget(ctx, Digest(req.EnrollmentToken)))
      DisconnectSession(ctx, *target);
  }

  Result<Redeemed> r = Redeem(ctx, req);
  if (!r) return r.error();
  // Runs after the commit and only for reinstalls, so a failed redemption resets nothing and
  // readers already see the rewritten row.
  if (r->Reenrolled && ResetSeqWatermark) ResetSeqWatermark(ctx, r->AgentID);

  EnrollResponse resp;
  resp.AgentID = r->AgentID;
  resp.SiteID = r->SiteID;
  resp.AgentToken = r->AgentToken;
  resp.ServerTime = r->Now;
  resp.ConfigVersion = r->ConfigVersion;
  return resp;
}

Result<Service::Identity> Service::AuthenticateAgent(const Context& ctx, std::string_view token) {
  // An empty token is refused without a query. Otherwise only an unrevoked agent whose token_hash
  // matches the digest is accepted; other store errors pass through unchanged.
  if (token.empty()) return ErrUnauthorized();
  Identity id;
  Error e = db_->QueryRow(ctx, "SELECT id, site_id FROM agents WHERE token_hash = ? AND revoked = 0",
                          {Digest(token)})
                .Scan(id.AgentID, id.SiteID);
  if (errors::Is(e, ErrNoRows())) return ErrUnauthorized();
  if (e) return e;
  return id;
}

Result<ConfigStatus> Service::ConfigStatus(const Context& ctx, std::string_view agent_id) {
  registry::ConfigStatus st;
  Error e = db_->QueryRow(ctx,
                          "SELECT a.site_id, s.config_serial, a.reported_config_version "
                          "FROM agents a JOIN sites s ON s.id = a.site_id WHERE a.id = ?",
                          {agent_id})
                .Scan(st.SiteID, st.ConfigVersion, st.ReportedVersion);
  // Any error is returned as is, including ErrNoRows for an unknown agent. On success the site's
  // serial is paired with the agent's report, e.g. {site, 12, 11} for an agent one version behind.
  if (e) return e;
  return st;
}

Result<int64_t> Service::AgentCount(const Context& ctx) {
  int64_t n = 0;
  // The same unrevoked count that Redeem compares with max_agents_, read on the reader side.
  if (Error e = db_->Read().QueryRow(ctx, "SELECT COUNT(*) FROM agents WHERE revoked = 0").Scan(n)) return e;
  return n;
}

}  // namespace quorvin::servercore::registry
