/*
 * Exercises the six chat providers both against a local HTTP listener and in isolation. ServiceFor
 * aims every host at the listener and freezes the clock, so targets, bodies and signatures can be
 * compared byte for byte. Further tests cover how each kind judges an answer and the 512-byte
 * reply cut. They also check that errors and logs hide tokens and addresses. Truncation edges,
 * WxPusher lists, ServerChan host choice, config validation and the registry's kinds and secret
 * keys are covered too.
 */
#include "server-core/notification/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "server-core/notification/http_test_server.h"
#include "server-core/notification/service.h"
#include "server-core/notifytext/titles.h"

namespace quorvin::servercore::notification {

using notifytext::FaultDetail;
using notifytext::Payload;
using notifytext::RenderTitle;
using notifytext::pushText;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::ReceivedRequest;

// Fixed instant: dingtalk signs the millisecond form 1700000000123, feishu the second form
// 1700000000.
const base::time::Time kNow = base::time::Time::Unix(1700000000, 123000000);

// Carries "<", "&" and "?" in the URL and target name, so the expected bodies also check JSON
// escaping.
Payload Notice() {
  Payload p;
  p.Event = "incident.opened";
  p.State = "open";
  p.Severity = "critical";
  p.Scope = "single";
  p.SuspectedLayer = "dns";
  p.URL = "https://console.example/incidents/inc_1?a=1&b=<2>";
  FaultDetail d;
  d.ProbeKind = "dns";
  d.MetricKind = "probe.dns.error_class";
  d.TargetName = "Resolver <A&B>";
  d.Target = "192.0.2.53";
  d.Layer = "dns";
  d.Severity = "critical";
  p.Details.push_back(d);
  return p;
}

// JSON-quotes a string the same way the bodies do, so expected bodies can splice in rendered text.
std::string J(std::string_view s) { return *base::json::Marshal(std::string(s)); }

// A service whose providers post to srv.
std::unique_ptr<Service> ServiceFor(const HttpTestServer& srv) {
  // No database and no secret box: only the sending half of the service is used.
  auto svc = New(nullptr, false, nullptr);
  ProviderHosts hosts;
  hosts.dingtalk = hosts.wecom = hosts.serverchan = hosts.telegram = hosts.wxpusher = srv.base();
  // The push template keeps "{}" behind a path prefix, so "sctp12tAbc" posts to "/n12/send/...".
  hosts.serverchan_push = srv.base() + "/n{}";
  svc->providers = ProviderRegistry(hosts);
  svc->clock = [] { return kNow; };
  return svc;
}

TEST(ChatProviders, RequestsAsTheServicesExpectThem) {
  HttpTestServer srv([](const ReceivedRequest& r) {
    // The wxpusher path gets code 1000, its success value. A missing code reads as 0 and is
    // refused, as AnswerMatrices shows. Every other kind accepts {"ok":true}.
    return CannedReply{.body = r.target.find("/api/send/message") != std::string::npos ? R"({"code":1000})"
                                                                                         : R"({"ok":true})"};
  });
  auto svc = ServiceFor(srv);
  const Payload p = Notice();
  const std::string title = RenderTitle("en", p);
  const std::string text = title + "\n" + pushText("en", p);
  std::string desp;
  // ServerChan's desp is the push text with each newline doubled; the title goes separately, cut
  // to 32 code points.
  for (char c : pushText("en", p)) desp += c == '\n' ? std::string("\n\n") : std::string(1, c);

  struct Case {
    std::string kind;
    Config cfg;
    std::string target;
    std::string body;
  };
  // Beyond signing, these cases show several rules. Feishu trims the webhook URL and secret.
  // Telegram drops trailing slashes from api_base and treats a blank one as unset. WxPusher splits
  // uids and reads "+8" as topic 8. WeCom and dingtalk query-escape their tokens.
  const Case cases[] = {
      {"dingtalk", {{"access_token", "tok/1"}, {"lang", "en"}}, "/robot/send?access_token=tok%2F1",
       R"({"msgtype":"text","text":{"content":)" + J("[Quorvin] " + text) + "}}"},
      // The signature's "+", "/" and "=" travel percent-encoded; keys in alphabetical order.
      {"dingtalk",
       {{"access_token", "tok"}, {"secret", "SEC3"}, {"lang", "en"}},
       "/robot/send?access_token=tok&sign=axTZWhQ%2FUm8CrDxUDfIU%2BnjHe78gwGVyTD%2FWthESZ8U%3D&timestamp=1700000000123",
       R"({"msgtype":"text","text":{"content":)" + J("[Quorvin] " + text) + "}}"},
      {"feishu",
       {{"webhook_url", "  " + srv.base() + "/open-apis/bot/v2/hook/abc \n"}, {"secret", " fsecret "}, {"lang", "en"}},
       "/open-apis/bot/v2/hook/abc",
       R"({"timestamp":"1700000000","sign":"HLzt7YDW5Xjz5Mh4RVOd0NRODMm01O79OcTFVCyWBbQ=","msg_type":"text","content":{"text":)" +
           J(text) + "}}"},
      {"feishu", {{"webhook_url", srv.base() + "/hook"}, {"lang", "en"}}, "/hook",
       R"({"msg_type":"text","content":{"text":)" + J(text) + "}}"},
      {"serverchan", {{"sendkey", "SCT123abc"}, {"lang", "en"}}, "/SCT123abc.send",
       R"({"title":)" + J(truncateRunes(title, 32)) + R"(,"desp":)" + J(desp) + "}"},
      {"serverchan", {{"sendkey", "sctp12tAbc"}, {"lang", "en"}}, "/n12/send/sctp12tAbc.send",
       R"({"title":)" + J(truncateRunes(title, 32)) + R"(,"desp":)" + J(desp) + "}"},
      {"telegram",
       {{"bot_token", "123:AB-c_d"}, {"chat_id", "-100200"}, {"api_base", srv.base() + "///"}, {"lang", "en"}},
       "/bot123:AB-c_d/sendMessage", R"({"chat_id":"-100200","text":)" + J(text) + "}"},
      {"telegram", {{"bot_token", "123:AB"}, {"chat_id", "42"}, {"api_base", "  "}, {"lang", "en"}},
       "/bot123:AB/sendMessage", R"({"chat_id":"42","text":)" + J(text) + "}"},
      {"wecom", {{"key", "k/1 2"}, {"lang", "en"}}, "/cgi-bin/webhook/send?key=k%2F1+2",
       R"({"msgtype":"text","text":{"content":)" + J(text) + "}}"},
      {"wxpusher",
       {{"app_token", "AT_x"}, {"uids", "UID_a, UID_b,,UID_c"}, {"topic_ids", "7 +8"}, {"lang", "en"}},
       "/api/send/message",
       R"({"appToken":"AT_x","content":)" + J(text) + R"(,"summary":)" + J(truncateRunes(title, 20)) +
           R"(,"contentType":1,"uids":["UID_a","UID_b","UID_c"],"topicIds":[7,8],"url":)" + J(p.URL) + "}"},
  };
  // Each case must add exactly one POST, so the checks apply to the request this case made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.target);
    const Provider* prov = svc->ProviderFor(c.kind);
    ASSERT_NE(prov, nullptr);
    size_t before = srv.requests().size();
    // Calls deliverProvider, not sendProvider, to get the Delivery back instead of a log line.
    Delivery d = svc->deliverProvider(base::Context(), *prov, c.cfg, p);
    ASSERT_FALSE(d.err) << d.err.text();
    EXPECT_EQ(d.status, 200);
    auto got = srv.requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().target, c.target);
    EXPECT_EQ(got.back().Header("Content-Type"), "application/json");
    EXPECT_EQ(got.back().body, c.body);
  }
}

