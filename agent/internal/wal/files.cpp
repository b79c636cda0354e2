/*
 * Disk layer of the outbox. Segments are files named by an 18-digit number plus ".seg", holding
 * one JSON line {at, gid, owner, r} per group, and the state file is replaced atomically through a
 * "wal-*.tmp" temp. writeSegmentTemp writes and fsyncs a temp segment and returns each line's
 * offset and size. scanSegment rebuilds that index from a segment, stopping at a torn or
 * undecodable line. readGroups reads the records back by offset. Write, fsync and rename go
 * through the FileOps hooks when they are set and through the real calls otherwise.
 */
#include "agent/internal/wal/files.h"

#include "agent/internal/fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace quorvin::agent::wal {

namespace json = base::json;

namespace {

// Encoded lines collect in a buffer that is written out once it reaches 4096 bytes; only the final
// write is smaller.
constexpr size_t kWriteBuffer = 4096;
constexpr char kTempPrefix[] = "wal-";
constexpr char kTempSuffix[] = ".tmp";
constexpr char kSegSuffix[] = ".seg";

using fsutil::PathError;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error Write(const FileOps& ops, int fd, const std::string& path, std::string_view data) {
  return ops.write ? ops.write(fd, path, data) : RealWrite(fd, path, data);
}
Error Fsync(const FileOps& ops, int fd, const std::string& path) {
  return ops.fsync ? ops.fsync(fd, path) : RealFsync(fd, path);
}
Error Rename(const FileOps& ops, const std::string& from, const std::string& to) {
  return ops.rename ? ops.rename(from, to) : RealRename(from, to);
}

// A new "wal-*.tmp" file in dir, open for writing, owner-only.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  std::string tmpl = dir + "/" + kTempPrefix + "XXXXXX" + kTempSuffix;
  // mkostemps fills in the XXXXXX while keeping the 4-character ".tmp" suffix; sizeof counts the
  // terminating NUL, hence the minus one.
  int fd = ::mkostemps(tmpl.data(), sizeof(kTempSuffix) - 1, O_CLOEXEC);
  if (fd < 0) return PathError("open", dir + "/" + kTempPrefix + "*" + kTempSuffix, errno);
  // The mode is set to owner-only. If that fails, the file is closed and unlinked so no temp is
  // left behind.
  if (::fchmod(fd, 0600) != 0) {
    Error err = PathError("chmod", tmpl, errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  }
  return std::pair<int, std::string>(fd, std::move(tmpl));
}

// Closes and removes a temp file after a failure.
void Discard(int fd, const std::string& path) {
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
}

// The encoded line of one group, without copying its records.
Error EncodeLine(std::string& out, const memGroup& g) {
  json::Writer w(&out);
  w.BeginObject();
  w.Key("at");
  w.Time(g.at);
  w.Key("gid");
  w.Uint(g.gid);
  w.Key("owner");
  w.String(g.owner);
  w.Key("r");
  json::EncodeTo(w, g.rec);
  w.EndObject();
  if (w.failed()) {
    w.Discard();
    return w.error();
  }
  return Error();
}

}  // namespace

Error RealWrite(int fd, const std::string& path, std::string_view data) {
  // Loops over short writes and retries on EINTR until every byte of data is written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error RealFsync(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  return Error();
}

Error RealRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::errors::New(
        fmt::format("rename {} {}: {}", from, to, base::errors::ErrnoText(errno)));
  return Error();
}

std::string segPath(const std::string& dir, uint64_t seg) {
  // Zero-padding to 18 digits makes name order match number order; segment 42 becomes
  // "000000000000000042.seg".
  return fmt::format("{}/{:018d}{}", dir, seg, kSegSuffix);
}

