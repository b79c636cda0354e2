/*
 * Implements the file steps of files_internal.h directly on POSIX calls. readSecretFile reads a
 * whole file and tightens its mode, writeTemp creates a uniquely named 0600 file and writes,
 * fsyncs and closes it, and makeDir defers to fsutil.
 */
#include "agent/internal/identity/files_internal.h"

#include "agent/internal/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace quorvin::agent::identity {

using fsutil::PathError;

Result<std::optional<std::string>> readSecretFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means "absent"; any other open failure is returned.
    if (errno == ENOENT) return std::optional<std::string>();
    return PathError("open", path, errno);
  }
  std::string data;
  if (Error err = fsutil::ReadAll(fd, path, data)) {
    ::close(fd);
    return err;
  }
  struct stat st;
  // 077 catches any group or other permission bit; fstat and fchmod failures are ignored.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<std::string> writeTemp(const std::string& dir, std::string_view pattern, std::string_view data) {
  size_t star = pattern.find('*');
  std::string tmpl = dir + "/" + std::string(pattern.substr(0, star)) + "XXXXXX" +
                     std::string(pattern.substr(star + 1));
  // For "agent-*.json.tmp" the star is at index 6 and the size is 16, so the suffix is 9
  // (".json.tmp") and mkostemps randomises the six X before it.
  int suffix = static_cast<int>(pattern.size() - star - 1);
  int fd = ::mkostemps(tmpl.data(), suffix, O_CLOEXEC);
  if (fd < 0) return PathError("open", dir + "/" + std::string(pattern), errno);
  auto fail = [&](std::string_view op) {
    Error err = PathError(op, tmpl, errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried, and a partial write advances past the bytes already
      // written.
      if (errno == EINTR) continue;
      return fail("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Syncing before return puts the bytes on disk before the caller renames the file over the real
  // one.
  if (::fsync(fd) != 0) return fail("sync");
  // The descriptor is gone after close, so this path unlinks directly instead of using fail, which
  // would close it again.
  if (::close(fd) != 0) {
    Error err = PathError("close", tmpl, errno);
    ::unlink(tmpl.c_str());
    return err;
  }
  return tmpl;
}

Error makeDir(const std::string& dir, unsigned mode) { return fsutil::MakeDir(dir, mode); }

}  // namespace quorvin::agent::identity
