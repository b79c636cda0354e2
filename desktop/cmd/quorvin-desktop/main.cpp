// The desktop executable: answers its command line, or builds the application, runs it and ends
// the process with its code.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/alloc/alloc.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/cmdline/cmdline.h"

int main(int argc, char** argv) {
  // Before any thread. Memory freed at the top of a heap is kept for reuse, up to 4 MiB a heap,
  // instead of going back to the kernel and being faulted in again, page by page, by the next
  // large read (a status view over thousands of targets): that much resident memory against
  // those faults.
  quorvin::base::alloc::KeepFreedMemory();
  namespace cmdline = quorvin::desktop::cmdline;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Answered before anything starts: no lock, no data directory, no server.
  const cmdline::Parsed parsed = cmdline::Parse(args);
  switch (parsed.action) {
    case cmdline::Action::Help:
      std::fputs(cmdline::Usage().c_str(), stdout);
      return 0;
    case cmdline::Action::Version:
      std::printf("quorvin-desktop %s\n", quorvin::desktop::app::kAppVersion);
      return 0;
    case cmdline::Action::Invalid:
      std::fprintf(stderr, "quorvin-desktop: %s\n\n%s", parsed.error.c_str(), cmdline::Usage().c_str());
      return 2;
    case cmdline::Action::Run:
      break;
  }
  auto app = quorvin::desktop::app::New(args);
  const int code = app->Run();
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends at once, as after the exit entry nothing is left to wait for: background tasks have
  // been told to stop, and a normal exit must not be held up by one that is slow to.
  std::_Exit(code);
}
