/*
 * Exercises the process-wide log against a fresh temporary directory per test, closing it
 * afterwards so each test starts from stderr. Small size limits force rotation after a known
 * number of lines, and files are read back as the message numbers of their lines. The tests cover
 * line format and timestamps, file mode and appending, the rotation threshold and kept files,
 * stderr fallback, and whole lines under concurrent writers.
 */
#include "base/log/log.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/time.h"

namespace quorvin::base::log {
namespace {

namespace fs = std::filesystem;

// "YYYY/MM/DD HH:MM:SS " is 20 bytes; with a 29-byte message and the newline a line is 50.
constexpr int64_t kLine = 50;

// "line " plus three digits and a space is 9 bytes, and 20 dashes make the message 29 bytes.
std::string Msg(int n) { return fmt::format("line {:03} {:->20}", n, ""); }

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The message numbers of the lines in a file, in order.
std::vector<int> Numbers(const fs::path& p) {
  std::vector<int> out;
  std::istringstream in(Read(p));
  std::string line;
  while (std::getline(in, line)) out.push_back(std::stoi(line.substr(25, 3)));
  return out;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the buffer must be writable.
    std::string tmpl = (fs::path(::testing::TempDir()) / "logtest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "desktop.log";
  }
  void TearDown() override {
    // Close returns the shared logger to stderr so the next test starts unopened.
    Close();
    fs::remove_all(dir_);
  }
  fs::path Older(int k) const { return path_.string() + "." + std::to_string(k); }

  fs::path dir_, path_;
};

TEST_F(Log, LineFormat) {
  ASSERT_FALSE(Open(path_.string()));
  std::string before = time::FormatLogPrefix(time::Now());
  Print("hello");
  Print("already ended\n");
  Print("");
  Printf("agentws: {} of {}", 3, "x");
  std::string after = time::FormatLogPrefix(time::Now());

  std::istringstream in(Read(path_));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << Read(path_);
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const char* messages[] = {"hello", "already ended", "", "agentws: 3 of x"};
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_GE(lines[i].size(), 20u);
    // The first 19 characters are the stamp without its trailing space, compared as text with the
    // readings taken before and after.
    std::string stamp = lines[i].substr(0, 19);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), prefix)) << lines[i];
    // Fixed-width digits: text order is time order, so UTC now lies between the two readings.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(lines[i].substr(20), messages[i]);
  }
}

TEST_F(Log, CreatesOwnerOnlyFileAndAppends) {
  ASSERT_FALSE(Open(path_.string()));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Close();

  { std::ofstream(path_, std::ios::app) << "kept\n"; }
  ASSERT_FALSE(Open(path_.string()));
  Print(Msg(1));
  std::string text = Read(path_);
  EXPECT_EQ(text.substr(0, 5), "kept\n");
  // Skips "kept\n" (5 bytes) and the 20-byte prefix of the new line.
  EXPECT_EQ(text.substr(25), Msg(1) + "\n");
}

TEST_F(Log, RotatesOnceWhenNextLineWouldPassLimit) {
  // A limit of 100 bytes holds exactly two 50-byte lines.
  ASSERT_FALSE(Open(path_.string(), 2 * kLine));
  Print(Msg(1));
  Print(Msg(2));
  // Exactly at the limit: not rotated yet.
  EXPECT_EQ(fs::file_size(path_), uintmax_t(2 * kLine));
  EXPECT_FALSE(fs::exists(Older(1)));
  Print(Msg(3));
  EXPECT_EQ(Numbers(Older(1)), (std::vector<int>{1, 2}));
  EXPECT_EQ(Numbers(path_), (std::vector<int>{3}));
  EXPECT_FALSE(fs::exists(Older(2)));
}

