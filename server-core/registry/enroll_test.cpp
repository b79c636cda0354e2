/*
 * Tests Service enrolment end to end on the registry fixture: a first enrolment, requests refused
 * before any token lookup, token expiry and revocation states, listing, reinstall tokens, the
 * agent quota, reinstalls that keep or reset agent fields, and authentication. The tests move now_
 * to control the instant the service sees, and they check results both through Service methods and
 * through direct SQL on the tables. DisconnectSession and ResetSeqWatermark are replaced by
 * lambdas that record call order and inspect the database at the moment each one runs.
 */
#include <gtest/gtest.h>

#include "server-core/registry/testing_fixture.h"

namespace quorvin::servercore::registry {
namespace {

using store::ErrNoRows;

class EnrollTest : public RegistryTest {
 protected:
  // True when the token's digest has exactly one row that is neither used nor revoked. Expiry is
  // not checked.
  bool Redeemable(const std::string& token) {
    return QueryInt("SELECT COUNT(*) FROM enrollment_tokens WHERE token_hash = ? AND used_at IS NULL AND revoked = 0",
                 {base::crypto::SHA256Hex(token)}) == 1;
  }
};

TEST_F(EnrollTest, NewAgent) {
  // Serial 7 is expected back as the response's ConfigVersion.
  Exec("UPDATE sites SET config_serial = 7 WHERE id = ?", {kSite});
  AgentKey key;
  std::string token = MintToken();
  EnrollRequest req = Request(token, key);
  req.Permissions.Supported = std::vector<std::string>{"net.icmp"};
  // net.icmp is also listed as supported; the assertion below expects only the wifi.scan reason to
  // be stored.
  req.Permissions.UnsupportedReasons = {{"net.icmp", "stale"}, {"wifi.scan", "no_wlan"}};
  Result<EnrollResponse> r = svc_->Enroll(ctx_, req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->AgentID.substr(0, 6), "agent_");
  // The "agent_" prefix plus 36 characters from NewID.
  EXPECT_EQ(r->AgentID.size(), 6u + 36u);
  EXPECT_EQ(r->SiteID, kSite);
  EXPECT_EQ(r->AgentToken.size(), 43u);
  // ServerTime, LastSeenAt and CreatedAt all equal the unchanged now_.
  EXPECT_EQ(r->ServerTime, now_);
  EXPECT_EQ(r->ConfigVersion, 7);

  Result<Agent> a = svc_->Get(ctx_, r->AgentID);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Status, "online");
  EXPECT_EQ(a->Hostname, "pc-1");
  EXPECT_EQ(a->LastSeenAt, now_);
  EXPECT_EQ(a->CreatedAt, now_);
  EXPECT_EQ(a->FirstConnectedAt, std::nullopt);
  EXPECT_EQ(a->Supported, std::vector<std::string>{"net.icmp"});
  EXPECT_EQ(a->UnsupportedReasons, (std::map<std::string, std::string>{{"wifi.scan", "no_wlan"}}));
  // With no granted permissions in the request, the column holds the text [].
  EXPECT_EQ(Text("SELECT perm_granted FROM agents"), "[]");
  const std::string pk = key.Public();
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents WHERE public_key = ?", {store::Blob{pk}}), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_status_history WHERE agent_id = ? AND status = 'online' AND reason = ''",
                  {r->AgentID}),
            1);
  // Exactly one token has used_at equal to now_, the moment of this enrolment.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM enrollment_tokens WHERE used_at = ?", {now_}), 1);
  // The agent token is stored only as its digest.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents WHERE token_hash = ?", {base::crypto::SHA256Hex(r->AgentToken)}), 1);
  // A first enrolment is expected to publish nothing.
  EXPECT_TRUE(published_.empty());

  // The agent token from Enroll authenticates at once and resolves to the new agent and its site.
  Result<Service::Identity> id = svc_->AuthenticateAgent(ctx_, r->AgentToken);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id->AgentID, r->AgentID);
  EXPECT_EQ(id->SiteID, kSite);

  // Single use, even right after the first redemption.
  AgentKey other;
  // A different key and hostname do not help, because the token is already used, and no second
  // agent row appears.
  Result<EnrollResponse> again = svc_->Enroll(ctx_, Request(token, other, "pc-2"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrInvalidEnrollmentToken()));
  EXPECT_EQ(again.error().text(), "invalid or expired enrollment token");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents"), 1);
}

