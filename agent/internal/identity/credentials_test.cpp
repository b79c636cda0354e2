/*
 * Tests the credential store in a fresh temporary directory per test. It checks the exact file
 * layout and mode, that other-version or undecodable files read as empty, and which calls leave
 * the file untouched, judged by both content and inode. It also checks that a read failure stops
 * every operation, and that many threads changing the table at once lose none of their saves.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/identity/identity.h"

namespace quorvin::agent::identity {
namespace {

namespace fs = std::filesystem;

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-cred-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File() {
    std::ifstream in(dir_ + "/agent.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(const std::string& text) {
    std::ofstream(dir_ + "/agent.json", std::ios::binary | std::ios::trunc) << text;
  }
  // saveAll renames a new file into place, so any save gives a new inode even when the bytes are
  // identical.
  ino_t Inode() {
    struct stat st;
    EXPECT_EQ(::stat((dir_ + "/agent.json").c_str(), &st), 0);
    return st.st_ino;
  }

  std::string dir_;
};

const Credential kA{"agent_a", "site_default", "tok-a"};
const Credential kB{"agent_b", "site_default", "tok-b"};

TEST_F(CredentialsTest, SaveCreatesAVersion2FileOverAnyOtherVersion) {
  auto empty = LoadCredentials(dir_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The first save works with no file present.
  ASSERT_FALSE(SaveCredential(dir_, "local", kA));  // no file yet
  // A version-1 file reads as empty, so the save below writes version 2 holding only the new entry
  // and drops "old".
  WriteFile(R"({"v":1,"servers":{"old":{"agent_id":"x","site_id":"y","agent_token":"z"}}})");
  auto v1 = LoadCredentials(dir_);
  ASSERT_TRUE(v1);
  EXPECT_TRUE(v1->empty());
  ASSERT_FALSE(SaveCredential(dir_, "b<&>", kB));
  EXPECT_EQ(File(), R"({
  "v": 2,
  "servers": {
    "b\u003c\u0026\u003e": {
      "agent_id": "agent_b",
      "site_id": "site_default",
      "agent_token": "tok-b"
    }
  }
})");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only agent.json remains, so no temp file was left behind.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "agent.json");

  // Each of these reads as empty: an empty file, broken JSON, an array, and "v" given as a string
  // instead of a number.
  for (const char* junk : {"", "{", "[1]", R"({"v":"2"})"}) {
    WriteFile(junk);
    auto got = LoadCredentials(dir_);
    ASSERT_TRUE(got) << junk;
    EXPECT_TRUE(got->empty()) << junk;
    EXPECT_EQ(File(), junk);  // left alone until the next save
  }
}

TEST_F(CredentialsTest, EntriesWithoutTokenAreLeftOut) {
  WriteFile(R"({"v":2,"servers":{"a":{"agent_id":"agent_a","site_id":"s","agent_token":"t"},)"
            R"("b":{"agent_id":"agent_b","site_id":"s","agent_token":""},"c":{"agent_id":"c"}}})");
  auto got = LoadCredentials(dir_);
  ASSERT_TRUE(got);
  // "b" has an empty token and "c" no token field, so only "a" survives.
  EXPECT_EQ(*got, (std::map<std::string, Credential>{{"a", {"agent_a", "s", "t"}}}));
}

TEST_F(CredentialsTest, ChangesThatWriteNothing) {
  ASSERT_FALSE(SaveCredential(dir_, "a", kA));
  ASSERT_FALSE(SaveCredential(dir_, "b", kB));
  std::string before = File();
  ino_t inode = Inode();

  EXPECT_EQ(SaveCredential(dir_, "", kA).text(), "identity: credential needs a server name");
  EXPECT_FALSE(DeleteCredential(dir_, "nobody"));
  // keep names every stored server plus an extra one, so nothing is pruned and nothing is written.
  auto kept = PruneCredentials(dir_, {"b", "a", "c"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0);
  EXPECT_EQ(File(), before);
  // The same inode proves that none of the three calls above rewrote the file.
  EXPECT_EQ(Inode(), inode);

  ASSERT_FALSE(DeleteCredential(dir_, "a"));
  auto left = LoadCredentials(dir_);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::map<std::string, Credential>{{"b", kB}}));
  auto all = PruneCredentials(dir_, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1);
  // Pruning with an empty keep removes the last entry and writes an empty servers object.
  EXPECT_EQ(File(), "{\n  \"v\": 2,\n  \"servers\": {}\n}");
}

TEST_F(CredentialsTest, AnUnreadableFileIsReportedAndKept) {
  // A directory at agent.json makes the read fail, and each operation must return that error
  // rather than replace the path.
  fs::create_directory(dir_ + "/agent.json");
  std::string want = "read " + dir_ + "/agent.json: is a directory";
  EXPECT_EQ(LoadCredentials(dir_).error().text(), want);
  EXPECT_EQ(SaveCredential(dir_, "a", kA).text(), want);
  EXPECT_EQ(DeleteCredential(dir_, "a").text(), want);
  EXPECT_EQ(PruneCredentials(dir_, {}).error().text(), want);
  EXPECT_TRUE(fs::is_directory(dir_ + "/agent.json"));
}

TEST_F(CredentialsTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::string> names;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) names.push_back("s" + std::to_string(t) + "-" + std::to_string(i));
  {
    // The jthreads join when this block ends, before the final load.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each iteration saves its own name, saves and deletes a "gone-" entry, and saves a
          // "pruned-" entry that some thread's prune removes. So exactly the 80 names in names
          // must remain.
          const std::string& name = names[t * kEach + i];
          EXPECT_FALSE(SaveCredential(dir_, name, {"agent_" + name, "site", "tok"}));
          EXPECT_FALSE(SaveCredential(dir_, "gone-" + name, kA));
          EXPECT_FALSE(DeleteCredential(dir_, "gone-" + name));
          EXPECT_FALSE(SaveCredential(dir_, "pruned-" + name, kB));
          // Only success is checked, because another thread's prune may already have removed this
          // entry and the count varies.
          EXPECT_TRUE(PruneCredentials(dir_, names));
        }
      });
  }
  auto got = LoadCredentials(dir_);
  ASSERT_TRUE(got);
  std::map<std::string, Credential> want;
  for (const std::string& name : names) want[name] = {"agent_" + name, "site", "tok"};
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace quorvin::agent::identity
