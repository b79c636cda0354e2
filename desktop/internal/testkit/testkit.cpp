/*
 * Test helpers built on real files. TempDir makes a mkdtemp directory and removes it when
 * destroyed. FakeProgram writes a shell script into one such directory and puts it first on PATH,
 * then parses the argument file and pid file that each run of the script writes.
 */
#include "desktop/internal/testkit/testkit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace quorvin::desktop::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::path(::testing::TempDir()) / "desktop-XXXXXX").string();
  // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

FakeProgram::FakeProgram(const std::string& name, const std::string& then) {
  const std::string script = dir_.path() + "/" + name;
  // Each argument is followed by a NUL and one more NUL ends the run, so arguments a and b append
  // a\0b\0\0.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" << dir_.path() << "/args'\n"
                        << "printf '\\0' >> '" << dir_.path() << "/args'\n"
                        << "echo $$ > '" << dir_.path() << "/pid'\n"
                        << then << "\n";
  ::chmod(script.c_str(), 0755);
  const char* p = std::getenv("PATH");
  old_path_ = p != nullptr ? p : "";
  ::setenv("PATH", (dir_.path() + ":" + old_path_).c_str(), 1);
}

FakeProgram::~FakeProgram() { ::setenv("PATH", old_path_.c_str(), 1); }

std::vector<std::vector<std::string>> FakeProgram::Runs() const {
  std::stringstream ss;
  ss << std::ifstream(dir_.path() + "/args", std::ios::binary).rdbuf();
  const std::string all = ss.str();
  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> cur;
  size_t start = 0;
  // A NUL straight after the previous one closes a run: a\0b\0\0 gives {a, b}, and a lone \0 gives
  // a run with no arguments.
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i] != '\0') continue;
    if (i == start) {  // the empty record after a run
      runs.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(all.substr(start, i - start));
    }
    start = i + 1;
  }
  // Arguments after the last closing NUL, from a run still writing, are left out.
  return runs;
}

int FakeProgram::LastPid() const {
  int pid = -1;
  // If the file is missing or unreadable, the read fails and pid stays -1.
  std::ifstream(dir_.path() + "/pid") >> pid;
  return pid;
}

}  // namespace quorvin::desktop::testkit