// A body that does not decode is accepted when the status is 2xx (dingtalk "not json", telegram
// "<html></html>"). A decoded refusal wins over any status: wecom 299 reports its errcode, and
// telegram 500 with ok:true is accepted. Field names match regardless of case ("ERRCODE"). Feishu
// refuses a non-zero StatusCode even when code is 0, and wxpusher refuses a missing code.
TEST(ChatProviders, AnswerMatrices) {
  struct Case {
    std::string kind;
    int status;
    std::string body;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"dingtalk", 500, R"({"errcode":0})", "http 500"},
      {"dingtalk", 200, "not json", ""},
      {"dingtalk", 200, "{}", ""},
      {"dingtalk", 200, R"({"errcode":310000,"errmsg":"sign not match"})", "dingtalk errcode 310000: sign not match"},
      {"dingtalk", 200, R"({"ERRCODE":5})", "dingtalk errcode 5: "},
      {"wecom", 299, R"({"errcode":93000,"errmsg":"invalid webhook url"})", "wecom errcode 93000: invalid webhook url"},
      {"wecom", 200, R"({"errcode":"x"})", ""},  // does not decode
      {"feishu", 302, "", "http 302"},
      {"feishu", 200, R"({"code":0,"StatusCode":0})", ""},
      {"feishu", 200, R"({"code":19021,"msg":"sign match fail"})", "feishu code 19021: sign match fail"},
      {"feishu", 200, R"({"code":0,"StatusCode":7})", "feishu code 7"},
      {"serverchan", 200, R"({"code":0})", ""},
      {"serverchan", 200, R"({"code":40001,"message":"bad key"})", "serverchan code 40001: bad key"},
      {"serverchan", 200, R"({"code":2})", "serverchan code 2"},
      {"serverchan", 404, "", "http 404"},
      {"telegram", 400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})",
       "telegram error_code 400: Bad Request: chat not found"},
      {"telegram", 200, R"({"ok":false})", "telegram error_code 0: "},
      {"telegram", 502, "<html>bad gateway</html>", "http 502"},
      {"telegram", 200, "<html></html>", ""},
      {"telegram", 500, R"({"ok":true})", ""},
      {"wxpusher", 200, R"({"code":1000,"msg":"ok"})", ""},
      {"wxpusher", 200, R"({"msg":"?"})", "wxpusher code 0: ?"},
      {"wxpusher", 200, R"({"code":1001,"msg":"appToken error"})", "wxpusher code 1001: appToken error"},
      {"wxpusher", 200, "[", ""},
      {"wxpusher", 500, R"({"code":1000})", "http 500"},
  };
  for (const Case& c : cases) {
    // CheckResponse uses no host, so the default registry suffices.
    Error e = ProviderFor(c.kind)->CheckResponse(c.status, c.body);
    EXPECT_EQ(e ? e.text() : "", c.want) << c.kind << " " << c.status << " " << c.body;
  }
}

