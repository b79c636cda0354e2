/*
 * Tests the single-instance lock, the socket hand-over and the runtime directory rules, each in a
 * fresh temporary directory. A test either starts a Receiver or takes the lock in dir_, then acts
 * as the second instance through SignalExisting or through raw encoded messages sent by RawTo. It
 * then checks the one-byte answers and what the handlers recorded. Two cases cross a fork: lock
 * release when the holder dies, and refusal of another user.
 */
#include "desktop/internal/singleinstance/singleinstance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/singleinstance/singleinstance_internal.h"

namespace quorvin::desktop::singleinstance {
namespace {

namespace fs = std::filesystem;
using base::time::Millisecond;
using base::time::Second;

// Each test gets its own mkdtemp directory, so lock files and sockets never meet across tests;
// TearDown removes it along with whatever the lock or receiver left there.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "si-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the real name afterwards; a null result
    // stops the test before dir_ is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // What the receiver got, in order: "console" or the link.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    // Handlers run on the receiver's thread, so every write to got happens under mu, and readers
    // take mu too before looking at got.
    void add(std::string s) {
      std::lock_guard l(mu);
      got.push_back(std::move(s));
      cv.notify_all();
    }
  };
  std::unique_ptr<Receiver> StartReceiver(Seen& seen) {
    // Both handlers only record and return at once, as the receiver thread requires: a console
    // request is stored as the word console and a link as itself, so one vector shows the order of
    // both kinds.
    auto r = Receiver::Start({[&seen] { seen.add("console"); },
                              [&seen](std::string link) { seen.add(std::move(link)); }},
                             dir_);
    EXPECT_TRUE(r) << r.error().text();
    // When Start fails, the EXPECT has already marked the test; returning null lets callers stop
    // with ASSERT_TRUE(rx).
    return r ? std::move(*r) : nullptr;
  }
  // A 2 s search retried every 20 ms, shorter than the defaults, keeps the cases with no receiver
  // quick.
  SignalOptions Opts() const { return {.Dir = dir_, .FindFor = Second * 2, .Retry = Millisecond * 20}; }

  // Sends raw bytes as a second instance would and returns the answer byte, or -1 for none.
  int Raw(const std::string& bytes) const { return RawTo(Address(), bytes.data(), bytes.size()); }
  // The braces zero-fill sun_path, so the copied path stays NUL-terminated as long as it is
  // shorter than the field.
  sockaddr_un Address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = dir_ + "/" + kSocketFile;
    std::memcpy(a.sun_path, p.data(), p.size());
    return a;
  }
  // Only system calls: safe in a child forked from this threaded test.
  static int RawTo(const sockaddr_un& a, const char* bytes, size_t n) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // -1 covers a refused connect, a short send and a peer that closes without answering.
    int answer = -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, bytes, n, MSG_NOSIGNAL) == ssize_t(n)) {
      char b;
      // The byte comes back as a char, so the answers 1 and 0 arrive unchanged.
      if (::recv(fd, &b, 1, 0) == 1) answer = b;
    }
    ::close(fd);
    return answer;
  }

  std::string dir_;
};

TEST_F(SingleInstance, LockIsFreedWhenItsHolderIsKilled) {
  // The pipe makes the parent wait until the child really holds the lock before it tries the lock
  // itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = Acquire(dir_);
    // The child sends 1 only when it is the first holder, so an error or an Existing result in the
    // child fails the parent's ASSERT.
    char ok = lock && !lock->Existing ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);

  auto second = Acquire(dir_);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->Existing);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Once waitpid returns, the child is gone and the kernel has freed its lock, even though Release
  // never ran.
  auto third = Acquire(dir_);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->Existing);
  // Within one process the lock is ours until released.
  EXPECT_TRUE(Acquire(dir_)->Existing);
  // Calling Release twice checks that a second call is harmless; after it a new Acquire is first
  // again.
  third->Release();
  third->Release();
  EXPECT_FALSE(Acquire(dir_)->Existing);
}

