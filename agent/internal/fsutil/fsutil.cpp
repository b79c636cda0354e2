/*
 * Wraps raw POSIX calls so failures name the operation, the path and the errno text. ReadAll
 * drains a descriptor in 4 KiB chunks. MakeDir creates a path one component at a time, then checks
 * and chmods the final directory.
 */
#include "agent/internal/fsutil/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace quorvin::agent::fsutil {

base::Error PathError(std::string_view op, const std::string& path, int errnum) {
  return base::errors::New(fmt::format("{} {}: {}", op, path, base::errors::ErrnoText(errnum)));
}

base::Error ReadAll(int fd, const std::string& path, std::string& out) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return base::Error();
    out.append(chunk, static_cast<size_t>(n));
  }
}

base::Error MakeDir(const std::string& dir, unsigned mode) {
  // Same shape as PathError with an empty path.
  if (dir.empty()) return base::errors::New("mkdir : no such file or directory");
  // Each missing component from the top down.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string part = pos == std::string::npos ? dir : dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return PathError("mkdir", part, errno);
    if (pos == std::string::npos) break;
  }
  struct stat st;
  // An existing non-directory also gives EEXIST above, so this stat is what rejects it.
  if (::stat(dir.c_str(), &st) != 0) return PathError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", dir, ENOTDIR);
  if (::chmod(dir.c_str(), mode) != 0) return PathError("chmod", dir, errno);
  return base::Error();
}

}  // namespace quorvin::agent::fsutil
