/*
 * Tests the autostart entry with XDG_CONFIG_HOME pointed at a fresh temporary directory that has
 * no autostart subdirectory. The tests cover switching on and off, the entry's Exec line, hidden
 * entries and argument detection.
 */
#include "desktop/internal/autostart/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/internal/xdg/xdg.h"

namespace quorvin::desktop::autostart {
namespace {

namespace fs = std::filesystem;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "autostart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Entry() const { return dir_ / "autostart/quorvin.desktop"; }
  fs::path dir_;
};

TEST_F(Autostart, SwitchesTheEntry) {
  EXPECT_FALSE(Enabled().value());  // no directory at all
  EXPECT_TRUE(Set(false).ok());     // nothing to remove
  ASSERT_TRUE(Set(true).ok());
  EXPECT_TRUE(Enabled().value());
  std::stringstream text;
  text << std::ifstream(Entry()).rdbuf();
  // Matching from the preceding newline to the trailing one checks the whole Exec line, not just
  // part of it.
  EXPECT_NE(text.str().find("\nExec=" + xdg::ExecArg(xdg::Executable().value()) + " --autostart\n"),
            std::string::npos)
      << text.str();
  ASSERT_TRUE(Set(false).ok());
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_FALSE(Enabled().value());
}

TEST_F(Autostart, AnEntryForAnotherExecutableIsOnAHiddenOneOff) {
  fs::create_directories(Entry().parent_path());
  std::ofstream(Entry()) << EntryText("/somewhere/else/quorvin");
  EXPECT_TRUE(Enabled().value());
  // Appending Hidden=true to an otherwise valid entry is enough to switch it off.
  std::ofstream(Entry(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(Enabled().value());
}

TEST(AutostartSilent, AnyArgumentExactlyTheFlag) {
  EXPECT_TRUE(Silent({"quorvin://incident/x", "--autostart"}));
  EXPECT_TRUE(Silent({"--autostart"}));
  EXPECT_FALSE(Silent({}));
  // The match is exact and case-sensitive: a value suffix or a different letter case does not
  // count.
  EXPECT_FALSE(Silent({"--autostart=1", "--AUTOSTART"}));
}

}  // namespace
}  // namespace quorvin::desktop::autostart
