// The outbox under real crashes: a driver process appends, spills, takes and acknowledges batches
// while this test plays the two servers, and is killed with SIGKILL at random points and exactly
// between a spill's state write and its rename; and with a segment torn after a kill, as a machine
// that went down before the segment reached its disk may leave it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/internal/wal/files.h"

namespace quorvin::agent::wal {
namespace {

namespace fs = std::filesystem;

// One running driver with a pipe each way.
class Driver {
 public:
  Driver(const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Driver() {
    Kill();
    ::close(to_);
    ::close(from_);
  }

  // The next line, or nullopt once the driver has ended (or after 30 s of silence).
  std::optional<std::string> ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) {
        ADD_FAILURE() << "driver silent for 30 s";
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Send(const std::string& line) {
    std::string out = line + "\n";
    (void)!::write(to_, out.data(), out.size());  // the driver may be dead already
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // The exit status after the driver ended.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

struct Server {
  std::map<uint64_t, std::vector<int64_t>> stored;      // the ledger: first stored copy wins
  std::map<uint64_t, std::vector<int64_t>> first_sent;  // what each sequence carried first
  std::vector<std::string> faults;

  uint64_t Highest() const { return stored.empty() ? 0 : stored.rbegin()->first; }
};

std::vector<int64_t> ParseIds(const std::string& text) {
  std::vector<int64_t> out;
  if (text == "-") return out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) out.push_back(std::stoll(part));
  return out;
}

class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // A killed process loses nothing that reached the page cache, so a memory file system
    // shows every crash window as well as a disk and spares the test thousands of real fsyncs.
    std::string tmpl = fs::is_directory("/dev/shm") ? "/dev/shm/wal-crash-XXXXXX" : "/tmp/wal-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs one driver: kill_after_lines < 0 lets it finish; otherwise it is killed after that many
  // lines (plus a random pause, or right after an answer).
  void RunOnce(int ops, int kill_at_spill, int kill_after_lines, bool drain = false) {
    std::vector<std::string> args = {QUORVIN_WAL_CRASH_DRIVER, root_ + "/wal",
                                     std::to_string(next_id_[0]), std::to_string(next_id_[1]),
                                     std::to_string(ops), std::to_string(rng_()),
                                     std::to_string(kill_at_spill), drain ? "1" : "0"};
    const int64_t first[2] = {next_id_[0], next_id_[1]};
    next_id_[0] += 12 * ops + 1;  // more than one run can use
    next_id_[1] += 12 * ops + 1;
    Driver d(args);
    int lines = 0;
    bool done = false;
    while (auto line = d.ReadLine()) {
      ++lines;
      bool answered = false;
      if (line->rfind("B ", 0) == 0) {
        std::stringstream ss(*line);
        std::string tag, name, ids;
        uint64_t seq = 0;
        ss >> tag >> name >> seq >> ids;
        Server& srv = servers_[name];
        std::vector<int64_t> rows = ParseIds(ids);
        auto [it, first_time] = srv.first_sent.emplace(seq, rows);
        if (!first_time) {
          std::set<int64_t> before(it->second.begin(), it->second.end());
          for (int64_t id : rows)
            if (!before.count(id))
              srv.faults.push_back(fmt::format("seq {} re-sent with row {} it lacked", seq, id));
        }
        ++batches_;
        // Mostly stored and acknowledged; sometimes lost on the way, sometimes stored with the
        // acknowledgement lost.
        int fate = static_cast<int>(rng_() % 10);
        if (fate != 0) srv.stored.emplace(seq, rows);
        if (fate >= 2) d.Send("A " + std::to_string(srv.Highest()));
        else d.Send("N");
        answered = true;
      } else if (line->rfind("F ", 0) == 0) {
        std::stringstream ss(line->substr(2));
        int64_t last[2];
        ss >> last[0] >> last[1];
        for (int i = 0; i < 2; ++i)
          for (int64_t id = first[i]; id <= last[i]; ++id) flushed_[i].insert(id);
      } else if (*line == "D") {
        done = true;
        break;
      }
      if (kill_after_lines >= 0 && lines >= kill_after_lines) {
        if (!answered || rng_() % 2) ::usleep(static_cast<useconds_t>(rng_() % 3000));
        d.Kill();
        ++kills_;
        return;
      }
    }
    if (kill_at_spill > 0 && !done) {
      int status = d.Wait();
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++hook_kills_;
      return;
    }
    EXPECT_TRUE(done) << "driver ended early";
    int status = d.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Cuts a segment short, as a machine that went down before the segment reached its disk may
  // leave it, and remembers the rows of the lines cut off. When a claim covers more than one line,
  // the cut falls inside one of them after the first, so that the claim keeps some of its groups
  // and loses others; otherwise the newest segment is cut at a random byte.
  void TearASegment() {
    const std::string dir = root_ + "/wal";
    auto segs = listSegments(dir);
    ASSERT_TRUE(segs);
    if (segs->empty()) return;
    std::vector<diskGroup> lines;
    for (uint64_t seg : *segs) {
      scanResult scan = scanSegment(segPath(dir, seg), seg);
      ASSERT_FALSE(scan.err);
      lines.insert(lines.end(), scan.entries.begin(), scan.entries.end());
    }
    auto st = readState(dir);
    ASSERT_TRUE(st && *st);
    std::vector<const diskGroup*> claimed;  // lines of claimed groups after each claim's first
    for (const auto& entry : (*st)->Cursors) {
      const std::string& name = entry.first;
      const cursorState& cur = entry.second;
      bool first = true;
      for (const diskGroup& e : lines) {
        if (cur.ClaimN == 0 || e.owner != name || e.gid < cur.ClaimFrom || e.gid > cur.ClaimTo)
          continue;
        if (!first) claimed.push_back(&e);
        first = false;
      }
    }
    uint64_t seg = segs->back();
    int64_t cut = static_cast<int64_t>(rng_() % fs::file_size(segPath(dir, seg)));
    if (!claimed.empty()) {
      const diskGroup& e = *claimed[rng_() % claimed.size()];
      seg = e.seg;
      cut = e.off + static_cast<int64_t>(rng_() % static_cast<uint64_t>(e.size));
      ++torn_claims_;
    }
    std::vector<diskGroup> gone;
    for (const diskGroup& e : lines)
      if (e.seg == seg && e.off + e.size > cut) gone.push_back(e);
    auto recs = readGroups(dir, gone);
    ASSERT_TRUE(recs) << recs.error().text();
    for (size_t i = 0; i < gone.size(); ++i)
      for (const auto& m : (*recs)[i].Metrics)
        lost_[gone[i].owner == "a" ? 0 : 1].insert(static_cast<int64_t>(m.Value));
    fs::resize_file(segPath(dir, seg), static_cast<uintmax_t>(cut));
  }

  // Every row the server stored, it stored under one sequence; every flushed row reached it but
  // those that a tear took away first.
  void ExpectFlushedRowsOnce() {
    const char* names[2] = {"a", "b"};
    for (int i = 0; i < 2; ++i) {
      Server& srv = servers_[names[i]];
      for (const std::string& f : srv.faults) ADD_FAILURE() << names[i] << ": " << f;
      std::map<int64_t, uint64_t> seq_of;
      for (const auto& [seq, rows] : srv.stored)
        for (int64_t id : rows) {
          auto [it, fresh] = seq_of.emplace(id, seq);
          EXPECT_TRUE(fresh) << names[i] << ": row " << id << " stored under " << it->second
                             << " and " << seq;
        }
      size_t missing = 0;
      for (int64_t id : flushed_[i])
        if (!seq_of.count(id) && !lost_[i].count(id) && ++missing <= 5)
          ADD_FAILURE() << names[i] << ": flushed row " << id << " never ingested";
      EXPECT_EQ(missing, 0u) << names[i];
    }
  }

  std::string root_;
  std::mt19937_64 rng_{20261214};
  int64_t next_id_[2] = {1, 1};
  std::map<std::string, Server> servers_;
  std::set<int64_t> flushed_[2];
  std::set<int64_t> lost_[2];  // rows of segment lines torn off
  int kills_ = 0, hook_kills_ = 0, batches_ = 0, torn_claims_ = 0;
};

TEST_F(DurabilityTest, FlushedRowsSurviveKillsExactlyOnce) {
  for (int round = 0; round < 100; ++round)
    RunOnce(300, 0, 1 + static_cast<int>(rng_() % 60));
  for (int round = 0; round < 12; ++round)
    RunOnce(300, 1 + static_cast<int>(rng_() % 3), -1);
  RunOnce(0, 0, -1, /*drain=*/true);

  EXPECT_EQ(kills_, 100);
  EXPECT_GE(hook_kills_, 6);
  EXPECT_GT(flushed_[0].size() + flushed_[1].size(), 2000u);
  ExpectFlushedRowsOnce();
  std::cout << "batches " << batches_ << ", flushed rows " << flushed_[0].size() + flushed_[1].size()
            << ", random kills " << kills_ << ", kills between state write and rename "
            << hook_kills_ << "\n";
}

// A batch the server stored but whose acknowledgement was lost, and part of whose groups a tear
// took: what is left of it goes out again under its own sequence, never under a new one.
TEST_F(DurabilityTest, ATornSegmentSendsNoRowUnderASecondSequence) {
  for (int round = 0; round < 30; ++round) {
    RunOnce(300, 0, 1 + static_cast<int>(rng_() % 60));
    TearASegment();
  }
  RunOnce(0, 0, -1, /*drain=*/true);

  EXPECT_GE(torn_claims_, 5);  // about half the kills leave a claim over several lines
  EXPECT_GT(lost_[0].size() + lost_[1].size(), 0u);
  ExpectFlushedRowsOnce();
  std::cout << "batches " << batches_ << ", claims torn in part " << torn_claims_
            << ", rows torn off " << lost_[0].size() + lost_[1].size() << "\n";
}

}  // namespace
}  // namespace quorvin::agent::wal
