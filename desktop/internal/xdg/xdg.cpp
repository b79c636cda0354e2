/*
 * Reads the user's base directories from the environment, finds the running executable's path
 * through /proc, and quotes a path for a .desktop Exec value.
 */
#include "desktop/internal/xdg/xdg.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quorvin::desktop::xdg {

namespace errors = base::errors;

namespace {

// An unset variable and an empty one are treated alike; both give the empty string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The XDG rule: a relative path in the variable is invalid and ignored.
base::Result<std::string> BaseDir(const char* var, const char* under_home) {
  std::string v = Env(var);
  if (!v.empty() && v[0] == '/') return v;
  std::string home = Env("HOME");
  // HOME must itself be absolute; an empty or relative HOME gives the error.
  if (home.empty() || home[0] != '/')
    return errors::New(std::string("neither $") + var + " nor $HOME is defined");
  return home + "/" + under_home;
}

}  // namespace

base::Result<std::string> DataHome() { return BaseDir("XDG_DATA_HOME", ".local/share"); }
base::Result<std::string> ConfigHome() { return BaseDir("XDG_CONFIG_HOME", ".config"); }

base::Result<std::string> Executable() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errors::New("executable path: " + errors::ErrnoText(errno));
    // readlink neither terminates the string nor reports truncation, so a result that fills the
    // buffer may have been cut short. The buffer doubles, 4096 to 8192 and so on, until the path
    // fits with room to spare.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ExecArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Second layer: for /x/a"b the first pass gives "/x/a\"b", and this pass doubles the backslash,
  // giving "/x/a\\"b".
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quorvin::desktop::xdg
