/*
 * Table tests for policy validation, channel-list encoding and JSON output. Each validation case
 * starts from a policy that passes and edits one or two fields, so a failure points at the rule
 * that was edited. The table also fixes which rule wins when several fail. A second test shows
 * that validate trims and fills in fields in place. The JSON test fixes how an absent policy and
 * an empty channel list are written.
 */
#include "server-core/notifypolicy/policy_internal.h"

#include <gtest/gtest.h>

namespace quorvin::servercore::notifypolicy {
namespace {

// A policy that passes every rule: group scope with an id, a known severity, and both delays
// inside 0 to 86400 seconds.
Policy Valid() {
  Policy p;
  p.Name = "Office";
  p.ScopeKind = kScopeGroup;
  p.ScopeID = "g1";
  p.MinSeverity = "error";
  p.WarnDelaySec = 300;
  p.CriticalDelaySec = 60;
  return p;
}

TEST(Validate, Rules) {
  struct Case {
    const char* name;
    void (*edit)(Policy&);
    const char* want;  // "" for success
  };
  // Cases with two bad fields fix the order of checks: the warn delay is checked before the
  // critical delay, and the name before the scope kind.
  const Case cases[] = {
      {"valid", [](Policy&) {}, ""},
      {"blank name", [](Policy& p) { p.Name = " \t "; }, "policy name is required"},
      {"group without id", [](Policy& p) { p.ScopeID = "   "; }, "a group policy needs a scope id"},
      {"kinds compared exactly", [](Policy& p) { p.ScopeKind = "Group"; },
       "invalid scope kind \"Group\""},
      {"empty kind", [](Policy& p) { p.ScopeKind = ""; }, "invalid scope kind \"\""},
      {"unknown severity", [](Policy& p) { p.MinSeverity = "fatal"; },
       "invalid min severity \"fatal\""},
      {"severity case matters", [](Policy& p) { p.MinSeverity = "Warn"; },
       "invalid min severity \"Warn\""},
      {"delays at bounds", [](Policy& p) { p.WarnDelaySec = 0; p.CriticalDelaySec = 86400; }, ""},
      {"warn delay above", [](Policy& p) { p.WarnDelaySec = 86401; },
       "warn delay out of range (0-86400s)"},
      {"warn delay negative", [](Policy& p) { p.WarnDelaySec = -1; },
       "warn delay out of range (0-86400s)"},
      {"critical delay negative", [](Policy& p) { p.CriticalDelaySec = -1; },
       "critical delay out of range (0-86400s)"},
      {"warn checked first", [](Policy& p) { p.WarnDelaySec = -1; p.CriticalDelaySec = -1; },
       "warn delay out of range (0-86400s)"},
      {"name before scope", [](Policy& p) { p.Name = ""; p.ScopeKind = "x"; },
       "policy name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = Valid();
    c.edit(p);
    Error err = validate(p);
    // An empty want means success. Any message must also match ErrInvalidPolicy through
    // errors::Is, not only by its text.
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want);
      EXPECT_TRUE(base::errors::Is(err, ErrInvalidPolicy()));
    }
  }
}

TEST(Validate, NormalisesInPlace) {
  Policy p = Valid();
  p.Name = "  Office  ";
  p.ScopeID = " g1 ";
  // An empty severity is filled with the default rather than rejected, unlike an unknown one.
  p.MinSeverity = "";
  ASSERT_FALSE(validate(p));
  EXPECT_EQ(p.Name, "Office");
  EXPECT_EQ(p.ScopeID, "g1");  // a padded id would never match its group
  EXPECT_EQ(p.MinSeverity, "warn");

  // Site and agent policies carry no scope id, so validate clears any id given for them instead of
  // refusing it.
  for (const char* kind : {kScopeSite, kScopeAgent}) {
    Policy s = Valid();
    s.ScopeKind = kind;
    s.ScopeID = "stray";
    ASSERT_FALSE(validate(s));
    EXPECT_EQ(s.ScopeID, "") << kind;
  }
}

TEST(ChannelIDs, ParseAndEncode) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Every text that is not a JSON array of strings parses as an empty list, including truncated
  // arrays, numbers and null; none of them raises an error.
  const Case cases[] = {
      {"", {}},
      {"[]", {}},
      {"[\"c1\",\"c2\"]", {"c1", "c2"}},
      {"not json", {}},
      {"[\"c1\",", {}},
      {"[1,2]", {}},
      {"null", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseChannelIDs(c.text), c.want) << c.text;
  EXPECT_EQ(encodeChannelIDs({}), "[]");
  // Encoding escapes quotes inside ids, so the second id is written as b followed by an escaped
  // quote.
  EXPECT_EQ(encodeChannelIDs({"a", "b\""}), "[\"a\",\"b\\\"\"]");
}

TEST(Json, EmptyListsAndAbsentPolicy) {
  Effective none;
  none.Source = kSourceNone;
  none.Chain = {"site"};
  auto text = base::json::Marshal(none);
  ASSERT_TRUE(text);
  // An absent policy is written as null rather than left out, and the chain lists the scopes that
  // were looked at.
  EXPECT_EQ(*text, R"({"policy":null,"source":"none","chain":["site"]})");

  Policy p = Valid();
  auto ptext = base::json::Marshal(p);
  ASSERT_TRUE(ptext);
  // An empty channel list is written as [] rather than null.
  EXPECT_NE(ptext->find(R"("channel_ids":[])"), std::string::npos) << *ptext;
}

}  // namespace
}  // namespace quorvin::servercore::notifypolicy
