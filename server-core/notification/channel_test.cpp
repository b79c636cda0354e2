/*
 * Tests the secret rules end to end through a Service backed by a temporary database, and the pure
 * functions directly. The ChannelStore fixture gives the service a SecretBox built from a fixed
 * key, so Create seals secrets before storing them and Get and List open them again. StoredText
 * reads the raw config column, which lets the tests check that no secret rests in the clear. The
 * plain tests drive MergeMaskedSecrets through a table of cases and check SecretKeys for several
 * kinds.
 */
#include "server-core/notification/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json/json.h"
#include "server-core/notification/service.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::notification {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A std::string copy so it can be concatenated, as in kMask + " ", and compared with Config
// values.
const std::string kMask(kSecretMask);

class ChannelStore : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // If database setup already failed, db_ cannot be used, so nothing else is built.
    if (HasFatalFailure()) return;
    // The key is 32 bytes of 'k'; the FromKey result is dereferenced directly, so the test relies
    // on this key being accepted.
    box_.emplace(*store::SecretBox::FromKey(std::string(32, 'k')));
    svc_ = New(db_.get(), false, &*box_);
  }

  std::string Create(std::string name, std::string kind, Config cfg, bool stormMerge = false) {
    // EXPECT rather than ASSERT: a failed create still returns its id, and the test goes on.
    auto [id, err] = svc_->Create(ctx_, name, kind, cfg, stormMerge);
    EXPECT_FALSE(err) << err.text();
    return id;
  }
  std::string StoredText(const std::string& id) {
    // A missing row reads as empty text.
    return QueryText("SELECT config FROM notification_channels WHERE id=?", {id}).value_or("");
  }

  std::optional<store::SecretBox> box_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ChannelStore, ListMasksEverySecretAndGetDoesNot) {
  const std::string mail = Create("mail", "email", {{"host", "smtp.example"}, {"password", "pw"}, {"lang", "en"}});
  const std::string bare = Create("bare", "email", {{"host", "smtp.example"}, {"password", ""}});
  const std::string ding = Create("ding", "dingtalk", {{"access_token", "AT"}, {"secret", "S"}}, true);
  const std::string hook =
      Create("hook", "webhook",
             {{"url", "https://hooks.example/t/URLTOKEN"},
              {"headers", R"({"Authorization":"Bearer HDRTOKEN","X-Empty":"","X-Num":1})"}});
  // Inserted directly with no name and config "{}", this row shows up in the listing as "system/".
  ASSERT_FALSE(
      db_->Exec(ctx_, "INSERT INTO notification_channels(id, type, config) VALUES('chan_null','system','{}')").error());

  // Secrets never rest in the clear.
  for (const std::string& id : {mail, ding, hook}) {
    const std::string text = StoredText(id);
    // Quoting the short secrets makes the check look for them as JSON string values rather than
    // for the bare letters anywhere in the text.
    for (const char* secret : {"\"pw\"", "\"AT\"", "\"S\"", "HDRTOKEN"}) EXPECT_THAT(text, Not(HasSubstr(secret)));
  }

  auto list = svc_->List(ctx_);
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> order;
  for (const Channel& ch : *list) order.push_back(ch.Type + "/" + ch.Name);
  // The expected order sorts by type, then by name.
  EXPECT_EQ(order, (std::vector<std::string>{"dingtalk/ding", "email/bare", "email/mail", "system/", "webhook/hook"}));
  const Channel& l0 = (*list)[0];
  // Both dingtalk values are secrets and non-empty, so both are masked.
  EXPECT_EQ(*l0.Config, (Config{{"access_token", kMask}, {"secret", kMask}}));
  EXPECT_TRUE(l0.Enabled);
  EXPECT_TRUE(l0.StormMerge);
  // An empty secret stays empty in a listing instead of being masked.
  EXPECT_EQ((*list)[1].Config->at("password"), "");
  EXPECT_EQ((*list)[2].Config->at("password"), kMask);
  EXPECT_EQ((*list)[2].Config->at("host"), "smtp.example");
  const Config& hookCfg = *(*list)[4].Config;
  // The url is not a secret key for webhook, so it is listed in the clear even with a token in its
  // path.
  EXPECT_EQ(hookCfg.at("url"), "https://hooks.example/t/URLTOKEN");
  // Header names survive, the empty "X-Empty" stays empty, and the number 1 becomes the mask
  // string.
  EXPECT_EQ(hookCfg.at("headers"), R"({"Authorization":"••••••","X-Empty":"","X-Num":"••••••"})");

  // Get serves opened secrets with no masking.
  auto got = svc_->Get(ctx_, mail);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got->Config, (Config{{"host", "smtp.example"}, {"password", "pw"}, {"lang", "en"}}));
  EXPECT_EQ(svc_->Get(ctx_, hook)->Config->at("headers"), R"({"Authorization":"Bearer HDRTOKEN","X-Empty":"","X-Num":1})");
  // The fields come out in JsonFields order, and the config keys come out as host, lang, password
  // rather than in the order they were created.
  EXPECT_EQ(*base::json::Marshal((*list)[2]),
            R"({"id":")" + mail +
                R"(","name":"mail","type":"email","config":{"host":"smtp.example","lang":"en","password":"••••••"},"enabled":true,"storm_merge":false})");
}

