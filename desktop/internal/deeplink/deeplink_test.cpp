/*
 * Table-driven checks of link parsing, of Target's canonical and key forms, and of argument
 * scanning. Each refused link must carry the single malformed-URI error with its exact text. Each
 * accepted link is checked for its kind and identifier.
 */
#include "desktop/internal/deeplink/deeplink.h"

#include <gtest/gtest.h>

namespace quorvin::desktop::deeplink {
namespace {

// Both identifiers share the same 36-character UUID after a 4-character prefix, and ParseTable's
// comparison relies on that.
constexpr char kInc[] = "inc_0123abcd-4567-89ab-cdef-0123456789ab";
constexpr char kStm[] = "stm_0123abcd-4567-89ab-cdef-0123456789ab";

TEST(Deeplink, ParseTable) {
  const std::string inc = kInc, stm = kStm;
  // The refused cases cover host case, upper-case hex, swapped prefixes, extra segments, query,
  // fragment, ports, user info, a missing host or path, and an encoded slash. They also cover
  // broken escapes, a blank, another scheme, empty input and input over 512 bytes.
  struct Case {
    std::string link;
    int kind;  // kNone: refused
  } cases[] = {
      {"quorvin://incident/" + inc, kIncident},
      {"QUORVIN://incident/" + inc, kIncident},
      {"quorvin://storm/" + stm, kStorm},
      {"quorvin://incident/inc_%30123abcd-4567-89ab-cdef-0123456789ab", kIncident},  // decoded path
      {"quorvin://Incident/" + inc, kNone},
      {"quorvin://incident/inc_0123ABCD-4567-89ab-cdef-0123456789ab", kNone},
      {"quorvin://incident/" + stm, kNone},
      {"quorvin://storm/" + inc, kNone},
      {"quorvin://incident/" + inc + "/", kNone},
      {"quorvin://incident/" + inc + "/more", kNone},
      {"quorvin://incident/" + inc + "?a=1", kNone},
      {"quorvin://incident/" + inc + "?", kNone},
      {"quorvin://incident/" + inc + "#top", kNone},
      {"quorvin://incident:8080/" + inc, kNone},
      {"quorvin://incident:/" + inc, kNone},
      {"quorvin://user@incident/" + inc, kNone},
      {"quorvin:///" + inc, kNone},
      {"quorvin://incident", kNone},
      {"quorvin://incident/", kNone},
      {"quorvin:incident/" + inc, kNone},
      {"quorvin://incident/inc_%2F123abcd-4567-89ab-cdef-0123456789ab", kNone},
      {"quorvin://incident/" + inc + "%", kNone},
      {"quorvin://incident/" + inc + "%zz", kNone},
      {"quorvin://incident/ " + inc, kNone},
      {"https://incident/" + inc, kNone},
      {"", kNone},
      {"quorvin://incident/" + inc + std::string(600, 'a'), kNone},
  };
  for (const auto& c : cases) {
    auto t = Parse(c.link);
    if (c.kind == kNone) {
      ASSERT_FALSE(t) << c.link;
      // Every refusal is the same error value, whatever the reason.
      EXPECT_TRUE(base::errors::Is(t.error(), ErrMalformed()));
      EXPECT_EQ(t.error().text(), "deeplink: unsupported or malformed URI");
      continue;
    }
    ASSERT_TRUE(t) << c.link;
    EXPECT_EQ(t->Kind, c.kind) << c.link;
    // Comparing from index 4 skips the inc_ or stm_ prefix, so one expected suffix serves both
    // kinds. The %30 case decodes to kInc itself.
    EXPECT_EQ(t->ID.substr(4), inc.substr(4)) << c.link;
  }
}

TEST(Deeplink, TargetForms) {
  Target inc{kIncident, kInc}, stm{kStorm, kStm}, none;
  EXPECT_EQ(inc.String(), std::string("quorvin://incident/") + kInc);
  EXPECT_EQ(stm.String(), std::string("quorvin://storm/") + kStm);
  EXPECT_EQ(none.String(), "");
  EXPECT_EQ(inc.Key(), std::string("incident/") + kInc);
  EXPECT_EQ(stm.Key(), std::string("storm/") + kStm);
  EXPECT_EQ(none.Key(), "console");
  EXPECT_TRUE(none.IsZero());
  EXPECT_FALSE(inc.IsZero());
  // A canonical link parses back to an equal Target.
  EXPECT_EQ(Parse(inc.String()).value(), inc);
}

TEST(Deeplink, FromArgsTable) {
  const std::string good = std::string("quorvin://incident/") + kInc;
  // This one has the scheme, so FromArgs picks it and then fails to parse it.
  const std::string bad = "quorvin://incident/nope";
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"--autostart", good}, true},
      {{good, "--autostart"}, true},
      {{"QuorVin:" + good.substr(8)}, true},
      {{bad, good}, false},  // only the first link counts, even when malformed
      {{"--autostart"}, false},
      {{"quorvin"}, false},
      {{}, false},
  };
  // The third case has a mixed-case scheme: good.substr(8) drops "quorvin:", leaving
  // "//incident/...".
  for (const auto& c : cases) {
    auto r = FromArgs(c.args);
    EXPECT_EQ(r.OK, c.ok) << testing::PrintToString(c.args);
    // On failure the Target must be the empty one, not a partly filled value.
    EXPECT_EQ(r.Target, (c.ok ? Target{kIncident, kInc} : Target{}));
  }
}

}  // namespace
}  // namespace quorvin::desktop::deeplink