TEST(ChatProviders, ALongAnswerIsCutAndCountsAsAccepted) {
  // A refusal that only the bytes after the first 512 would reveal.
  const std::string big = R"({"pad":")" + std::string(2000, 'p') + R"(","errcode":1,"code":1,"ok":false})";
  // big is captured by reference; it outlives the server, which lives only in this test.
  HttpTestServer srv([&](const ReceivedRequest&) { return CannedReply{.body = big}; });
  auto svc = ServiceFor(srv);
  const std::pair<std::string, Config> channels[] = {
      {"dingtalk", {{"access_token", "t"}}},
      {"feishu", {{"webhook_url", srv.base() + "/h"}}},
      {"serverchan", {{"sendkey", "k"}}},
      {"telegram", {{"bot_token", "t"}, {"chat_id", "1"}}},
      {"wecom", {{"key", "k"}}},
      {"wxpusher", {{"app_token", "a"}, {"uids", "u"}}},
  };
  for (const auto& [kind, cfg] : channels) {
    Delivery d = svc->deliverProvider(base::Context(), *svc->ProviderFor(kind), cfg, Notice());
    EXPECT_FALSE(d.err) << kind << ": " << d.err.text();
    // Only the first kMaxReplyBytes reach the provider, and that prefix is not valid JSON. So,
    // like any undecodable answer, it is judged accepted.
    EXPECT_EQ(d.body, big.substr(0, 512)) << kind;
  }
}

