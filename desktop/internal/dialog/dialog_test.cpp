/*
 * Runs the three dialog calls against a fake zenity on PATH and checks the arguments it receives.
 * It then checks that nothing is started without a display or without zenity.
 */
#include "desktop/internal/dialog/dialog.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/internal/testkit/testkit.h"

namespace quorvin::desktop::dialog {
namespace {

using Args = std::vector<std::string>;

TEST(Dialog, ZenityGetsEachTextAsOneArgument) {
  ::setenv("DISPLAY", ":9", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // The fake exits with ZENITY_EXIT, or with 0 when that is unset, which decides Confirm's answer.
  testkit::FakeProgram zenity("zenity", "exit ${ZENITY_EXIT:-0}");
  // Quotes, a command substitution, markup and a newline must all arrive unchanged inside one
  // argument.
  const std::string body = "Quorvin could not start: a \"b\" $(rm -rf x) <b>&\nSee the log.";
  Error("Quorvin", body);
  Info("About Quorvin", "v0.5.0");
  ::setenv("ZENITY_EXIT", "0", 1);
  EXPECT_TRUE(Confirm("Check for updates", "Get it now?"));
  ::setenv("ZENITY_EXIT", "1", 1);
  EXPECT_FALSE(Confirm("Check for updates", "Get it now?"));
  ::unsetenv("ZENITY_EXIT");
  auto runs = zenity.Runs();
  ASSERT_EQ(runs.size(), 4u);
  // The recorded arguments start after the program name. The fourth run is only counted.
  EXPECT_EQ(runs[0], (Args{"--error", "--no-markup", "--title=Quorvin", "--text=" + body}));
  EXPECT_EQ(runs[1], (Args{"--info", "--no-markup", "--title=About Quorvin", "--text=v0.5.0"}));
  EXPECT_EQ(runs[2], (Args{"--question", "--no-markup", "--title=Check for updates", "--text=Get it now?"}));
}

TEST(Dialog, WithoutADisplayOnlyTheLogHearsOfIt) {
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "", 1);
  // With DISPLAY unset and WAYLAND_DISPLAY empty there is no display, so the fake must never run.
  testkit::FakeProgram zenity("zenity");
  Error("Quorvin", "body");
  EXPECT_FALSE(Confirm("Quorvin", "question"));
  EXPECT_TRUE(zenity.Runs().empty());

  // A display but no zenity anywhere on PATH: the same.
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  const char* old = std::getenv("PATH");
  std::string saved = old != nullptr ? old : "";
  // An empty directory as the whole PATH leaves Which with nothing to find, so Confirm answers
  // false.
  testkit::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  EXPECT_FALSE(Confirm("Quorvin", "question"));
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace quorvin::desktop::dialog
