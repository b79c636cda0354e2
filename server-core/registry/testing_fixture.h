// Test fixture of the registry's tests: the store kit's database with the default site and a
// second one, a settable clock, a bus that records what is published, and an
// agent-side Ed25519 key pair to sign enrolment requests with. Used by one test thread.
#pragma once

#include <openssl/evp.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "protocol/telemetry/schema.h"
#include "server-core/eventbus/bus.h"
#include "server-core/registry/service.h"
#include "server-core/store/db.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::registry {

namespace errors = base::errors;
using base::time::Nanosecond;
using base::time::Second;
using protocol::enroll::EnrollRequest;
using protocol::enroll::EnrollResponse;

inline constexpr char kSite[] = "site_default";
inline constexpr char kOtherSite[] = "site_other";

// An agent's key pair, made fresh for each test.
class AgentKey {
 public:
  AgentKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~AgentKey() { EVP_PKEY_free(key_); }
  AgentKey(const AgentKey&) = delete;
  AgentKey& operator=(const AgentKey&) = delete;

  std::string Public() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &n);
    out.resize(n);
    return out;
  }
  std::string Sign(std::string_view msg) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    sig.resize(n);
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

class RegistryTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    AddSite({.id = kSite, .name = "Default Site"});
    AddSite({.id = kOtherSite, .name = "Other"});
    for (const char* topic : {eventbus::kTopicAgentLivenessChanged, eventbus::kTopicTargetStatusChanged,
                              eventbus::kTopicConfigChanged})
      bus_.Subscribe(topic, [this](const eventbus::Message& m) { published_.push_back(m); });
    svc_ = MakeService(0);
  }
  std::unique_ptr<Service> MakeService(int64_t max_agents) {
    return std::make_unique<Service>(db_.get(), max_agents, &bus_, [this] { return now_; });
  }

  // The text a query returns, "<null>" for NULL.
  std::string Text(std::string_view sql, std::initializer_list<store::Arg> args = {}) {
    return QueryText(sql, args).value_or("<null>");
  }

  // A correctly signed request for token.
  EnrollRequest Request(const std::string& token, const AgentKey& key, std::string host = "pc-1") {
    EnrollRequest req;
    req.SchemaVersion = protocol::telemetry::kSchemaVersion;
    req.EnrollmentToken = token;
    req.PublicKey.data = key.Public();
    req.Nonce = "nonce-" + host;
    req.Signature.data = key.Sign(req.Nonce);
    req.Hostname = host;
    req.Platform = "linux";
    req.AgentVersion = "1.2.3";
    return req;
  }

  std::string MintToken(std::string_view site = kSite, base::time::Duration life = base::time::Hour) {
    Result<std::string> t = svc_->CreateEnrollmentToken(ctx_, site, "", life);
    EXPECT_TRUE(t) << t.error().text();
    return t.value_or("");
  }

  // Enrols a new agent with a fresh token and key; returns the response.
  EnrollResponse EnrollNew(std::string_view site = kSite, std::string host = "pc-1") {
    AgentKey key;
    Result<EnrollResponse> r = svc_->Enroll(ctx_, Request(MintToken(site), key, host));
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(EnrollResponse{});
  }

  // Inserts an agent row directly, for tests that do not care how it was enrolled.
  void AddAgent(const std::string& id, const std::string& site, const std::string& status,
                std::optional<Time> last_seen, std::string kind = "") {
    DBTest::AddAgent({.id = id,
                      .site_id = site,
                      .status = status,
                      .last_seen_at = last_seen,
                      .created_at = now_,
                      .last_disconnect_kind = kind});
  }

  // The bus messages of one topic, in publishing order.
  template <class T>
  std::vector<T> Published(std::string_view topic) const {
    std::vector<T> out;
    for (const eventbus::Message& m : published_)
      if (m.Topic == topic)
        if (const T* p = std::any_cast<T>(&m.Payload)) out.push_back(*p);
    return out;
  }

  Time now_ = Time::Unix(1'800'000'000, 123'456'789);
  eventbus::Bus bus_;
  std::vector<eventbus::Message> published_;
  std::unique_ptr<Service> svc_;
};

}  // namespace quorvin::servercore::registry
