#include "agent/internal/identity/files_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace quorvin::agent::identity {

namespace {
Error PathError(std::string_view op, const std::string& path, int errnum) {
  return base::errors::New(fmt::format("{} {}: {}", op, path, base::errors::ErrnoText(errnum)));
}
}  // namespace

Result<std::optional<std::string>> readSecretFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return PathError("open", path, errno);
  }
  std::string data;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = PathError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<std::string> writeTemp(const std::string& dir, std::string_view pattern, std::string_view data) {
  size_t star = pattern.find('*');
  std::string tmpl = dir + "/" + std::string(pattern.substr(0, star)) + "XXXXXX" +
                     std::string(pattern.substr(star + 1));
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
      if (errno == EINTR) continue;
      return fail("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Error err = PathError("close", tmpl, errno);
    ::unlink(tmpl.c_str());
    return err;
  }
  return tmpl;
}

Error makeDir(const std::string& dir, unsigned mode) {
  if (dir.empty()) return base::errors::New("mkdir : no such file or directory");
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string part = pos == std::string::npos ? dir : dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      return PathError("mkdir", part, errno);
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return PathError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return PathError("mkdir", dir, ENOTDIR);
  if (::chmod(dir.c_str(), mode) != 0) return PathError("chmod", dir, errno);
  return Error();
}

}  // namespace quorvin::agent::identity
