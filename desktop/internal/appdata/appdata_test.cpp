/*
 * Tests the data directories, the log that OpenLog attaches, and the file helpers, each against a
 * fresh temporary directory. The fixture points XDG_DATA_HOME at a "share" directory that does not
 * exist yet, so Prepare must create every level. TearDown closes the log before removing the tree.
 * The free helpers read bytes, write bytes and return the permission bits of a path.
 */
#include "desktop/internal/appdata/appdata.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/log/log.h"

namespace quorvin::desktop::appdata {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // A failed stat leaves st zeroed, so a missing path reads as mode 0.
  return st.st_mode & 07777;
}

class AppData : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "appdata-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
  }
  void TearDown() override {
    // Closing first stops a test that opened the log from writing into a directory that is about
    // to be removed.
    base::log::Close();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(AppData, PrepareMakesOwnerOnlyDirectories) {
  fs::create_directories(dir_ / "share/quorvin/server");
  // An existing server directory that is open to everyone checks that Prepare narrows it to 0700.
  fs::permissions(dir_ / "share/quorvin/server", fs::perms::all);
  auto d = Prepare();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->Root, (dir_ / "share/quorvin").string());
  EXPECT_EQ(d->Server, d->Root + "/server");
  EXPECT_EQ(d->Agent, d->Root + "/agent");
  EXPECT_EQ(d->Logs, d->Root + "/logs");
  for (const auto& p : {d->Root, d->Server, d->Agent, d->Logs}) EXPECT_EQ(Mode(p), 0700u) << p;
}

TEST_F(AppData, PrepareFailures) {
  const char* home = std::getenv("HOME");
  std::string saved = home != nullptr ? home : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With both variables unset, the data home cannot be resolved.
  EXPECT_EQ(Prepare().error().text(),
            "resolve app data dir: neither $XDG_DATA_HOME nor $HOME is defined");
  ::setenv("HOME", saved.c_str(), 1);

  // A file where the root should be.
  Write(dir_ / "file", "x");
  ::setenv("XDG_DATA_HOME", (dir_ / "file").c_str(), 1);
  auto d = Prepare();
  ASSERT_FALSE(d);
  // MakeDir accepts the existing "file" but cannot create "file/quorvin", so the error names Root.
  // rfind at position 0 is a prefix test, because the system's cause text follows.
  EXPECT_EQ(d.error().text().rfind("create " + (dir_ / "file/quorvin").string() + ": ", 0), 0u)
      << d.error().text();
}

// The log's limit is exactly 10 MiB: reaching it is allowed, passing it rotates first; older
// files shift .1 -> .2 -> .3 and the oldest goes; a line above the limit gets a file of its own.
TEST_F(AppData, LogRotatesAtTenMiB) {
  auto d = Prepare();
  ASSERT_TRUE(d);
  const fs::path log = fs::path(d->Logs) / "desktop.log";
  const std::string msg = "the line that fills the file";
  const size_t line = 20 + msg.size() + 1;  // "YYYY/MM/DD HH:MM:SS " msg "\n"
  const size_t limit = 10u << 20;
  // msg is 28 characters, so line is 49 bytes; pre-filling limit - 49 bytes makes the next line
  // land exactly on 10 MiB.
  Write(log, std::string(limit - line - 1, 'a') + "\n");
  Write(log.string() + ".1", "one");
  Write(log.string() + ".2", "two");
  Write(log.string() + ".3", "three");

  auto closer = OpenLog(*d);
  ASSERT_TRUE(closer) << closer.error().text();
  base::log::Print(msg);
  // Reaching the limit exactly does not rotate, so .1 still holds "one".
  EXPECT_EQ(fs::file_size(log), limit);
  EXPECT_EQ(Read(log.string() + ".1"), "one");

  // The line "x" needs 20 + 1 + 1 = 22 bytes and would pass the limit. The full file therefore
  // becomes .1, the old .1 and .2 move up one place, and "three" is dropped.
  base::log::Print("x");
  EXPECT_EQ(fs::file_size(log.string() + ".1"), limit);
  EXPECT_EQ(Read(log.string() + ".2"), "one");
  EXPECT_EQ(Read(log.string() + ".3"), "two");
  EXPECT_FALSE(fs::exists(log.string() + ".4"));
  EXPECT_EQ(fs::file_size(log), 22u);

  const std::string huge(limit + 1, 'h');
  // The oversized line first rotates the 22-byte file to .1, then is written whole into a new
  // file.
  base::log::Print(huge);
  EXPECT_EQ(fs::file_size(log), 20 + huge.size() + 1);
  EXPECT_EQ(fs::file_size(log.string() + ".1"), 22u);
  (*closer)();
}

TEST_F(AppData, WriteFileIsOwnerOnlyAndLeavesNoTemporary) {
  // With umask 0 nothing narrows the created file, so the 0600 observed comes from the mode that
  // WriteFile sets. The old umask is restored right after.
  const mode_t old = ::umask(0);
  EXPECT_TRUE(WriteFile(dir_.string(), "state.json", "{}").ok());
  ::umask(old);
  EXPECT_EQ(Read(dir_ / "state.json"), "{}");
  EXPECT_EQ(Mode(dir_ / "state.json"), 0600u);
  EXPECT_TRUE(WriteFile(dir_.string(), "state.json", "{\"a\":1}").ok());
  EXPECT_EQ(Read(dir_ / "state.json"), "{\"a\":1}");

  // A directory in the target's place makes the rename fail: nothing else is left behind.
  fs::create_directory(dir_ / "busy.json");
  // A non-empty directory in the target's place makes the rename fail.
  Write(dir_ / "busy.json/inner", "x");
  EXPECT_FALSE(WriteFile(dir_.string(), "busy.json", "{}").ok());
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) entries++;
  // Only two entries means the failed write removed its "busy.json.<hex>" temporary file.
  EXPECT_EQ(entries, 2u);  // state.json and busy.json

  // A missing path is a success with no value, not an error.
  auto missing = ReadFile((dir_ / "missing").string());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(ReadFile((dir_ / "state.json").string())->value(), "{\"a\":1}");
}

}  // namespace
}  // namespace quorvin::desktop::appdata
