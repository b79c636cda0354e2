/*
 * Tests of attribution rendering. They cover how the sentence key is chosen, the exact sentence
 * texts, clue lines in both languages with their marks and fills, the polarity lists, and the
 * suppression of evidence once a notice has recovered. Two small helpers build the clue values the
 * cases need.
 */
#include "server-core/notifytext/attribution_internal.h"

#include <gtest/gtest.h>

namespace quorvin::servercore::notifytext {
namespace {

using Lines = std::vector<std::string>;

// Builds a proxy_fail clue with the given proxy Type and probe Count. The proxy Name defaults to
// "office".
AttributionClue ProxyFail(std::string type, int64_t count, std::string name = "office") {
  AttributionClue c;
  c.Kind = "proxy_fail";
  c.Type = std::move(type);
  c.Count = count;
  c.Name = std::move(name);
  return c;
}

// Builds a clue with only its Kind set, for kinds whose text needs no Count or Name.
AttributionClue Clue(std::string kind) {
  AttributionClue c;
  c.Kind = std::move(kind);
  return c;
}

// Each case states the sentence key it expects, not the sentence itself, so editing a sentence's
// wording does not break these cases.
TEST(RenderAttribution, SentenceKeys) {
  const struct {
    const char* attribution;
    std::vector<AttributionClue> clues;
    const char* key;
  } cases[] = {
      {"dns", {}, "dns"},
      {"isp", {}, "isp"},
      {"router", {}, "router"},
      {"device", {}, "device"},
      {"service", {Clue("only_target_failing")}, "service"},
      {"service", {Clue("gateway_ok"), Clue("target_responded")}, "service_responded"},
      {"proxy", {}, "proxy"},
      {"proxy", {ProxyFail("socks5", 4)}, "proxy"},
      {"proxy", {ProxyFail("http", 1)}, "proxy_one"},
      {"proxy", {ProxyFail("wireguard", 3)}, "proxy_tunnel"},
      {"proxy", {ProxyFail("wireguard", 1)}, "proxy_tunnel_one"},
      // Any clue can make it a tunnel, any clue can make it a single probe.
      {"proxy", {ProxyFail("http", 1), ProxyFail("wireguard", 5)}, "proxy_tunnel_one"},
      // Only proxy_fail clues count.
      {"proxy", {Clue("via_proxy"), [] { auto c = Clue("dns_fail"); c.Count = 1; c.Type = "wireguard"; return c; }()},
       "proxy"},
  };
  // The test checks both languages, because key selection must not depend on the language.
  for (const auto& c : cases) {
    Payload p;
    p.Attribution = c.attribution;
    p.AttributionEvidence = c.clues;
    for (const char* lang : {"en", "zh"}) {
      const std::string want = attributionSentence(lang, c.key);
      // A misspelled expected key would make both sides empty and pass silently, so a non-empty
      // sentence is required first.
      ASSERT_FALSE(want.empty()) << c.key;
      EXPECT_EQ(RenderAttribution(lang, p), want) << c.attribution << " " << c.key;
    }
  }
  // Attributions that are unknown, empty, or differently cased must all render as an empty string.
  Payload p;
  for (const char* unknown : {"", "gateway", "DNS"}) {
    p.Attribution = unknown;
    EXPECT_EQ(RenderAttribution("en", p), "") << unknown;
  }
  EXPECT_EQ(attributionSentence("en", "nope"), "");
}

// Pins exact texts so that accidental edits to the table are caught, including the Chinese ASCII
// comma noted on kSentences.
TEST(RenderAttribution, SentencesAsShown) {
  EXPECT_EQ(attributionSentence("en", "device"), "The problem is most likely at this computer.");
  EXPECT_EQ(attributionSentence("zh", "device"), "问题最可能出在本机。");
  EXPECT_EQ(attributionSentence("en", "proxy_tunnel_one"),
            "A probe through a tunnel failed on the egress path — the problem is most likely at that "
            "tunnel (or the link to it).");
  // ASCII comma, two em dashes.
  EXPECT_EQ(attributionSentence("zh", "isp"), "网关探测正常,多个公网目标同时不可达——问题最可能出在运营商线路。");
}

// Eight clues give seven lines per language. The "mystery" kind is dropped. Reason code 71 and the
// info kinds get no mark. The name containing a quote is escaped in English but left raw inside 「」
// in Chinese.
TEST(RenderAttributionClues, MarksTextsAndUnknownKinds) {
  AttributionClue dnsFail = Clue("dns_fail");
  dnsFail.Count = 3;
  AttributionClue reason = Clue("reason");
  reason.ReasonCode = 71;
  AttributionClue hop = Clue("trace_public_then_lost");
  hop.Name = "203.0.113.9";
  const std::vector<AttributionClue> clues = {
      Clue("gateway_ok"), dnsFail,         ProxyFail("http", 1, "off\"ice"), ProxyFail("socks5", 4),
      Clue("mystery"),    reason,          hop,                              Clue("no_reference"),
  };
  EXPECT_EQ(RenderAttributionClues(clues, "en"),
            (Lines{"✓ gateway probe OK", "✗ 3 DNS failures",
                   "✗ a probe via proxy \"off\\\"ice\" failed on the egress path",
                   "✗ 4 probes via proxy \"office\" failed on the egress path", "unexpected HTTP status",
                   "traceroute lost after public hop 203.0.113.9",
                   "no gateway or reference target to compare"}));
  EXPECT_EQ(RenderAttributionClues(clues, "zh"),
            (Lines{"✓ 网关探测正常", "✗ 3 项域名解析失败", "✗ 经由代理「off\"ice」的探测失败，原因指向代理自身",
                   "✗ 4 个经由代理「office」的探测失败，原因指向代理自身", "状态码不符合预期",
                   "trace 在公网跳 203.0.113.9 之后中断", "缺少网关或参照目标，无法对比"}));
  // A list with only unknown kinds gives an empty vector, not a vector of blank lines.
  EXPECT_TRUE(RenderAttributionClues({Clue("mystery")}, "en").empty());
}

// These lists mirror kOk, kFail and the info fallback, so adding a kind to either polarity list
// means updating this test too.
TEST(CluePolarity, Kinds) {
  for (const char* k : {"ip_ok", "direct_ok", "others_ok", "gateway_ok", "trace_reached",
                        "target_responded", "trace_proxy_reachable"}) {
    EXPECT_EQ(CluePolarity(k), "ok") << k;
  }
  for (const char* k : {"reason", "dns_fail", "proxy_fail", "gateway_down", "trace_died_in_lan",
                        "only_target_failing", "concurrent_public_failures"}) {
    EXPECT_EQ(CluePolarity(k), "fail") << k;
  }
  for (const char* k : {"via_proxy", "no_reference", "gateway_unconfirmed", "trace_public_then_lost",
                        "trace_proxy_unreachable", "", "mystery"}) {
    EXPECT_EQ(CluePolarity(k), "info") << k;
  }
}

// A single Payload is reused, and each case overwrites both Event and State. The cases show that a
// resolved state alone, or a recovery event alone, is enough to suppress evidence.
TEST(ClueLines, NoneOnceRecovered) {
  Payload p;
  p.AttributionEvidence = {Clue("gateway_down")};
  const struct {
    const char* event;
    const char* state;
    size_t lines;
  } cases[] = {
      {"incident.opened", "open", 1},     {"storm.opened", "open", 1},     {"agent.offline", "", 1},
      {"incident.opened", "resolved", 0}, {"incident.resolved", "open", 0}, {"storm.resolved", "", 0},
      {"agent.recovered", "", 0},
  };
  for (const auto& c : cases) {
    p.Event = c.event;
    p.State = c.state;
    EXPECT_EQ(clueLines("en", p).size(), c.lines) << c.event << " " << c.state;
  }
}

}  // namespace
}  // namespace quorvin::servercore::notifytext
