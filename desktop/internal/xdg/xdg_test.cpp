/*
 * Checks the Exec quoting on awkward paths, how the base directories follow the variables and
 * HOME, and that Executable names this test binary.
 */
#include "desktop/internal/xdg/xdg.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvin::desktop::xdg {
namespace {

TEST(Xdg, ExecArgKeepsAnyPathOneArgument) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/quorvin", R"("/usr/bin/quorvin")"},
      {"/opt/my apps/quorvin", R"("/opt/my apps/quorvin")"},
      // Inside the quotes \" and \\ escape; the key file then doubles each backslash.
      {R"(/x/a"b)", R"("/x/a\\"b")"},
      {R"(/x/a\b)", R"("/x/a\\\\b")"},
      {"/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
      {"/x/100%u", R"("/x/100%%u")"},
      {"/x/a\nb", R"("/x/a\nb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecArg(c.path), c.want) << c.path;
}

// Changes HOME and the XDG variables for the whole process, and leaves HOME empty at the end.
TEST(Xdg, BaseDirectoriesFollowTheVariablesAndHome) {
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(DataHome().value(), "/data");
  EXPECT_EQ(ConfigHome().value(), "/home/u/.config");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(DataHome().value(), "/home/u/.local/share");
  ::setenv("HOME", "", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // With HOME empty and XDG_CONFIG_HOME unset, no directory can be formed, and the error names the
  // variable that was asked for.
  EXPECT_EQ(ConfigHome().error().text(), "neither $XDG_CONFIG_HOME nor $HOME is defined");
}

TEST(Xdg, ExecutableIsThisTest) {
  auto exe = Executable();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_NE(exe->find("desktop_xdg_test"), std::string::npos);
}

}  // namespace
}  // namespace quorvin::desktop::xdg
