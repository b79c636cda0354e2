/*
 * Checks update-version comparison through a table of tag and current-version pairs fed to Newer,
 * and checks Parse on one prerelease tag and two malformed ones. Each failing table row prints
 * both strings.
 */
#include "server-core/updatecheck/version.h"

#include <gtest/gtest.h>

namespace quorvin::servercore::updatecheck {
namespace {

TEST(VersionTest, Newer) {
  struct Case {
    const char* tag;
    const char* current;
    bool newer;
  };
  // Whitespace around a tag is trimmed, and a release outranks its own prerelease. Prerelease
  // parts compare as bytes, so rc.10 is not newer than rc.9. Empty components, a leading hyphen, a
  // capital V, a negative part and an overflowing number all make a tag not newer.
  const Case cases[] = {
      {"1.0.0", "dev", true},  // a development build takes any release
      {"garbage", "dev", true},
      {"v1.2.0", "1.2", false},
      {" v1.2.1 ", "1.2", true},
      {"1.10.0", "1.9.9", true},
      {"1.9.9", "1.10.0", false},
      {"1.2.3", "1.2.3-rc.1", true},
      {"1.2.3-rc.1", "1.2.3", false},
      {"1.2.3-rc.10", "1.2.3-rc.9", false},  // byte order, not numeric
      {"1.2.3-rc.2", "1.2.3-beta", true},
      {"1.2.3-rc.1", "1.2.3-rc.1", false},
      {"1.2.4+build5", "1.2.3", false},  // build metadata is not a number
      {"V1.2.4", "1.2.3", false},
      {"1..4", "1.2.3", false},
      {"-rc.1", "1.2.3", false},
      {"+2.0", "1.9", true},
      {"1.-1", "1.0", false},
      {"99999999999999999999.0", "1.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Newer(c.tag, c.current), c.newer) << c.tag << " vs " << c.current;
}

TEST(VersionTest, Parse) {
  // Only the single leading v is stripped, and everything after the first hyphen is kept as the
  // prerelease, so the second hyphen stays in rc.1-x.
  Version v = Parse("v1.2.3-rc.1-x");
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.numbers, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(v.prerelease, "rc.1-x");
  EXPECT_FALSE(Parse("").valid);
  // A second leading v makes the tag invalid.
  EXPECT_FALSE(Parse("vv1").valid);
}

}  // namespace
}  // namespace quorvin::servercore::updatecheck