// Each malformed request is tried against a site token and a live reinstall token. Both must stay
// redeemable and DisconnectSession must never run, because the schema and signature checks come
// first.
TEST_F(EnrollTest, RefusedBeforeTheTokenIsLookedAt) {
  AgentKey key, other;
  std::string token = MintToken();
  // A live reinstall token would have its agent's session closed; a refused request must not
  // get that far.
  EnrollResponse installed = EnrollNew(kSite, "installed");
  Result<std::string> reinstall = svc_->CreateReinstallToken(ctx_, installed.AgentID, base::time::Hour);
  ASSERT_TRUE(reinstall);
  int disconnects = 0;
  svc_->DisconnectSession = [&](const Context&, const std::string&) { ++disconnects; };
  struct Case {
    const char* name;
    EnrollRequest req;
    const Error* sentinel;  // null: the unsupported-schema error
  };
  std::vector<Case> cases;
  EnrollRequest r = Request(token, key);
  // ValidateSchema refuses version 4 with the text checked below.
  r.SchemaVersion = 4;
  cases.push_back({"schema 4", r, nullptr});
  r = Request(token, key);
  // Dropping the last byte leaves a 31-byte public key, which fails verification.
  r.PublicKey.data.pop_back();
  cases.push_back({"31-byte key", r, &ErrInvalidEnrollmentSignature()});
  r = Request(token, key);
  // A signature over other text does not verify against the request's nonce.
  r.Signature.data = key.Sign("another nonce");
  cases.push_back({"signed another nonce", r, &ErrInvalidEnrollmentSignature()});
  r = Request(token, key);
  r.PublicKey.data = other.Public();
  cases.push_back({"another key", r, &ErrInvalidEnrollmentSignature()});
  r = Request(token, key);
  r.Signature.data.clear();
  cases.push_back({"no signature", r, &ErrInvalidEnrollmentSignature()});

  for (const Case& c : cases) {
    // The signature covers the nonce only, so the same request stands for either token.
    for (const std::string& t : {token, *reinstall}) {
      EnrollRequest req = c.req;
      req.EnrollmentToken = t;
      Result<EnrollResponse> got = svc_->Enroll(ctx_, req);
      ASSERT_FALSE(got) << c.name;
      if (c.sentinel) {
        EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << c.name << ": " << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), "unsupported schema_version 4 (this build speaks 5; upgrade the other side)");
      }
      EXPECT_TRUE(Redeemable(t)) << c.name;
    }
  }
  EXPECT_EQ(disconnects, 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents"), 1);
  // After all the refusals both tokens still work, and only the reinstall enrolment triggers the
  // single disconnect.
  EXPECT_TRUE(svc_->Enroll(ctx_, Request(token, key)));
  EXPECT_TRUE(svc_->Enroll(ctx_, Request(*reinstall, key)));
  EXPECT_EQ(disconnects, 1);
}

TEST_F(EnrollTest, TokenStates) {
  AgentKey key;
  // Taken before the cases move now_, so each case time is relative to minting.
  const Time minted = now_;
  // Two tokens with the same 60 s lifetime, because each redeems only once and the two are used at
  // different instants.
  std::string at_expiry = MintToken(kSite, Second * 60);
  std::string past_expiry = MintToken(kSite, Second * 60);
  std::string revoked = MintToken();
  // Success is an empty Error, hence ASSERT_FALSE.
  ASSERT_FALSE(svc_->RevokeEnrollmentToken(ctx_, base::crypto::SHA256Hex(revoked)));

  struct Case {
    const char* name;
    std::string token;
    Time at;
    bool ok;
  };
  const Case cases[] = {
      {"at its exact expiry instant", at_expiry, minted.Add(Second * 60), true},
      {"one nanosecond later", past_expiry, minted.Add(Second * 60 + Nanosecond), false},
      {"revoked", revoked, minted, false},
      {"unknown", "no-such-token", minted, false},
      {"empty", "", minted, false},
  };
  for (const Case& c : cases) {
    now_ = c.at;
    Result<EnrollResponse> got = svc_->Enroll(ctx_, Request(c.token, key, c.name));
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(got.error(), ErrInvalidEnrollmentToken())) << c.name;
    }
  }
  // Only the exact-expiry case enrolls, so there is one agent row.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents"), 1);
}

