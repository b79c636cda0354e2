/*
 * Splits a pull-style read callback into lines. Next scans for a line feed from start_ and calls
 * fill only when no full line is buffered. The first error is kept in err_ and stops every later
 * call. The limit counts the line feed, so with 65536 a 65535-byte line plus its line feed passes.
 */
#include "agent/internal/gamesense/linereader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>

namespace quorvin::agent::gamesense {

const Error& ErrLineTooLong() {
  // Built once and returned by reference, so every caller gets the same Error.
  static const Error e = base::errors::New(fmt::format("sensor line longer than {} bytes", kMaxLine));
  return e;
}

LineReader::LineReader(ReadFunc read, size_t max_line, size_t initial)
    : read_(std::move(read)), max_(max_line) {
  buf_.reserve(initial);
}

bool LineReader::fill() {
  // Drop what was consumed before reading more, so the buffer never outgrows one line.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  char chunk[8192];
  Result<size_t> n = read_(chunk, sizeof chunk);
  if (!n) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, *n);
  return true;
}

bool LineReader::Next(std::string& line) {
  if (err_) return false;
  for (;;) {
    size_t nl = buf_.find('\n', start_);
    if (nl != std::string::npos) {
      if (nl - start_ + 1 > max_) {
        err_ = ErrLineTooLong();
        return false;
      }
      line.assign(buf_, start_, nl - start_);
      start_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // No line feed yet: a pending line that already fills the limit can never fit.
    if (buf_.size() - start_ >= max_) {
      err_ = ErrLineTooLong();
      return false;
    }
    // At end of stream a leftover unterminated line is delivered once, and start_ moves to the end
    // so the next call returns false; a read error discards the leftover instead.
    if (eof_ || !fill()) {
      if (err_ || buf_.size() == start_) return false;
      line.assign(buf_, start_, std::string::npos);
      start_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }
}

LineReader::ReadFunc FdReader(int fd) {
  return [fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      return base::errors::New(fmt::format("read: {}", std::strerror(errno)));
    }
  };
}

}  // namespace quorvin::agent::gamesense
