// Reads the sensor's output line by line: lines end at a line feed, a carriage return before it
// is stripped, and a last line without a line feed is still delivered. A line longer than the
// limit (line feed included) is an error, after which the reader delivers nothing more. For one
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/errors/error.h"

namespace quorvin::agent::gamesense {

using base::Error;
using base::Result;

// The longest sensor line, line feed included.
inline constexpr size_t kMaxLine = 64 * 1024;

// "sensor line longer than 65536 bytes"; test with Is.
const Error& ErrLineTooLong();

class LineReader {
 public:
  // read fills up to n bytes of buf and returns how many; 0 is the end of the stream.
  using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

  LineReader(ReadFunc read, size_t max_line = kMaxLine, size_t initial = 8 * 1024);

  // The next line without its ending. False at the end of the stream or after an error; Err
  // tells which.
  bool Next(std::string& line);
  Error Err() const { return err_; }

 private:
  bool fill();

  ReadFunc read_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte of buf_
  bool eof_ = false;
  Error err_;
};

// A ReadFunc over a file descriptor; EINTR is retried.
LineReader::ReadFunc FdReader(int fd);

}  // namespace quorvin::agent::gamesense