TEST_F(EnrollTest, RevokeAndList) {
  AgentKey key;
  // Lifetimes of 300, 200 and 1 s from the same now_ fix the listing order: used, twice, expired.
  std::string used = MintToken(kSite, Second * 300);
  ASSERT_TRUE(svc_->Enroll(ctx_, Request(used, key)));
  std::string expired = MintToken(kSite, Second * 1);
  std::string twice = MintToken(kSite, Second * 200);
  ASSERT_FALSE(svc_->RevokeEnrollmentToken(ctx_, base::crypto::SHA256Hex(twice)));
  // Ten seconds after minting, only the 1 s token has expired.
  now_ = now_.Add(Second * 10);

  struct Case {
    const char* name;
    std::string hash;
    bool ok;
  };
  // Revocation ignores expiry but needs the token unused and unrevoked; every other case yields
  // ErrNoRows.
  const Case cases[] = {
      {"used", base::crypto::SHA256Hex(used), false},
      {"already revoked", base::crypto::SHA256Hex(twice), false},
      {"unknown", "0000", false},
      {"expired, never used", base::crypto::SHA256Hex(expired), true},
  };
  for (const Case& c : cases) {
    Error e = svc_->RevokeEnrollmentToken(ctx_, c.hash);
    if (c.ok) {
      EXPECT_FALSE(e) << c.name << ": " << e.text();
    } else {
      EXPECT_TRUE(errors::Is(e, ErrNoRows())) << c.name << ": " << e.text();
    }
  }

  Result<std::vector<EnrollmentToken>> list = svc_->ListEnrollmentTokens(ctx_);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].TokenHash, base::crypto::SHA256Hex(used));  // latest expiry first
  // used_at is the enrolment instant, 10 s before the current now_.
  EXPECT_EQ((*list)[0].UsedAt, now_.Add(-Second * 10));
  EXPECT_FALSE((*list)[0].Revoked);
  EXPECT_EQ((*list)[1].TokenHash, base::crypto::SHA256Hex(twice));
  EXPECT_TRUE((*list)[1].Revoked);
  EXPECT_EQ((*list)[2].TokenHash, base::crypto::SHA256Hex(expired));
  EXPECT_TRUE((*list)[2].Revoked);
  // A site token reads back with no agent, through NULLIF, and with an empty note.
  EXPECT_EQ((*list)[2].AgentID, std::nullopt);
  EXPECT_EQ((*list)[2].Note, "");
}

TEST_F(EnrollTest, ReinstallTokenReplacesEarlierOnes) {
  EnrollResponse agent = EnrollNew();
  Result<std::string> first = svc_->CreateReinstallToken(ctx_, agent.AgentID, base::time::Hour * 24);
  ASSERT_TRUE(first) << first.error().text();
  // An earlier reinstall token that was used stays as it is.
  Exec("INSERT INTO enrollment_tokens (token_hash, site_id, expires_at, used_at, agent_id) VALUES ('used', ?, ?, ?, ?)",
       {kSite, now_, now_, agent.AgentID});
  Result<std::string> second = svc_->CreateReinstallToken(ctx_, agent.AgentID, base::time::Hour * 24);
  ASSERT_TRUE(second);

  // The second call revoked the first, still unused token.
  EXPECT_EQ(QueryInt("SELECT revoked FROM enrollment_tokens WHERE token_hash = ?", {base::crypto::SHA256Hex(*first)}), 1);
  EXPECT_EQ(QueryInt("SELECT revoked FROM enrollment_tokens WHERE token_hash = 'used'"), 0);
  EXPECT_TRUE(Redeemable(*second));
  EXPECT_EQ(Text("SELECT note FROM enrollment_tokens WHERE token_hash = ?", {base::crypto::SHA256Hex(*second)}),
            "reinstall:" + agent.AgentID);

  // Unknown and revoked agents both fail the site lookup with ErrNoRows, before any token is
  // touched.
  Result<std::string> unknown = svc_->CreateReinstallToken(ctx_, "agent_none", base::time::Hour);
  EXPECT_TRUE(!unknown && errors::Is(unknown.error(), ErrNoRows()));
  Exec("UPDATE agents SET revoked = 1");
  Result<std::string> revoked = svc_->CreateReinstallToken(ctx_, agent.AgentID, base::time::Hour);
  EXPECT_TRUE(!revoked && errors::Is(revoked.error(), ErrNoRows()));
}