TEST(ChatProviders, FailuresNeverShowTheAddress) {
  int port;
  {
    // The server is started and destroyed inside this block, which leaves its port closed so that
    // a connection there is refused.
    HttpTestServer gone([](const ReceivedRequest&) { return CannedReply{}; });
    port = gone.port();
  }
  HttpTestServer silent([](const ReceivedRequest&) { return CannedReply{.never_answer = true}; });
  // Only the silent server is met with a short time-out: a refused connection must show as
  // such however busy the machine is.
  auto svc = ServiceFor(silent);
  // Only quick carries the 300 ms time-out, and only the silent case uses it. The refused case
  // keeps the default client so it cannot time out first.
  auto quick = ServiceFor(silent);
  quick->client = HttpClient({.timeout = base::time::Millisecond * 300});
  const std::string refused = fmt::format("http://127.0.0.1:{}", port);

  struct Case {
    std::string kind;
    Config cfg;
    std::string want;  // the error's start
    bool silent = false;
  };
  // Each URL or token holds "SECRET". No error text may show it, nor the silent server's address.
  // Config errors come from Build, before anything is sent.
  const Case cases[] = {
      {"feishu", {{"webhook_url", refused + "/hook/SECRET"}},
       fmt::format("request failed: dial tcp 127.0.0.1:{}: connect: connection refused", port)},
      {"feishu", {{"webhook_url", "http://bad host/hook/SECRET"}}, "building the provider request failed: invalid URL"},
      {"dingtalk", {{"access_token", "SECRET"}}, "request failed: context deadline exceeded", true},
      {"feishu", {{"webhook_url", " "}}, "feishu webhook url is empty"},
      {"serverchan", {{"sendkey", ""}}, "serverchan: sendkey is empty"},
      {"wxpusher", {{"app_token", "SECRET"}, {"topic_ids", "1 x"}}, "wxpusher: invalid topic id \"x\""},
  };
  for (const Case& c : cases) {
    const Service& s = c.silent ? *quick : *svc;
    Delivery d = s.deliverProvider(base::Context(), *s.ProviderFor(c.kind), c.cfg, Notice());
    ASSERT_TRUE(d.err) << c.kind;
    EXPECT_TRUE(d.err.text().starts_with(c.want)) << d.err.text();
    EXPECT_THAT(d.err.text(), Not(HasSubstr("SECRET")));
    EXPECT_THAT(d.err.text(), Not(HasSubstr("127.0.0.1:" + std::to_string(silent.port()))));
    // No answer arrived, so status stays 0 for transport and build failures alike.
    EXPECT_EQ(d.status, 0);
  }
  // The wrapped time-out must still match DeadlineExceeded, so callers can tell it from a refusal.
  EXPECT_TRUE(base::errors::Is(
      quick->deliverProvider(base::Context(), *quick->ProviderFor("dingtalk"), {{"access_token", "x"}}, Notice()).err,
      base::context::DeadlineExceeded()));
}

TEST(ChatProviders, SendLogsARefusalWithoutTheToken) {
  HttpTestServer srv([](const ReceivedRequest&) {
    return CannedReply{.body = R"({"errcode":40035,"errmsg":"bad \"token\""})"};
  });
  auto svc = ServiceFor(srv);
  // The pid in the name keeps concurrent test processes from sharing a log file.
  const std::string path = (std::filesystem::temp_directory_path() / fmt::format("chan-log-{}.log", ::getpid())).string();
  // A false Error means the log opened.
  ASSERT_FALSE(base::log::Open(path));
  svc->sendProvider(base::Context(), "wecom", *svc->ProviderFor("wecom"), {{"key", "SECRETKEY"}}, Notice());
  base::log::Close();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(path);
  // The line has the kind, CheckResponse's text, the status and the body quoted with its inner
  // quotes escaped. The key must appear nowhere.
  EXPECT_THAT(ss.str(), HasSubstr(R"(notify wecom: wecom errcode 40035: bad "token" (status 200, body "{\"errcode\":40035,\"errmsg\":\"bad \\\"token\\\"\"}"))"));
  EXPECT_THAT(ss.str(), Not(HasSubstr("SECRETKEY")));
}

