#include "desktop/internal/dialog/dialog.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/log/log.h"
#include "base/text/text.h"

extern char** environ;

namespace quorvin::desktop::dialog {

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') return true;
  }
  return false;
}

// The full path of an executable named name in PATH, or empty.
std::string Which(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const std::string& dir : base::text::Split(path, ":")) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Shows one box; the exit status of zenity, or -1 when none could be shown (then logged).
int Show(const char* kind, std::string_view title, std::string_view body) {
  const std::string zenity = HasDisplay() ? Which("zenity") : "";
  if (zenity.empty()) {
    base::log::Printf("dialog: {}: {}", title, body);
    return -1;
  }
  // Each text is one argument of its own; --no-markup keeps < and & as they are.
  std::vector<std::string> args = {"zenity", kind, "--no-markup", "--title=" + std::string(title),
                                   "--text=" + std::string(body)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int err = ::posix_spawn(&pid, zenity.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    base::log::Printf("dialog: start zenity: {}; {}: {}", base::errors::ErrnoText(err), title, body);
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void Error(std::string_view title, std::string_view body) { Show("--error", title, body); }
void Info(std::string_view title, std::string_view body) { Show("--info", title, body); }
bool Confirm(std::string_view title, std::string_view body) { return Show("--question", title, body) == 0; }

}  // namespace quorvin::desktop::dialog
