/*
 * Tests Open against a fake xdg-open from testkit. The tests check the arguments the fake
 * receives, the exit status reported, the wait limit, and that no child of the test process is
 * left behind.
 */
#include "desktop/internal/browser/browser.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "desktop/internal/testkit/testkit.h"

namespace quorvin::desktop::browser {
namespace {

using Args = std::vector<std::string>;

TEST(Browser, PassesTheURLAsOneArgumentAndReportsTheExit) {
  testkit::FakeProgram xdg("xdg-open", "exit ${XDG_EXIT:-0}");
  // A shell would split or expand the spaces, the semicolon and "$(id)"; the fake must receive
  // them as one unchanged argument.
  const std::string url = "http://127.0.0.1:12450/desktop/login?token=a b;$(id)";
  EXPECT_TRUE(Open(url).ok());
  ::setenv("XDG_EXIT", "4", 1);
  EXPECT_EQ(Open("ms-store://nothing").text(), "browser launch failed: xdg-open exited with 4");
  ::unsetenv("XDG_EXIT");
  // The explicit length of 10 keeps the embedded NUL. Open rejects it before starting anything, so
  // only two runs are recorded.
  EXPECT_EQ(Open(std::string("http://a\0b", 10)).text(), "browser: bad url");
  auto runs = xdg.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], Args{url});
  // waitpid(-1) failing with ECHILD shows that no child of the test process remains, whether
  // exited or running.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child of ours is left, dead or alive
  EXPECT_EQ(errno, ECHILD);
}

TEST(Browser, AnXdgOpenThatStaysIsLeftRunningWithoutAZombie) {
  testkit::FakeProgram xdg("xdg-open", "exec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Open("https://example.invalid/", base::time::Millisecond * 300).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  const int pid = xdg.LastPid();
  ASSERT_GT(pid, 0);
  // kill with signal 0 only checks that the process exists; the SIGKILL that follows cleans it up.
  EXPECT_EQ(::kill(pid, 0), 0);  // still running, no longer ours
  ::kill(pid, SIGKILL);
}

TEST(Browser, MissingXdgOpen) {
  const char* old = std::getenv("PATH");
  std::string saved = old != nullptr ? old : "";
  testkit::TempDir empty;
  ::setenv("PATH", empty.path().c_str(), 1);
  EXPECT_EQ(Open("https://example.invalid/").text(),
            "browser launch failed: start xdg-open: no such file or directory");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace quorvin::desktop::browser