TEST(Truncation, Boundaries) {
  // 15000 two-byte "é" make 30000 bytes, with lead bytes at even offsets.
  const std::string e15000 = [] {
    std::string s;
    for (int i = 0; i < 15000; i++) s += "é";
    return s;
  }();
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  // "abcd" at 3 gives only "…", because the 3-byte ellipsis fills the limit. "中文字" at 5 backs the
  // cut to 0.
  const Case bytes[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "…"},
      {"abcdef", 5, "ab…"},
      {"中文字", 9, "中文字"},
      {"中文字", 8, "中…"},
      {"中文字", 6, "中…"},
      {"中文字", 5, "…"},
  };
  for (const Case& c : bytes) EXPECT_EQ(truncateBytes(c.in, c.limit), c.want) << c.in << " " << c.limit;
  // 2048-3 gives cut 2045, an odd offset inside an "é". It backs to 2044, so the result is 2047
  // bytes.
  std::string wecom = truncateBytes(e15000, 2048);  // 30000 bytes, two-byte characters
  EXPECT_LE(wecom.size(), 2048u);
  EXPECT_TRUE(wecom.ends_with("…"));
  EXPECT_TRUE(base::text::ValidUTF8(wecom));

  std::string zh33, zh32;
  for (int i = 0; i < 33; i++) zh33 += "告";
  zh32 = zh33.substr(0, 32 * 3);
  // 32 three-byte runes fit as they are. 33 keep 31 plus the ellipsis, 93 bytes before it.
  const Case runes[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab…"},
      {zh32, 32, zh32},
      {zh33, 32, zh33.substr(0, 31 * 3) + "…"},
      {"a\xff", 2, "a\xff"},         // unchanged text keeps its bytes
      {"a\xff" "bc", 3, "a\uFFFD…"},  // a cut one is re-encoded
  };
  for (const Case& c : runes) EXPECT_EQ(truncateRunes(c.in, c.limit), c.want) << c.in << " " << c.limit;
  // The ellipsis counts as one code point, so the result is exactly at the limit.
  EXPECT_EQ(base::text::RuneCount(truncateRunes(zh33, 32)), 32u);
}

TEST(WxPusher, ListsAndValidation) {
  // Commas and every ASCII white-space byte separate, and empty pieces vanish.
  EXPECT_EQ(wxPusherSplitList("UID_1, UID_2,,UID_3"), (std::vector<std::string>{"UID_1", "UID_2", "UID_3"}));
  EXPECT_EQ(wxPusherSplitList("\v1\f2\r3\n 4\t"), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(wxPusherSplitList(" ,, ").empty());

  const Provider* wx = ProviderFor("wxpusher");
  struct Case {
    Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {{{"app_token", " \t"}, {"uids", "u"}}, "wxpusher app token is required"},
      {{{"app_token", "a"}, {"uids", " , "}}, "wxpusher needs at least one uid or topic id"},
      {{{"app_token", "a"}, {"topic_ids", "12 a"}}, "wxpusher topic id must be a number: a"},
      {{{"app_token", "a"}, {"topic_ids", "99999999999999999999"}},
       "wxpusher topic id must be a number: 99999999999999999999"},
      {{{"app_token", "a"}, {"topic_ids", "+5,-3"}}, ""},
      {{{"app_token", "a"}, {"uids", "u"}}, ""},
  };
  // A topic id too large for an integer is refused, while signs are accepted ("+5,-3"). Uids of
  // only separators count as none.
  for (const Case& c : cases) EXPECT_EQ(wx->ValidateConfig(c.cfg), c.want);
}

TEST(ServerChan, HostSelection) {
  // Default hosts, so the expected URLs use the real push and classic hosts. The "sctp" test is
  // case-sensitive, so "SCTP12tA" takes the classic host.
  const ProviderHosts hosts;
  const std::pair<std::string, std::string> cases[] = {
      {"sctp12tAbc", "https://12.push.ft07.com/send/sctp12tAbc.send"},
      {"sctp7t", "https://7.push.ft07.com/send/sctp7t.send"},
      {"sctpXtAbc", "https://sctapi.ftqq.com/sctpXtAbc.send"},
      {"sctp12", "https://sctapi.ftqq.com/sctp12.send"},
      {"SCTP12tA", "https://sctapi.ftqq.com/SCTP12tA.send"},
      {"sctptA", "https://sctapi.ftqq.com/sctptA.send"},
      {"SCT123abc", "https://sctapi.ftqq.com/SCT123abc.send"},
      // A key cannot leave its path segment.
      {"../x?y#z", "https://sctapi.ftqq.com/..%2Fx%3Fy%23z.send"},
      {"sctp1t/../../a", "https://1.push.ft07.com/send/sctp1t%2F..%2F..%2Fa.send"},
  };
  for (const auto& [key, url] : cases) EXPECT_EQ(serverChanURL(hosts, key), url) << key;

  // The telegram bot token is path-escaped the same way, so "/" and "?" stay inside the bot
  // segment.
  auto req = ProviderFor("telegram")->Build({{"bot_token", "1:A/../x?y"}, {"chat_id", "1"}}, Payload(), kNow);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, "https://api.telegram.org/bot1:A%2F..%2Fx%3Fy/sendMessage");
}

