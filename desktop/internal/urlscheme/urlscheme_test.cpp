/*
 * Tests the scheme registration. WithDefault is checked on several mimeapps.list texts, both once
 * and when applied to its own output. Register is run against a throwaway directory that
 * XDG_DATA_HOME and XDG_CONFIG_HOME point at, and the entry file and the rewritten list are then
 * read back.
 */
#include "desktop/internal/urlscheme/urlscheme.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/internal/xdg/xdg.h"

namespace quorvin::desktop::urlscheme {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into a string by streaming the file's buffer into a string stream.
std::string Read(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p).rdbuf();
  return ss.str();
}

TEST(UrlScheme, DefaultHandlerLineKeepsEverythingElse) {
  const std::string ours = "x-scheme-handler/quorvin=quorvin-handler.desktop\n";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "[Default Applications]\n" + ours},
      {"[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + ours},
      {"[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=eog.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n" + ours +
           "\n[Added Associations]\nimage/png=eog.desktop;\n"},
      {"# mine\n[Default Applications]\nx-scheme-handler/quorvin = other.desktop\ntext/html=firefox.desktop",
       "# mine\n[Default Applications]\n" + ours + "text/html=firefox.desktop\n"},
      // The same key in another group is not ours to change.
      {"[Removed Associations]\nx-scheme-handler/quorvin=quorvin-handler.desktop\n",
       "[Removed Associations]\nx-scheme-handler/quorvin=quorvin-handler.desktop\n\n[Default Applications]\n" + ours},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithDefault(c.in), c.want) << c.in;
    // Applying WithDefault to its own output must change nothing, so writing the same files at
    // every start leaves the list as it was.
    EXPECT_EQ(WithDefault(WithDefault(c.in)), c.want) << "twice: " << c.in;
  }
}

TEST(UrlScheme, RegisterWritesTheEntryAndTheDefault) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "urlscheme-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable string;
  // null means no directory was made.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  // Only the config directory is made beforehand, so the test expects Register to create
  // share/applications itself.
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config/mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop\n";

  ASSERT_TRUE(Register().ok());
  const std::string entry = Read(dir / "share/applications/quorvin-handler.desktop");
  EXPECT_NE(entry.find("\nExec=" + xdg::ExecArg(xdg::Executable().value()) + " %u\n"), std::string::npos);
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quorvin;\n"), std::string::npos);
  // The existing default stays first, and the handler line is added at the end of the Default
  // Applications group.
  EXPECT_EQ(Read(dir / "config/mimeapps.list"),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/quorvin=quorvin-handler.desktop\n");
  EXPECT_TRUE(Supported());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvin::desktop::urlscheme
