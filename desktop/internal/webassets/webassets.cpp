/*
 * Finds the console directory and serves it as a read-only tree. Dir picks the directory from the
 * environment or from the executable's location. FS wraps that directory in NoSymlinkDirFS, or
 * uses UnavailableFS when no path can be formed. Each Open checks the name, walks it one element
 * at a time with O_PATH descriptors, and hands back a TreeFile that owns the final descriptor,
 * while Fd closes each descriptor it still holds on every return path.
 */
#include "desktop/internal/webassets/webassets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/text/text.h"
#include "desktop/internal/xdg/xdg.h"

namespace quorvin::desktop::webassets {

namespace errors = base::errors;
namespace webui = server::webui;
using base::Error;
using base::Result;

namespace {

Error PathError(std::string_view name, const Error& cause) {
  return errors::Make("open " + std::string(name) + ": " + cause.text(), {cause});
}

// Maps errno to webui's sentinels so that callers can test the result with errors::Is. A missing
// element or a non-directory in the middle gives not-exist, refusals and link loops give
// permission, and anything else keeps the errno text.
Error ErrnoCause(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return webui::ErrNotExist();
    case EACCES:
    case EPERM:
    case ELOOP:
      return webui::ErrPermission();
    default:
      return errors::New(errors::ErrnoText(err));
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to o, which closes it when o is destroyed; Open relies on
  // this each time it steps cur to next.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An open directory (an O_PATH descriptor: stat only) or regular file (readable).
class TreeFile : public webui::File {
 public:
  TreeFile(Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Result<webui::FileInfo> Stat() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return errors::New("stat " + name_ + ": " + errors::ErrnoText(errno));
    return webui::FileInfo{name_, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                           base::time::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }

  // pread with an explicit offset starting at 0 reads the whole file whatever the descriptor's
  // position is. It retries on EINTR and stops at the first zero-length read.
  Result<std::string> ReadAll() override {
    std::string out;
    char buf[64 * 1024];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_.get(), buf, sizeof buf, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errors::New("read " + name_ + ": " + errors::ErrnoText(errno));
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }

 private:
  Fd fd_;
  std::string name_;
};

// Rejects any name that is not already clean. Splitting on slash gives an empty element for a
// leading, trailing or doubled slash, so "/index.html", "index.html/" and "a//b" all fail here, as
// do "." or ".." elements and any backslash, colon or NUL byte.
bool ValidName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || !base::text::ValidUTF8(name)) return false;
  for (const std::string& elem : base::text::Split(name, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (elem.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return false;
  }
  return true;
}

class NoSymlinkDirFS : public webui::FS {
 public:
  explicit NoSymlinkDirFS(std::string root) : root_(std::move(root)) {}

  Result<std::unique_ptr<webui::File>> Open(std::string_view name) const override {
    if (!ValidName(name)) return PathError(name, webui::ErrInvalid());
    // Every step is an O_PATH descriptor examined with fstat before anything is opened for
    // reading, so what was checked is what is opened: no link is followed and no FIFO or
    // device is ever opened, even when entries are swapped meanwhile.
    Fd cur(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return PathError(name, ErrnoCause(errno));
    struct stat st;
    std::string last = ".";
    if (name != ".") {
      for (const std::string& elem : base::text::Split(name, "/")) {
        // With O_NOFOLLOW, O_PATH yields a descriptor for a link itself, and its fstat then
        // reports a link, which is refused below. A regular file in the middle of the path makes
        // the next openat fail with ENOTDIR.
        Fd next(::openat(cur.get(), elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return PathError(name, ErrnoCause(errno));
        if (::fstat(next.get(), &st) != 0) return PathError(name, ErrnoCause(errno));
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return PathError(name, webui::ErrPermission());
        cur = std::move(next);
        last = elem;
      }
    }
    // Needed for ".", where the loop never runs and st is still unset.
    if (::fstat(cur.get(), &st) != 0) return PathError(name, ErrnoCause(errno));
    if (S_ISDIR(st.st_mode)) return std::unique_ptr<webui::File>(new TreeFile(std::move(cur), last));
    // Reopen the very inode that was examined, now for reading.
    const std::string self = "/proc/self/fd/" + std::to_string(cur.get());
    Fd file(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return PathError(name, ErrnoCause(errno));
    return std::unique_ptr<webui::File>(new TreeFile(std::move(file), last));
  }

 private:
  const std::string root_;
};

class UnavailableFS : public webui::FS {
 public:
  Result<std::unique_ptr<webui::File>> Open(std::string_view name) const override {
    return PathError(name, webui::ErrNotExist());
  }
};

}  // namespace

// Works lexically only. For "a/../../b", a is kept, then popped at the first ".."; there is
// nothing left to pop at the second "..", so the relative path keeps it, giving "../b". A rooted
// path drops such a ".." instead, so "/../a" becomes "/a".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> out;
  for (const std::string& elem : base::text::Split(path, "/")) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) s += (i > 0 ? "/" : "") + out[i];
  return s.empty() ? "." : s;
}

bool validDist(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st;
  return ::lstat((dir + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Dir() {
  const char* local = std::getenv(kEnvLocal);
  // Only a valid $QUORVIN_WEBUI_LOCAL is cleaned and used; an invalid one falls through silently
  // to the directory beside the executable.
  if (local != nullptr && validDist(local)) return Clean(local);
  auto exe = xdg::Executable();
  if (!exe) return "";
  // The result is returned whether or not that directory holds a console.
  return exe->substr(0, exe->rfind('/')) + "/webui";
}

std::shared_ptr<const webui::FS> FS() {
  const std::string dir = Dir();
  if (dir.empty()) {
    base::log::Print("webui: executable path unavailable; serving the missing-console page");
    return unavailableFS();
  }
  // The tree is made over dir even when dir lacks a regular index.html; only the log line differs.
  if (validDist(dir)) {
    base::log::Printf("webui: serving external dist from {}", dir);
  } else {
    base::log::Printf("webui: external dist has no regular index.html at {}; serving the missing-console page", dir);
  }
  return noSymlinkDirFS(dir);
}

std::shared_ptr<const webui::FS> noSymlinkDirFS(std::string root) {
  return std::make_shared<NoSymlinkDirFS>(std::move(root));
}

std::shared_ptr<const webui::FS> unavailableFS() { return std::make_shared<UnavailableFS>(); }

}  // namespace quorvin::desktop::webassets
