// Test helpers of the desktop packages: a temporary directory, and stand-in programs (zenity,
// xdg-open) put first on PATH that record their arguments. For tests only; one test at a time.
#pragma once

#include <string>
#include <vector>

namespace quorvin::desktop::testkit {

// A fresh directory under the test temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program called name in a directory of its own, first on PATH while the object lives. Each
// run appends its arguments (NUL after each, an extra NUL after the run) to a record file, writes
// its process id to a pid file, then runs the shell text `then` (for example "exit 3" or
// "exec sleep 1000").
class FakeProgram {
 public:
  FakeProgram(const std::string& name, const std::string& then = "exit 0");
  ~FakeProgram();
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  // The arguments of every run so far, without the program name.
  std::vector<std::vector<std::string>> Runs() const;
  // The process id of the last run, or -1.
  int LastPid() const;

 private:
  TempDir dir_;
  std::string old_path_;
};

}  // namespace quorvin::desktop::testkit