TEST(ChatProviders, Validation) {
  struct Case {
    std::string kind;
    Config cfg;
    std::string want;
  };
  // Whitespace rules differ by check. Required-value checks treat a no-break or ideographic space
  // as blank, as do the dingtalk, serverchan and telegram whitespace checks. Feishu trims the
  // webhook before checking its scheme, and a blank telegram api_base is allowed.
  const Case cases[] = {
      {"dingtalk", {{"access_token", " "}}, "dingtalk access_token is required"},
      {"dingtalk", {{"access_token", "to\u00a0ken"}}, "dingtalk access_token must not contain whitespace"},
      {"dingtalk", {{"access_token", "token"}}, ""},
      {"feishu", {}, "feishu webhook url is required"},
      {"feishu", {{"webhook_url", "ftp://x"}}, "feishu webhook url must start with http:// or https://"},
      {"feishu", {{"webhook_url", " https://x/hook "}}, ""},
      {"serverchan", {{"sendkey", "\u3000"}}, "serverchan sendkey is required"},
      {"serverchan", {{"sendkey", "SCT 1"}}, "serverchan sendkey must not contain whitespace"},
      {"telegram", {{"chat_id", "1"}}, "telegram bot token is required"},
      {"telegram", {{"bot_token", "1:A\n"}, {"chat_id", "1"}}, "telegram bot token must not contain whitespace"},
      {"telegram", {{"bot_token", "1:A"}}, "telegram chat id is required"},
      {"telegram", {{"bot_token", "1:A"}, {"chat_id", "1\u3000"}}, "telegram chat id must not contain whitespace"},
      {"telegram", {{"bot_token", "1:A"}, {"chat_id", "1"}, {"api_base", "ftp://x"}},
       "telegram api base must start with http:// or https://"},
      {"telegram", {{"bot_token", "1:A"}, {"chat_id", "1"}, {"api_base", " "}}, ""},
      {"wecom", {{"key", ""}}, "wecom key is required"},
      {"wecom", {{"key", "a\tb"}}, "wecom key must not contain whitespace"},
      {"wecom", {{"key", "a\u3000b"}}, ""},  // only blank, tab, CR and LF count here
  };
  for (const Case& c : cases) EXPECT_EQ(ProviderFor(c.kind)->ValidateConfig(c.cfg), c.want) << c.kind;
}

TEST(ProviderRegistry, KindsAndSecretKeys) {
  using V = std::vector<std::string>;
  // Secret keys are listed per kind in a fixed order that the test compares exactly.
  const std::pair<std::string, V> cases[] = {
      {"dingtalk", {"access_token", "secret"}}, {"feishu", {"webhook_url", "secret"}},
      {"serverchan", {"sendkey"}},              {"telegram", {"bot_token"}},
      {"wecom", {"key"}},                       {"wxpusher", {"app_token"}},
  };
  for (const auto& [kind, keys] : cases) {
    ASSERT_NE(ProviderFor(kind), nullptr) << kind;
    EXPECT_EQ(ProviderFor(kind)->SecretKeys(), keys) << kind;
  }
  // Non-chat kinds, a differently cased kind and the empty kind have no provider.
  for (std::string_view kind : {"webhook", "email", "system", "DingTalk", ""}) EXPECT_EQ(ProviderFor(kind), nullptr);
}

}  // namespace
}  // namespace quorvin::servercore::notification