std::optional<uint64_t> parseSegName(std::string_view name) {
  if (!EndsWith(name, kSegSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - (sizeof(kSegSuffix) - 1));
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects a digit string whose value would pass the uint64 maximum, instead of letting it
    // wrap.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {
// Names of the directory's entries that are not directories; nullopt (and errno) on failure.
std::optional<std::vector<std::string>> ListFiles(const std::string& dir, int& errnum) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    errnum = errno;
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // When the file system reports no type, fstatat decides without following links, so a link to
    // a directory is listed as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}
}  // namespace

Result<std::vector<uint64_t>> listSegments(const std::string& dir) {
  int errnum = 0;
  auto files = ListFiles(dir, errnum);
  if (!files) {
    // A missing directory means no segments yet, not an error.
    if (errnum == ENOENT) return std::vector<uint64_t>{};
    return PathError("open", dir, errnum);
  }
  std::vector<uint64_t> segs;
  for (const std::string& name : *files)
    if (auto n = parseSegName(name)) segs.push_back(*n);
  std::sort(segs.begin(), segs.end());
  return segs;
}

Result<segTemp> writeSegmentTemp(const std::string& dir, const std::deque<memGroup>& groups,
                                 const FileOps& ops) {
  auto tmp = CreateTemp(dir);
  if (!tmp) return tmp.error();
  auto [fd, path] = std::move(*tmp);
  segTemp out{.path = path};
  out.entries.reserve(groups.size());
  std::string buf;
  buf.reserve(2 * kWriteBuffer);
  int64_t off = 0;
  int64_t line = 0;
  for (const memGroup& g : groups) {
    size_t start = buf.size();
    if (Error err = EncodeLine(buf, g)) {
      Discard(fd, path);
      return err;
    }
    buf.push_back('\n');
    // The size includes the newline: a 120-byte line takes 121 bytes, and the next line's offset
    // moves on by 121.
    int64_t size = static_cast<int64_t>(buf.size() - start);
    // seg stays 0 because the temp file has no segment number yet.
    out.entries.push_back(diskGroup{.gid = g.gid, .owner = g.owner, .seg = 0, .line = line++,
                                    .off = off, .size = size, .at = g.at, .n = g.n});
    off += size;
    if (buf.size() >= kWriteBuffer) {
      if (Error err = Write(ops, fd, path, buf)) {
        Discard(fd, path);
        return err;
      }
      buf.clear();
    }
  }
  // The remaining buffer is written and fsynced before close, so the returned offsets describe
  // bytes already on disk.
  Error err = Write(ops, fd, path, buf);
  if (!err) err = Fsync(ops, fd, path);
  if (err) {
    Discard(fd, path);
    return err;
  }
  if (::close(fd) != 0) {
    err = PathError("close", path, errno);
    ::unlink(path.c_str());
    return err;
  }
  return out;
}

scanResult scanSegment(const std::string& path, uint64_t seg) {
  scanResult out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = PathError("open", path, errno);
    return out;
  }
  std::string buf;
  // A line cut between two reads stays in buf until its newline arrives in a later chunk.
  size_t scanned = 0;  // bytes of buf already split into lines
  int64_t file_off = 0;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = PathError("read", path, errno);
      break;
    }
    if (n == 0) break;  // a last piece without a newline is a torn write: ignored
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n', scanned)) != std::string::npos) {
      std::string_view text(buf.data() + scanned, nl - scanned);
      segLine l;
      // Returns the entries found so far with no error, so later lines, even valid ones, are not
      // indexed.
      if (json::Unmarshal(text, l)) {  // an undecodable line ends the segment
        ::close(fd);
        return out;
      }
      // Offsets accumulate from the file's start because every earlier byte belonged to a counted
      // line.
      int64_t size = static_cast<int64_t>(nl - scanned + 1);
      out.entries.push_back(diskGroup{.gid = l.Gid, .owner = std::move(l.Owner), .seg = seg,
                                      .line = static_cast<int64_t>(out.entries.size()),
                                      .off = file_off, .size = size, .at = l.At,
                                      .n = rowsOf(l.R)});
      file_off += size;
      scanned = nl + 1;
    }
    // Only the unfinished tail is kept, and scanning restarts at its beginning.
    buf.erase(0, scanned);
    scanned = 0;
  }
  ::close(fd);
  return out;
}

