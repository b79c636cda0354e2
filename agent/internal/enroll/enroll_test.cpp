/*
 * Tests the enrolment client against a real Ed25519 key and a scripted local HTTP server.
 * BuildRequest's nonce and signature are checked with OpenSSL directly. Post is checked for its
 * wire request, its decoding of a 200 answer, its error text for every other status, and how it
 * passes transport errors through.
 */
#include "agent/internal/enroll/enroll.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "agent/internal/enroll/testing.h"
#include "agent/internal/netio/netio.h"
#include "agent/internal/netio/testing.h"
#include "base/crypto/crypto.h"
#include "base/json/json.h"

namespace quorvin::agent::enroll {
namespace {

namespace errors = base::errors;

// Generates a key with OpenSSL and lays it out as BuildRequest expects: the 32-byte seed followed
// by the 32-byte public key, 64 bytes in all.
std::string newKey() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char seed[32], pub[32];
  size_t n = 32, m = 32;
  EVP_PKEY_get_raw_private_key(p, seed, &n);
  EVP_PKEY_get_raw_public_key(p, pub, &m);
  EVP_PKEY_free(p);
  return std::string(reinterpret_cast<char*>(seed), 32) + std::string(reinterpret_cast<char*>(pub), 32);
}

// Ed25519 takes no separate digest, hence the null digest in the init and the one-shot
// DigestVerify over the whole message.
bool verify(const std::string& pub, const std::string& msg, const std::string& sig) {
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, p) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(p);
  return ok;
}

TEST(BuildRequest, FreshNonceSignedAsTextWithTheAgentKey) {
  const std::string key = newKey();
  protocol::permission::PermissionReport report;
  auto a = BuildRequest(key, "tok", "host1", "linux", "v0.4.0", report);
  auto b = BuildRequest(key, "tok", "host1", "linux", "v0.4.0", report);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->SchemaVersion, 5);
  // Padded base64 of 32 bytes is 11 groups of 4 characters, 44 in all.
  EXPECT_EQ(a->Nonce.size(), 44u);
  EXPECT_EQ(base::crypto::DecodeBase64Std(a->Nonce)->size(), 32u);
  EXPECT_NE(a->Nonce, b->Nonce);
  // Ed25519 signing is deterministic, so these differ only because the nonces do.
  EXPECT_NE(a->Signature.data, b->Signature.data);
  EXPECT_EQ(a->PublicKey.data, key.substr(32));
  EXPECT_EQ(a->Signature.data.size(), 64u);
  EXPECT_TRUE(verify(a->PublicKey.data, a->Nonce, a->Signature.data));
  // The signature covers the nonce's base64 text, not its decoded bytes, so checking it over the
  // bytes must fail.
  EXPECT_FALSE(verify(a->PublicKey.data, *base::crypto::DecodeBase64Std(a->Nonce), a->Signature.data));
  EXPECT_EQ(a->Platform, "linux");
  EXPECT_EQ(a->AgentVersion, "v0.4.0");
  EXPECT_EQ(a->EnrollmentToken, "tok");
}

TEST(Post, SendsJSONDirectlyAndDecodesTheAnswer) {
  // A proxy from the environment is never used: this one does not exist.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  testing::HTTPServer srv([](const testing::HTTPServer::Request&) {
    return testing::Answer{200, R"({"agent_id":"agent_x","site_id":"site_1","agent_token":"t0k",)"
                                R"("server_time":"2026-01-01T00:00:00Z","config_version":3})"};
  });
  auto req = BuildRequest(newKey(), "tok", "h", "linux", "v0.4.0", {});
  ASSERT_TRUE(req);
  // Post runs while the unreachable proxies are set; they are unset right after it and before any
  // ASSERT can leave the test early.
  auto resp = Post(base::Context(), srv.url() + "/", false, *req);
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->AgentID, "agent_x");
  EXPECT_EQ(resp->SiteID, "site_1");
  EXPECT_EQ(resp->AgentToken, "t0k");
  auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method_string(), "POST");
  EXPECT_EQ(seen[0].target(), "//api/v1/enroll");  // the base URL's slash is kept
  EXPECT_EQ(seen[0][boost::beast::http::field::content_type], "application/json");
  protocol::enroll::EnrollRequest got;
  // Unmarshal returns an Error that is false on success; the decoded body must equal the built
  // request field for field.
  ASSERT_FALSE(base::json::Unmarshal(seen[0].body(), got));
  EXPECT_EQ(got, *req);
}

TEST(Post, OnlyTwoHundredSucceedsAndServerTextIsQuotedAndCut) {
  struct Case {
    unsigned status;
    std::string body;
    bool rejected;
    std::string want;
  };
  const std::string longBody(5000, 'x');
  // 4xx answers gain the ErrRejected prefix; 201 shows a non-200 success still fails; the escaped
  // newline shows server text is quoted, not copied raw; the 5000-byte body is cut to
  // kErrorBodyBytes, 4096.
  const Case cases[] = {
      {403, "bad token", true, R"(server rejected the enrollment: enroll failed (403 Forbidden): "bad token")"},
      {400, "line1\nforged", true,
       R"(server rejected the enrollment: enroll failed (400 Bad Request): "line1\nforged")"},
      {503, "busy", false, R"(enroll failed (503 Service Unavailable): "busy")"},
      {201, "{}", false, R"(enroll failed (201 Created): "{}")"},
      {500, longBody, false, "enroll failed (500 Internal Server Error): \"" + std::string(4096, 'x') + "\""},
  };
  for (const Case& c : cases) {
    testing::HTTPServer srv([&](const testing::HTTPServer::Request&) { return testing::Answer{c.status, c.body}; });
    auto req = BuildRequest(newKey(), "tok", "h", "linux", "v0.4.0", {});
    auto resp = Post(base::Context(), srv.url(), false, *req);
    ASSERT_FALSE(resp) << c.status;
    EXPECT_EQ(errors::Is(resp.error(), ErrRejected()), c.rejected) << c.status;
    EXPECT_EQ(resp.error().text(), c.want);
  }
}

TEST(Post, TransportFailuresComeUnchangedInClass) {
  auto req = BuildRequest(newKey(), "tok", "h", "linux", "v0.4.0", {});
  // Nothing listens on this port, so the connection is refused before any HTTP exchange.
  const uint16_t port = netio::testing::UnusedPort();
  auto resp = Post(base::Context(), "http://127.0.0.1:" + std::to_string(port), false, *req);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find("connection refused"), std::string::npos) << resp.error().text();
  // The errno survives the wrapping, so callers can test for ECONNREFUSED instead of parsing text.
  EXPECT_EQ(netio::ErrnoOf(resp.error()), ECONNREFUSED);
}

}  // namespace
}  // namespace quorvin::agent::enroll
