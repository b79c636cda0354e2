/*
 * Tests the console tree against a temporary directory that holds real files, a directory link
 * leading outside, a file link and a FIFO. It checks which names open, and with which sentinel and
 * text the rest fail. It then checks how Dir and FS choose and log the directory, and checks
 * Clean's lexical rules.
 */
#include "desktop/internal/webassets/webassets.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "desktop/internal/testkit/testkit.h"
#include "desktop/internal/xdg/xdg.h"

namespace quorvin::desktop::webassets {
namespace {

namespace fs = std::filesystem;
namespace webui = server::webui;

// A console directory: index.html, assets/app.js, and a few entries that must not be served.
struct Console {
  testkit::TempDir tmp;
  std::string root = tmp.path() + "/dist";
  Console() {
    fs::create_directories(root + "/assets");
    fs::create_directories(tmp.path() + "/elsewhere");
    std::ofstream(root + "/index.html") << "<html>";
    std::ofstream(root + "/assets/app.js") << "app";
    std::ofstream(tmp.path() + "/elsewhere/secret.js") << "secret";
    // linked points outside the console root, so reaching secret.js through it would leave the
    // root.
    fs::create_directory_symlink(tmp.path() + "/elsewhere", root + "/linked");
    fs::create_symlink(root + "/index.html", root + "/link.html");
    ::mkfifo((root + "/pipe").c_str(), 0600);
  }
};

TEST(WebAssets, OpenRules) {
  Console c;
  auto tree = noSymlinkDirFS(c.root);
  struct Case {
    std::string name;
    const base::Error* want;  // null: opens
  } cases[] = {
      {".", nullptr},
      {"index.html", nullptr},
      {"assets", nullptr},
      {"assets/app.js", nullptr},
      {"linked/secret.js", &webui::ErrPermission()},
      {"linked", &webui::ErrPermission()},
      {"link.html", &webui::ErrPermission()},
      {"pipe", &webui::ErrPermission()},
      {"missing.js", &webui::ErrNotExist()},
      {"assets/missing.js", &webui::ErrNotExist()},
      {"index.html/x", &webui::ErrNotExist()},
      {"a\\b", &webui::ErrInvalid()},
      {"c:", &webui::ErrInvalid()},
      {"assets/c:app.js", &webui::ErrInvalid()},
      {"/index.html", &webui::ErrInvalid()},
      {"index.html/", &webui::ErrInvalid()},
      {"assets//app.js", &webui::ErrInvalid()},
      {"./index.html", &webui::ErrInvalid()},
      {"assets/../index.html", &webui::ErrInvalid()},
      {"", &webui::ErrInvalid()},
      {"bad\xff", &webui::ErrInvalid()},
  };
  for (const auto& tc : cases) {
    // The link cases fail at the link element itself, not at what lies beyond it. "index.html/x"
    // fails as not-exist because openat below a regular file gives ENOTDIR.
    auto f = tree->Open(tc.name);
    if (tc.want == nullptr) {
      EXPECT_TRUE(f) << tc.name << ": " << f.error().text();
      continue;
    }
    ASSERT_FALSE(f) << tc.name;
    EXPECT_TRUE(base::errors::Is(f.error(), *tc.want)) << tc.name << ": " << f.error().text();
    // The whole text is fixed: "open ", then the name exactly as given, then the sentinel's own
    // text.
    EXPECT_EQ(f.error().text(), "open " + tc.name + ": " + tc.want->text());
  }
  auto index = tree->Open("index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->ReadAll().value(), "<html>");
  // 6 is the byte length of the "<html>" the fixture wrote.
  EXPECT_EQ((*index)->Stat()->Size, 6);
  auto root = tree->Open(".");
  ASSERT_TRUE(root);
  EXPECT_TRUE((*root)->Stat()->IsDir);

  auto none = unavailableFS()->Open("index.html");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::errors::Is(none.error(), webui::ErrNotExist()));
}

TEST(WebAssets, DirChoiceAndItsLogLine) {
  const std::string exe = xdg::Executable().value();
  const std::string beside = exe.substr(0, exe.rfind('/')) + "/webui";
  Console c;
  ::setenv(kEnvLocal, (c.root + "//./").c_str(), 1);
  // The trailing "//./" is cleaned away, so Dir returns the root exactly.
  EXPECT_EQ(Dir(), c.root);

  // An index.html that is a link does not make a console directory.
  fs::remove(c.root + "/index.html");
  // The replacement index.html is a link to a regular file, which lstat sees as a link and not as
  // a regular file.
  fs::create_symlink(c.root + "/assets/app.js", c.root + "/index.html");
  EXPECT_FALSE(validDist(c.root));
  EXPECT_EQ(Dir(), beside);

  testkit::TempDir logs;
  ASSERT_TRUE(base::log::Open(logs.path() + "/log").ok());
  ::setenv(kEnvLocal, (c.tmp.path() + "/elsewhere").c_str(), 1);
  auto tree = FS();
  base::log::Close();
  std::stringstream text;
  text << std::ifstream(logs.path() + "/log").rdbuf();
  EXPECT_NE(text.str().find("webui: external dist has no regular index.html at " + beside +
                            "; serving the missing-console page"),
            std::string::npos)
      << text.str();
  // The test expects no console beside the test binary, so the fallback tree reports index.html as
  // missing.
  EXPECT_TRUE(base::errors::Is(tree->Open("index.html").error(), webui::ErrNotExist()));
  ::unsetenv(kEnvLocal);
}

TEST(WebAssets, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"a/../../b", "../b"}, {"", "."},
               {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvin::desktop::webassets
