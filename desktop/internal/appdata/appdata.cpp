/*
 * Creates the desktop's data directories under the XDG data home, attaches the process log to the
 * logs directory, and reads and writes whole state files with plain POSIX calls. Prepare resolves
 * the root and runs MakeDir on each directory with owner-only rights; OpenLog needs the resulting
 * Dirs for its path. WriteFile replaces a file through a uniquely named sibling that is synced and
 * then renamed. ReadFile turns a missing file into an empty optional. Each POSIX failure becomes
 * an error of the form "<op> <path>: <errno text>".
 */
#include "desktop/internal/appdata/appdata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "desktop/internal/xdg/xdg.h"

namespace quorvin::desktop::appdata {

namespace errors = base::errors;
using base::Error;

namespace {

Error PathError(std::string_view op, const std::string& path, int errnum) {
  return errors::New(std::string(op) + " " + path + ": " + errors::ErrnoText(errnum));
}

}  // namespace

Error MakeDir(const std::string& dir, unsigned mode, bool narrow) {
  // Stops at each '/' and at the end of the string, so "/a/b" tries mkdir on "/a" and then "/a/b".
  // Starting at index 1 means a leading slash never yields an empty path. EEXIST is not an error,
  // which lets existing parents and dir itself pass.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i != dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", part, errno);
  }
  struct stat st;
  // mkdir also reports EEXIST for a regular file of that name, so stat confirms that dir really is
  // a directory.
  if (::stat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errors::New("mkdir " + dir + ": not a directory");
  // mkdir's mode is reduced by the umask, and an existing directory keeps its rights, so with
  // narrow the exact mode is forced on dir; parents created along the way are not narrowed.
  if (narrow && (st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0) return PathError("chmod", dir, errno);
  return Error();
}

base::Result<Dirs> Prepare() {
  auto home = xdg::DataHome();
  if (!home) return errors::Wrap(home.error(), "resolve app data dir");
  Dirs d;
  d.Root = *home + "/quorvin";
  d.Server = d.Root + "/server";
  d.Agent = d.Root + "/agent";
  d.Logs = d.Root + "/logs";
  for (const std::string* dir : {&d.Root, &d.Server, &d.Agent, &d.Logs}) {
    if (Error err = MakeDir(*dir, 0700)) return errors::Make("create " + *dir + ": " + err.text(), {err});
  }
  return d;
}

base::Result<Closer> OpenLog(const Dirs& dirs) {
  if (Error err = base::log::Open(dirs.Logs + "/" + kLogFile, base::log::kMaxBytes)) return err;
  return Closer([] { base::log::Close(); });
}

Error WriteFile(const std::string& dir, const std::string& name, std::string_view data, unsigned mode) {
  // Six random bytes give a 12-hex-digit suffix (a byte 0xa3 appends "a3"). The temporary file
  // sits in the target's own directory, which keeps the final rename within one file system.
  auto suffix = base::crypto::RandomBytes(6);
  if (!suffix) return suffix.error();
  std::string tmp = dir + "/" + name + ".";
  for (unsigned char c : *suffix) {
    static const char kHex[] = "0123456789abcdef";
    tmp += kHex[c >> 4];
    tmp += kHex[c & 15];
  }
  // O_EXCL refuses an existing file, so a name collision fails rather than writing into someone
  // else's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return PathError("create", tmp, errno);
  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask may have narrowed the mode; set exactly what was asked for.
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));
  // write may accept fewer bytes than asked; the loop resumes at done and retries on EINTR.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(PathError("write", tmp, errno));
    done += static_cast<size_t>(n);
  }
  // Syncing before the rename puts the data on disk before the target name is switched to it.
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  int closed = ::close(fd);
  // fd is cleared before the close result is checked, so fail does not close the descriptor a
  // second time.
  fd = -1;
  if (closed != 0) return fail(PathError("close", tmp, errno));
  const std::string path = dir + "/" + name;
  // rename replaces an existing target in one step; on failure, fail removes the temporary file
  // and the old target stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(PathError("rename", tmp, errno));
  return Error();
}

base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a successful empty optional; any other open failure is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return PathError("open", path, errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close so that errno still holds the read failure.
      Error err = PathError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace quorvin::desktop::appdata