TEST_F(Log, ExistingSizeCountsTowardsLimit) {
  { std::ofstream(path_) << std::string(kLine + 10, 'o') << '\n'; }
  ASSERT_FALSE(Open(path_.string(), 2 * kLine));
  Print(Msg(1));
  EXPECT_EQ(Read(Older(1)), std::string(kLine + 10, 'o') + "\n");
  EXPECT_EQ(Numbers(path_), (std::vector<int>{1}));
}

TEST_F(Log, KeepsThreeOlderFiles) {
  ASSERT_FALSE(Open(path_.string(), 2 * kLine));
  // Every third line rotates, so each file holds a pair; after 20 lines pairs 0..11 have been
  // pushed past name.3 and lost.
  for (int i = 0; i < 20; i++) Print(Msg(i));
  EXPECT_EQ(Numbers(path_), (std::vector<int>{18, 19}));
  EXPECT_EQ(Numbers(Older(1)), (std::vector<int>{16, 17}));
  EXPECT_EQ(Numbers(Older(2)), (std::vector<int>{14, 15}));
  EXPECT_EQ(Numbers(Older(3)), (std::vector<int>{12, 13}));
  EXPECT_FALSE(fs::exists(Older(4)));
  // Four entries in all: the current file and three older ones, nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
}

TEST_F(Log, LineLongerThanLimitStartsItsOwnFile) {
  ASSERT_FALSE(Open(path_.string(), 2 * kLine));
  Print(Msg(1));
  // The 171-byte line passes the limit on its own; it triggers one rotation and is then written
  // whole into the fresh file.
  std::string big(3 * kLine, 'b');
  Print(big);
  EXPECT_EQ(Numbers(Older(1)), (std::vector<int>{1}));
  EXPECT_EQ(Read(path_).substr(20), big + "\n");
}

TEST_F(Log, GoesToStderrUntilOpenedAndAfterClose) {
  // Opening in a missing directory fails and leaves the logger on stderr.
  EXPECT_TRUE(Open((dir_ / "missing" / "x.log").string()));
  ::testing::internal::CaptureStderr();
  Print("before open");
  ASSERT_FALSE(Open(path_.string()));
  Print(Msg(1));
  Close();
  Print("after close");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" before open\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" after close\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("line 001"), std::string::npos) << err;
  EXPECT_EQ(Numbers(path_), (std::vector<int>{1}));
}

// Writers racing each other and rotation: every line arrives whole, exactly once, and no file
// passes the limit.
TEST_F(Log, ConcurrentWritersProduceWholeLines) {
  constexpr int kWriters = 8, kLines = 400;
  // About 3200 lines of roughly 50 bytes, near 158000 bytes, force rotations yet fit in the
  // current file plus three older ones (at most 240000 bytes), so every line must be found.
  constexpr int64_t kMax = 60000;
  ASSERT_FALSE(Open(path_.string(), kMax));
  {
    // jthreads join at the end of this scope, before the files are read.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; w++)
      writers.emplace_back([w] {
        // The padding width of i % 40 lets the check on x-count detect a torn or mixed line.
        for (int i = 0; i < kLines; i++) Printf("w{} n{} {:x>{}}|", w, i, "", i % 40);
      });
  }
  const std::regex line_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} w(\d+) n(\d+) (x*)\|)");
  std::set<std::pair<int, int>> seen;
  for (const fs::path& p : {Older(3), Older(2), Older(1), path_}) {
    if (!fs::exists(p)) continue;
    EXPECT_LE(int64_t(fs::file_size(p)), kMax);
    std::string text = Read(p);
    ASSERT_TRUE(text.empty() || text.back() == '\n');
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
      int w = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_EQ(m[3].length(), size_t(i % 40));
      // A false second member means the same line appeared twice.
      EXPECT_TRUE(seen.emplace(w, i).second) << l;
    }
  }
  EXPECT_EQ(seen.size(), size_t(kWriters * kLines));
  EXPECT_TRUE(fs::exists(Older(1)));  // the race included rotations
}

}  // namespace
}  // namespace quorvin::base::log