Result<std::vector<Records>> readGroups(const std::string& dir,
                                        const std::vector<diskGroup>& entries) {
  std::vector<Records> out;
  out.reserve(entries.size());
  int fd = -1;
  uint64_t open_seg = 0;
  std::string path;
  std::string line;
  for (const diskGroup& e : entries) {
    // Keeps one descriptor open while consecutive entries share a segment, reopening only when the
    // segment changes.
    if (fd < 0 || e.seg != open_seg) {
      if (fd >= 0) ::close(fd);
      path = segPath(dir, e.seg);
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return PathError("open", path, errno);
      open_seg = e.seg;
    }
    line.resize(static_cast<size_t>(e.size));
    size_t got = 0;
    while (got < line.size()) {
      // pread reads exactly the indexed bytes at the recorded offset. If the file ends first, for
      // example a segment cut short after it was indexed, the result is "unexpected EOF".
      ssize_t n = ::pread(fd, line.data() + got, line.size() - got, e.off + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error err = n < 0 ? PathError("read", path, errno) : base::errors::New("unexpected EOF");
        ::close(fd);
        return err;
      }
      got += static_cast<size_t>(n);
    }
    std::string_view text = line;
    // Strips the newline that each indexed size includes before decoding.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    segLine l;
    if (Error err = json::Unmarshal(text, l)) {
      ::close(fd);
      return err;
    }
    out.push_back(std::move(l.R));
  }
  if (fd >= 0) ::close(fd);
  return out;
}

// The temp file lives in the target's own directory so the rename replaces the target within one
// file system. The fsync before the rename leaves either the old or the new contents under the
// name.
Error atomicWrite(const std::string& path, std::string_view data, const FileOps& ops) {
  auto tmp = CreateTemp(DirOf(path));
  if (!tmp) return tmp.error();
  auto [fd, tmp_path] = std::move(*tmp);
  Error err = Write(ops, fd, tmp_path, data);
  if (!err) err = Fsync(ops, fd, tmp_path);
  if (err) {
    Discard(fd, tmp_path);
    return err;
  }
  if (::close(fd) != 0) {
    err = PathError("close", tmp_path, errno);
    ::unlink(tmp_path.c_str());
    return err;
  }
  // On a failed rename the temp file is removed and the old file stays as it was.
  if (Error err = Rename(ops, tmp_path, path)) {
    ::unlink(tmp_path.c_str());
    return err;
  }
  return Error();
}

Error writeState(const std::string& dir, const walState& st, const FileOps& ops) {
  auto text = json::Marshal(st);
  if (!text) return text.error();
  return atomicWrite(dir + "/" + kStateFile, *text, ops);
}

Result<std::optional<walState>> readState(const std::string& dir) {
  std::string path = dir + "/" + kStateFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing state file yields an empty optional instead of an error.
    if (errno == ENOENT) return std::optional<walState>();
    return PathError("open", path, errno);
  }
  std::string text;
  if (Error err = fsutil::ReadAll(fd, path, text)) {
    ::close(fd);
    return err;
  }
  ::close(fd);
  walState st;
  if (Error err = json::Unmarshal(text, st)) return err;
  return std::optional<walState>(std::move(st));
}

// Listing errors are ignored. Every file with the "wal-" prefix and ".tmp" suffix is removed,
// including a temp left by a spill that stopped before its rename.
void removeStaleTemps(const std::string& dir) {
  int errnum = 0;
  auto files = ListFiles(dir, errnum);
  if (!files) return;
  for (const std::string& name : *files) {
    if (name.rfind(kTempPrefix, 0) == 0 && EndsWith(name, kTempSuffix))
      ::unlink((dir + "/" + name).c_str());
  }
}

Error makeDir(const std::string& dir, unsigned mode) { return fsutil::MakeDir(dir, mode); }

}  // namespace quorvin::agent::wal