TEST_F(EnrollTest, Quota) {
  // Rebuilds the service with a quota of two agents.
  svc_ = MakeService(2);
  EnrollResponse a = EnrollNew(kSite, "a");
  EnrollNew(kSite, "b");
  Result<int64_t> count = svc_->AgentCount(ctx_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(svc_->MaxAgents(), 2);

  AgentKey key;
  std::string token = MintToken();
  // Two live agents already reach the limit of 2.
  Result<EnrollResponse> third = svc_->Enroll(ctx_, Request(token, key, "c"));
  ASSERT_FALSE(third);
  EXPECT_TRUE(errors::Is(third.error(), ErrAgentQuotaReached()));
  EXPECT_TRUE(Redeemable(token));  // the refused enrolment left no trace

  // A reinstall is not a new agent.
  Result<std::string> re = svc_->CreateReinstallToken(ctx_, a.AgentID, base::time::Hour);
  ASSERT_TRUE(re);
  // Passes with two live agents because the count runs only in the new-agent branch. The id stays
  // the same while the key and hostname change.
  Result<EnrollResponse> reinstalled = svc_->Enroll(ctx_, Request(*re, key, "a2"));
  ASSERT_TRUE(reinstalled) << reinstalled.error().text();
  EXPECT_EQ(reinstalled->AgentID, a.AgentID);

  // A revoked agent does not count.
  Exec("UPDATE agents SET revoked = 1 WHERE id = ?", {a.AgentID});
  // With a revoked, only b counts (1 < 2), so the same token that was refused now enrolls.
  EXPECT_TRUE(svc_->Enroll(ctx_, Request(token, key, "c")));

  // A limit of 0 turns the check off. The three extra agents bring the rows, revoked a included,
  // to 6.
  svc_ = MakeService(0);
  for (const char* host : {"d", "e", "f"}) EnrollNew(kSite, host);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agents"), 6);
}

TEST_F(EnrollTest, Reinstall) {
  EnrollResponse old = EnrollNew(kOtherSite, "old-host");
  const Time created = now_;
  // Sets fields a reinstall keeps (display name, mute flag, first connection time) and fields it
  // resets (config versions, disconnect kind).
  Exec("UPDATE agents SET display_name = 'Desk', connectivity_alerts_muted = 1, reported_config_version = 9, "
       "last_status_config_version = 4, last_disconnect_kind = 'clean', first_connected_at = ? WHERE id = ?",
       {now_, old.AgentID});
  // Packets and a Wi-Fi row of the old installation, all expected gone afterwards.
  Exec("INSERT INTO agent_packets (agent_id, sequence, received_at) VALUES (?, 1, ?), (?, 2, ?)",
       {old.AgentID, now_, old.AgentID, now_});
  Exec("INSERT INTO agent_wifi (agent_id, state, sampled_at, last_sequence) VALUES (?, 'connected', ?, 2)",
       {old.AgentID, now_});
  // The agent's site supplies ConfigVersion 3, not any site on the token.
  Exec("UPDATE sites SET config_serial = 3 WHERE id = ?", {kOtherSite});
  // Moves the clock, so an overwritten CreatedAt would differ from created.
  now_ = now_.Add(Second * 100);
  Result<std::string> token = svc_->CreateReinstallToken(ctx_, old.AgentID, base::time::Hour * 24);
  ASSERT_TRUE(token);

  std::vector<std::string> calls;
  svc_->DisconnectSession = [&](const Context& ctx, const std::string& id) {
    calls.push_back("disconnect " + id);
    // The hub's end-of-session writes: they must be able to run, so no transaction holds the
    // writer yet, and the enrolment's own writes come after them.
    EXPECT_FALSE(svc_->RecordDisconnect(ctx, id, "revoked"));
    EXPECT_FALSE(svc_->TouchLastSeen(ctx, id));
  };
  svc_->ResetSeqWatermark = [&](const Context& ctx, const std::string& id) {
    calls.push_back("reset " + id);
    // Called after the commit: a reader already sees the re-enrolment.
    std::string status;
    EXPECT_FALSE(db_->Read().QueryRow(ctx, "SELECT status FROM agents WHERE id = ?", {id}).Scan(status));
    EXPECT_EQ(status, "offline");
  };

  AgentKey key;
  EnrollRequest req = Request(*token, key, "new-host");
  req.Permissions.Granted = std::vector<std::string>{"host.basic"};
  published_.clear();
  Result<EnrollResponse> r = svc_->Enroll(ctx_, req);
  ASSERT_TRUE(r) << r.error().text();
  // The disconnect comes before the reset, and both use the old agent id.
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect " + old.AgentID, "reset " + old.AgentID}));
  EXPECT_EQ(r->AgentID, old.AgentID);
  EXPECT_EQ(r->SiteID, kOtherSite);
  EXPECT_EQ(r->ConfigVersion, 3);
  EXPECT_NE(r->AgentToken, old.AgentToken);

  Result<Agent> a = svc_->Get(ctx_, old.AgentID);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->DisplayName, "Desk");
  EXPECT_TRUE(a->ConnectivityAlertsMuted);
  EXPECT_EQ(a->CreatedAt, created);
  EXPECT_EQ(a->FirstConnectedAt, created);
  EXPECT_EQ(a->Hostname, "new-host");
  EXPECT_EQ(a->Granted, std::vector<std::string>{"host.basic"});
  // Offline, and below an empty disconnect kind, although the hook wrote both. Redeem's UPDATE
  // runs after the hook and overwrites them.
  EXPECT_EQ(a->Status, "offline");
  EXPECT_EQ(a->LastDisconnectKind, "");
  EXPECT_EQ(QueryInt("SELECT reported_config_version FROM agents"), 0);
  EXPECT_EQ(QueryInt("SELECT last_status_config_version FROM agents"), -1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_packets"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_wifi"), 0);
  // The first enrolment's row only: a re-enrolment writes no history.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM agent_status_history"), 1);
  EXPECT_EQ(Published<eventbus::AgentLivenessChanged>(eventbus::kTopicAgentLivenessChanged).size(), 0u);

  // token_hash was replaced, so the old agent token no longer authenticates.
  Result<Service::Identity> stale = svc_->AuthenticateAgent(ctx_, old.AgentToken);
  EXPECT_TRUE(!stale && errors::Is(stale.error(), ErrUnauthorized()));
  EXPECT_TRUE(svc_->AuthenticateAgent(ctx_, r->AgentToken));

  // The used reinstall token does not redeem again, and a failed enrolment resets nothing.
  calls.clear();
  // The token is now used, so ReinstallTarget finds nothing and no disconnect runs, and Redeem
  // fails, so no reset runs.
  Result<EnrollResponse> again = svc_->Enroll(ctx_, req);
  EXPECT_TRUE(!again && errors::Is(again.error(), ErrInvalidEnrollmentToken()));
  EXPECT_TRUE(calls.empty());
}

