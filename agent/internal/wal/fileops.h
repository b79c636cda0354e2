// The three file steps of the outbox that can fail after a file was created (writing bytes,
// flushing them to disk, renaming), as replaceable functions. The store uses the real system
// calls unless a test or a crash driver hands it its own; each one may fail or stop the process.
// Copied freely; the functions must be safe to call from any thread that holds the store's lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::agent::wal {

struct FileOps {
  // Writes all of data to fd; path names the file for error texts.
  std::function<base::Error(int fd, const std::string& path, std::string_view data)> write;
  std::function<base::Error(int fd, const std::string& path)> fsync;
  std::function<base::Error(const std::string& from, const std::string& to)> rename;
};

// The real steps, with the file system's error texts ("write <path>: no space left on device").
base::Error RealWrite(int fd, const std::string& path, std::string_view data);
base::Error RealFsync(int fd, const std::string& path);
base::Error RealRename(const std::string& from, const std::string& to);

}  // namespace quorvin::agent::wal