TEST_F(ChannelStore, UpdateDeleteAndMissingRows) {
  const std::string id = Create("a", "wecom", {{"key", "K1"}});
  EXPECT_TRUE(id.starts_with("chan_"));
  // A nullopt config leaves the stored config as it was while name, enabled and storm_merge
  // change.
  ASSERT_FALSE(svc_->Update(ctx_, id, "b", false, true, std::nullopt));
  auto got = svc_->Get(ctx_, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "b");
  EXPECT_FALSE(got->Enabled);
  EXPECT_TRUE(got->StormMerge);
  EXPECT_EQ(*got->Config, (Config{{"key", "K1"}}));

  ASSERT_FALSE(svc_->Update(ctx_, id, "b", true, false, Config{{"key", "K2"}}));
  EXPECT_EQ(*svc_->Get(ctx_, id)->Config, (Config{{"key", "K2"}}));

  // For an unknown id, Update and Delete both return an empty Error.
  EXPECT_FALSE(svc_->Update(ctx_, "chan_none", "x", true, true, Config{{"key", "K"}}));
  EXPECT_FALSE(svc_->Update(ctx_, "chan_none", "x", true, true, std::nullopt));
  EXPECT_FALSE(svc_->Delete(ctx_, "chan_none"));
  ASSERT_FALSE(svc_->Delete(ctx_, id));
  // After deletion, Get reports ErrNoRows.
  EXPECT_TRUE(base::errors::Is(svc_->Get(ctx_, id).error(), store::ErrNoRows()));
}