TEST_F(EnrollTest, ReinstallOfARevokedAgent) {
  EnrollResponse old = EnrollNew();
  Result<std::string> token = svc_->CreateReinstallToken(ctx_, old.AgentID, base::time::Hour);
  ASSERT_TRUE(token);
  // Revoked after the token was minted, so only Redeem's agent lookup can catch it.
  Exec("UPDATE agents SET revoked = 1");
  int resets = 0;
  svc_->ResetSeqWatermark = [&](const Context&, const std::string&) { ++resets; };
  AgentKey key;
  Result<EnrollResponse> r = svc_->Enroll(ctx_, Request(*token, key));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrReinstallTargetMissing()));
  // The failed redemption committed nothing, so the token stays redeemable and no reset ran.
  EXPECT_TRUE(Redeemable(*token));
  EXPECT_EQ(resets, 0);
}

TEST_F(EnrollTest, AuthenticateAndConfigStatus) {
  EnrollResponse a = EnrollNew();
  Exec("UPDATE sites SET config_serial = 12 WHERE id = ?", {kSite});
  // The site is at 12 and the agent reports 11; ConfigStatus returns both together with the site.
  ASSERT_FALSE(svc_->SetReportedConfigVersion(ctx_, a.AgentID, 11));
  Result<ConfigStatus> st = svc_->ConfigStatus(ctx_, a.AgentID);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*st, (ConfigStatus{kSite, 12, 11}));
  Result<ConfigStatus> none = svc_->ConfigStatus(ctx_, "agent_none");
  EXPECT_TRUE(!none && errors::Is(none.error(), ErrNoRows()));

  // The empty token is refused without a query; the wrong token matches no digest.
  for (const char* token : {"", "wrong-token"}) {
    Result<Service::Identity> id = svc_->AuthenticateAgent(ctx_, token);
    ASSERT_FALSE(id) << token;
    EXPECT_TRUE(errors::Is(id.error(), ErrUnauthorized())) << token;
  }
  // Revoking the agent makes its still matching token fail.
  Exec("UPDATE agents SET revoked = 1");
  Result<Service::Identity> revoked = svc_->AuthenticateAgent(ctx_, a.AgentToken);
  EXPECT_TRUE(!revoked && errors::Is(revoked.error(), ErrUnauthorized()));
}

}  // namespace
}  // namespace quorvin::servercore::registry
