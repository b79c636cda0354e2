/*
 * Opens paths under a root directory one element at a time and refuses symbolic links and special
 * files at each step. Open checks the name with ValidPath and opens the root. It then walks the
 * elements with fstatat and openat, each relative to the descriptor of the element before. The
 * last descriptor goes to a DirFile, which stats it and reads it by offset. Failures become the
 * shared sentinels, wrapped as "open <name>: <text>". Fd closes every descriptor it still owns, so
 * each early return releases the directories opened so far.
 */
#include "server/webui/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace quorvin::server::webui {

namespace errors = base::errors;

// Each sentinel is a function-local static, built on first call, so every failure wraps the same
// Error object.
const Error& ErrInvalid() {
  static const Error e = errors::New("invalid argument");
  return e;
}
const Error& ErrNotExist() {
  static const Error e = errors::New("file does not exist");
  return e;
}
const Error& ErrPermission() {
  static const Error e = errors::New("permission denied");
  return e;
}

// An empty element covers leading, trailing and doubled slashes: "/a", "a/" and "a//b" each yield
// "" and fail, while "." passes only as the whole name.
bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view elem = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    // Elements are later passed as C strings, so an embedded NUL would silently shorten the name
    // that is opened.
    if (elem.find('\0') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

// The sentinel is attached as the cause, so callers can test it, and the text reads like "open
// a/b: file does not exist".
Error pathError(std::string_view name, const Error& sentinel) {
  return errors::Make("open " + std::string(name) + ": " + sentinel.text(), {sentinel});
}

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to o, which closes it when o is destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

base::time::Time modTime(const struct stat& st) { return base::time::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

class DirFile : public File {
 public:
  DirFile(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Result<FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return errors::New("stat " + name_ + ": " + errors::ErrnoText(errno));
    return FileInfo{name_, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), modTime(st)};
  }

  // pread from an advancing offset ends at the first zero-length read. It returns whatever was
  // read, not st_size bytes, and retries reads interrupted by EINTR.
  Result<std::string> ReadAll() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return errors::New("read " + name_ + ": " + errors::ErrnoText(errno));
    if (S_ISDIR(st.st_mode)) return errors::New("read " + name_ + ": is a directory");
    std::string out;
    char buf[64 * 1024];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_.get(), buf, sizeof buf, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::New("read " + name_ + ": " + errors::ErrnoText(errno));
      }
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }

 private:
  Fd fd_;
  std::string name_;
};

class NoSymlinkDirFS : public FS {
 public:
  explicit NoSymlinkDirFS(std::string root) : root_(std::move(root)) {}

  Result<std::unique_ptr<File>> Open(std::string_view name) const override {
    if (!ValidPath(name)) return pathError(name, ErrInvalid());
    // The root is opened without O_NOFOLLOW, so the root itself may be reached through a link.
    Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return openError(name, errno);
    // "." hands back the root descriptor itself.
    if (name == ".") return std::unique_ptr<File>(new DirFile(std::move(dir), "."));

    std::vector<std::string> elems;
    for (size_t start = 0;;) {
      size_t end = name.find('/', start);
      elems.emplace_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    for (size_t i = 0; i < elems.size(); ++i) {
      const bool last = i + 1 == elems.size();
      struct stat st;
      // With AT_SYMLINK_NOFOLLOW a link is reported as a link, so the type check below refuses it
      // instead of looking at its target.
      if (::fstatat(dir.get(), elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return openError(name, errno);
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return pathError(name, ErrPermission());
      // A regular file in the middle of the path, as in "index.html/x", counts as not existing.
      if (!last && !S_ISDIR(st.st_mode)) return pathError(name, ErrNotExist());
      // O_NOFOLLOW closes the gap between the check above and the open: a link swapped in
      // meanwhile fails with ELOOP; O_NONBLOCK keeps a swapped-in FIFO from blocking the open.
      int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
      Fd next(::openat(dir.get(), elems[i].c_str(), flags));
      if (next.get() < 0) return openError(name, errno);
      // The type is checked again on the opened descriptor, because that is what will actually be
      // read.
      if (::fstat(next.get(), &st) != 0) return openError(name, errno);
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return pathError(name, ErrPermission());
      // The previous directory moves into next and is closed at the end of this iteration.
      dir = std::move(next);
    }
    return std::unique_ptr<File>(new DirFile(std::move(dir), elems.back()));
  }

 private:
  // ELOOP, which O_NOFOLLOW gives for a link, counts as refusal alongside EACCES, EPERM and ENXIO.
  // Other errno values keep their own text.
  static Error openError(std::string_view name, int err) {
    switch (err) {
      case ENOENT:
      case ENOTDIR:
        return pathError(name, ErrNotExist());
      case ELOOP:
      case EACCES:
      case EPERM:
      case ENXIO:
        return pathError(name, ErrPermission());
      default:
        return errors::New("open " + std::string(name) + ": " + errors::ErrnoText(err));
    }
  }

  std::string root_;
};

}  // namespace

std::shared_ptr<const FS> DirFS(std::string root) { return std::make_shared<NoSymlinkDirFS>(std::move(root)); }

}  // namespace quorvin::server::webui
