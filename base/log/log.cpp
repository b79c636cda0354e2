#include "base/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/time/time.h"

namespace quorvin::base::log {

namespace {

// The one process-wide logger. path empty: not opened, lines go to stderr. path set and fd -1:
// the file could not be reopened after a rotation; each line tries again and is dropped on failure.
struct Logger {
  std::mutex mu;
  std::string path;
  int64_t max_bytes = kMaxBytes;
  int fd = -1;
  int64_t size = 0;  // bytes in the current file as far as we know
};

Logger& TheLogger() {
  // Never destroyed, so threads still logging during exit do not touch a dead mutex.
  static Logger* logger = new Logger;
  return *logger;
}

int OpenFile(const std::string& path, int extra_flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int64_t FileSize(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_size : 0;
}

void CloseFile(Logger& l) {
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
}

// name.2 -> name.3, name.1 -> name.2, name -> name.1, then a fresh name. Failures of the renames
// are ignored: a missing older file is normal.
void Rotate(Logger& l) {
  CloseFile(l);
  for (int k = kKeep; k >= 1; k--) {
    std::string to = l.path + "." + std::to_string(k);
    std::string from = k == 1 ? l.path : l.path + "." + std::to_string(k - 1);
    ::rename(from.c_str(), to.c_str());
  }
  l.size = 0;
  l.fd = OpenFile(l.path, O_TRUNC);
  if (l.fd < 0) {
    l.fd = OpenFile(l.path, O_APPEND);
    if (l.fd >= 0) l.size = FileSize(l.fd);
  }
}

// One write(2) for the whole line, so lines from other processes appending to the same file (or
// to stderr) never interleave inside a line. Only a short write continues with a second call.
int64_t WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

Error Open(const std::string& path, int64_t max_bytes) {
  Logger& l = TheLogger();
  std::lock_guard g(l.mu);
  int fd = OpenFile(path, O_APPEND);
  if (fd < 0) return errors::New("open " + path + ": " + errors::ErrnoText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errors::New("stat " + path + ": " + errors::ErrnoText(err));
  }
  CloseFile(l);
  l.path = path;
  l.max_bytes = max_bytes;
  l.fd = fd;
  l.size = st.st_size;
  return Error();
}

void Close() {
  Logger& l = TheLogger();
  std::lock_guard g(l.mu);
  CloseFile(l);
  l.path.clear();
  l.size = 0;
}

void Print(std::string_view msg) {
  Logger& l = TheLogger();
  std::lock_guard g(l.mu);
  // Stamped under the lock so the file's lines are in time order.
  std::string line = time::FormatLogPrefix(time::Now());
  line.reserve(line.size() + msg.size() + 2);
  line += ' ';
  line += msg;
  if (line.back() != '\n') line += '\n';

  if (l.path.empty()) {
    WriteAll(STDERR_FILENO, line);
    return;
  }
  if (l.size + static_cast<int64_t>(line.size()) > l.max_bytes) Rotate(l);
  if (l.fd < 0) {
    l.fd = OpenFile(l.path, O_APPEND);
    if (l.fd < 0) return;  // dropped; the next line tries again
    l.size = FileSize(l.fd);
  }
  l.size += WriteAll(l.fd, line);
}

}  // namespace quorvin::base::log
