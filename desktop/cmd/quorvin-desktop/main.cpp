// The desktop executable: builds the application, runs it and ends the process with its code.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/internal/app/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto app = quorvin::desktop::app::New(args);
  const int code = app->Run();
  std::fflush(stdout);
  std::fflush(stderr);
  // Ends at once, as after the exit entry nothing is left to wait for: background tasks have
  // been told to stop, and a normal exit must not be held up by one that is slow to.
  std::_Exit(code);
}