// Three messages go through SignalExisting (a link, an activation and a link of exactly 512
// bytes), then raw messages the receiver must refuse. Only accepted messages may appear in seen,
// in the order they were sent.
TEST_F(SingleInstance, HandsOverLinksAndActivations) {
  Seen seen;
  auto rx = StartReceiver(seen);
  ASSERT_TRUE(rx);
  // 512 bytes is the largest link either end takes; 513 is the first one refused.
  const std::string at512(512, 'l');
  EXPECT_TRUE(SignalExisting("quorvin://storm/x", Opts()).ok());
  EXPECT_TRUE(SignalExisting("", Opts()).ok());
  EXPECT_TRUE(SignalExisting(at512, Opts()).ok());
  // The sender refuses 513 bytes itself, so nothing reaches the receiver and seen is unchanged.
  EXPECT_EQ(SignalExisting(std::string(513, 'l'), Opts()).text(), "deep link too long to deliver");
  // Refused at the receiver: a link above 512 bytes, an empty one, a wrong tag.
  EXPECT_EQ(Raw(detail::Encode(detail::kTagLink, std::string(513, 'l'))), 0);
  EXPECT_EQ(Raw(detail::Encode(detail::kTagLink, "")), 0);
  // LDVQ has the right length but is neither known tag.
  EXPECT_EQ(Raw(detail::Encode("LDVQ", "quorvin://storm/x")), 0);
  // An activation that carries a payload is refused, since QVOC must carry nothing.
  EXPECT_EQ(Raw(detail::Encode(detail::kTagActivate, "x")), 0);
  // A one-byte link is the smallest accepted; it is recorded as y after the three sent above.
  EXPECT_EQ(Raw(detail::Encode(detail::kTagLink, "y")), 1);
  // The test reads got without waiting on cv, so it relies on each accepted message having been
  // recorded by the time its answer arrived.
  std::lock_guard l(seen.mu);
  EXPECT_EQ(seen.got, (std::vector<std::string>{"quorvin://storm/x", "console", at512, "y"}));
}

// SignalExisting starts before any socket exists and must keep retrying through the 300 ms until
// the receiver appears, well within the 2 s of Opts.
TEST_F(SingleInstance, WaitsForAReceiverThatStartsLate) {
  Seen seen;
  std::unique_ptr<Receiver> rx;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rx = StartReceiver(seen);
  });
  base::Error err = SignalExisting("", Opts());
  later.join();
  EXPECT_TRUE(err.ok()) << err.text();
  // Destroying the receiver must remove the socket file, so the next signal has nothing to connect
  // to.
  rx.reset();
  EXPECT_FALSE(fs::exists(dir_ + "/" + kSocketFile));
  // With a 100 ms search and no receiver, SignalExisting gives up with the not-found text.
  EXPECT_EQ(SignalExisting("", {.Dir = dir_, .FindFor = Millisecond * 100, .Retry = Millisecond * 20}).text(),
            "existing instance window not found");
}

// Connect still succeeds into the listen backlog and the message can be sent, but no answer byte
// ever comes, so this hits the AnswerWithin limit rather than FindFor.
TEST_F(SingleInstance, AReceiverThatNeverAnswersTimesOut) {
  // A listening socket nobody accepts on stands for a hung first instance.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = dir_ + "/" + kSocketFile;
  std::memcpy(a.sun_path, p.data(), p.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  SignalOptions o = Opts();
  // 200 ms keeps the test short; FindFor plays no part, because the socket is found at once.
  o.AnswerWithin = Millisecond * 200;
  EXPECT_EQ(SignalExisting("quorvin://storm/x", o).text(), "existing instance did not respond");
  ::close(fd);
}

// Dropping to another uid needs root. The directory and socket are widened to 0777 so the child
// can reach them at all, which leaves only the receiver's peer check to refuse it.
TEST_F(SingleInstance, RefusesAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Seen seen;
  auto rx = StartReceiver(seen);
  ASSERT_TRUE(rx);
  ::chmod(dir_.c_str(), 0777);
  ::chmod((dir_ + "/" + kSocketFile).c_str(), 0777);
  const std::string msg = detail::Encode(detail::kTagLink, "quorvin://storm/x");
  // The message and address are built before fork, so the child only makes system calls.
  const sockaddr_un addr = Address();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 3 marks a failed setuid and 1 any answer other than 0, so the parent's check
    // passes only on a refusal.
    if (::setuid(65534) != 0) ::_exit(3);
    ::_exit(RawTo(addr, msg.data(), msg.size()) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::lock_guard l(seen.mu);
  // The refused message must never have reached a handler.
  EXPECT_TRUE(seen.got.empty());
}

// First the XDG_RUNTIME_DIR branch, which must create quorvin with mode 0700; then the TMPDIR
// fallback, which must refuse a 0755 directory as it is and accept it once it is 0700.
TEST_F(SingleInstance, RuntimeDirIsPrivate) {
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  auto d = RuntimeDir();
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(*d, dir_ + "/quorvin");
  struct stat st {};
  ::stat(d->c_str(), &st);
  // Masking with 07777 keeps the setuid, setgid and sticky bits too, so any extra bit fails the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // In the shared temporary directory a directory with wider rights is refused, not fixed.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", dir_.c_str(), 1);
  const std::string mine = dir_ + "/quorvin-" + std::to_string(::getuid());
  // The chmod that follows sets exactly 0755, since the umask may have narrowed the mode given to
  // mkdir.
  ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
  ::chmod(mine.c_str(), 0755);
  auto refused = RuntimeDir();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "single instance: " + mine + " is not a private directory of this user");
  ::chmod(mine.c_str(), 0700);
  // The same directory is accepted once tightened, with no other change.
  EXPECT_EQ(RuntimeDir().value(), mine);
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quorvin::desktop::singleinstance