TEST_F(ChannelStore, DamagedConfigurationsAreServedAsFarAsTheyRead) {
  // These rows skip sealing: chan_a holds text that is not JSON and an enabled value of 2, chan_b
  // has a non-string key, and chan_c has a value the test key cannot open.
  ASSERT_FALSE(db_->Exec(ctx_,
                         "INSERT INTO notification_channels(id, type, config, enabled, storm_merge) VALUES"
                         "('chan_a','wecom','not json',2,0), ('chan_b','wecom','{\"key\":1,\"lang\":\"en\"}',1,1),"
                         "('chan_c','wecom','{\"key\":\"sealed:v1:AAAA\"}',1,1)")
                   .error());
  auto a = svc_->Get(ctx_, "chan_a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Config);
  EXPECT_FALSE(a->Enabled);  // only 1 reads as true
  // An absent Config marshals as null.
  EXPECT_THAT(*base::json::Marshal(*a), HasSubstr(R"("config":null)"));
  // The non-string key reads as empty while the other keys survive.
  EXPECT_EQ(*svc_->Get(ctx_, "chan_b")->Config, (Config{{"key", ""}, {"lang", "en"}}));
  // A sealed value that does not open is served empty, so the sender reports a missing setting.
  EXPECT_EQ(*svc_->Get(ctx_, "chan_c")->Config, (Config{{"key", ""}}));
}

TEST_F(ChannelStore, AMaskWithNothingBehindItIsNeverStoredAsTheSecret) {
  // An update sent back with masks: keys with a stored value get it back, the others turn empty
  // and fail validation where they are required.
  const std::string id = Create("d", "dingtalk", {{"access_token", "AT"}});
  auto stored = svc_->Get(ctx_, id);
  ASSERT_TRUE(stored);
  std::optional<Config> sent = Config{{"access_token", kMask}, {"secret", kMask}};
  MergeMaskedSecrets("dingtalk", sent, stored->Config);
  // access_token had a stored value and gets it back; secret had none and becomes empty.
  EXPECT_EQ(*sent, (Config{{"access_token", "AT"}, {"secret", ""}}));

  std::optional<Config> fresh = Config{{"sendkey", kMask}};
  MergeMaskedSecrets("serverchan", fresh, Config{});
  // The emptied sendkey then fails the provider's required check.
  EXPECT_EQ(ProviderFor("serverchan")->ValidateConfig(*fresh), "serverchan sendkey is required");

  // The store itself never keeps the mask as a secret, whatever the caller sends.
  const std::string created = Create("m", "telegram", {{"bot_token", kMask}, {"chat_id", kMask}});
  // The mask is dropped under bot_token, a secret key, and kept under chat_id, which is not one.
  EXPECT_EQ(*svc_->Get(ctx_, created)->Config, (Config{{"bot_token", ""}, {"chat_id", kMask}}));
}

TEST(MergeMaskedSecrets, Rules) {
  struct Case {
    std::string name;
    std::string kind;
    std::optional<Config> sent;
    std::optional<Config> stored;
    std::optional<Config> want;
  };
  // Each case gives a kind, the sent and stored maps, and what sent must hold after the merge; in
  // the webhook cases, "C" has no stored header and becomes empty, and a whole mask brings back
  // stored text even when that text is not an object.
  const Case cases[] = {
      {"mask restored", "email", Config{{"password", kMask}, {"host", "h"}}, Config{{"password", "old"}},
       Config{{"password", "old"}, {"host", "h"}}},
      {"changed kept", "email", Config{{"password", "new"}}, Config{{"password", "old"}}, Config{{"password", "new"}}},
      {"empty kept", "email", Config{{"password", ""}}, Config{{"password", "old"}}, Config{{"password", ""}}},
      {"near-mask kept", "email", Config{{"password", kMask + " "}}, Config{{"password", "old"}},
       Config{{"password", kMask + " "}}},
      {"no stored key", "email", Config{{"password", kMask}}, Config{{"host", "h"}}, Config{{"password", ""}}},
      {"no stored map", "wecom", Config{{"key", kMask}}, std::nullopt, Config{{"key", ""}}},
      {"no sent map", "email", std::nullopt, Config{{"password", "old"}}, std::nullopt},
      {"not a secret key", "email", Config{{"host", kMask}}, Config{{"host", "h"}}, Config{{"host", kMask}}},
      {"no secrets for kind", "system", Config{{"password", kMask}}, Config{{"password", "p"}},
       Config{{"password", kMask}}},
      {"webhook headers", "webhook", Config{{"headers", R"({"A":"••••••","B":"new","C":"••••••"})"}},
       Config{{"headers", R"({"A":"a-old","B":"b-old"})"}}, Config{{"headers", R"({"A":"a-old","B":"new","C":""})"}}},
      {"webhook headers masked whole", "webhook", Config{{"headers", kMask}}, Config{{"headers", "[not an object"}},
       Config{{"headers", "[not an object"}}},
  };
  for (const Case& c : cases) {
    // The cases are const, so each merge works on a copy of sent.
    std::optional<Config> sent = c.sent;
    MergeMaskedSecrets(c.kind, sent, c.stored);
    EXPECT_EQ(sent, c.want) << c.name;
  }
}

TEST(SecretKeys, PerKind) {
  EXPECT_EQ(SecretKeys("email"), std::vector<std::string>{"password"});
  EXPECT_EQ(SecretKeys("feishu"), (std::vector<std::string>{"webhook_url", "secret"}));
  // Webhook header secrets are handled apart from SecretKeys, so the kind has none here.
  for (std::string_view kind : {"webhook", "system", "nope"}) EXPECT_TRUE(SecretKeys(kind).empty()) << kind;
  Channel noConfig{.ID = "chan_x", .Type = "email"};
  // A channel without a config redacts to one without a config.
  EXPECT_FALSE(redact(noConfig).Config);
}

}  // namespace
}  // namespace quorvin::servercore::notification
