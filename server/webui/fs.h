// The console's read-only file system: paths relative to the console root with "/" between
// elements, opened whole. DirFS serves a directory and refuses symbolic links and special files
// at every element, so nothing outside the directory is ever reached through it.
// Implementations are thread-safe; a File is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::server::webui {

using base::Error;
using base::Result;

// The sentinels an Open failure wraps ("open <name>: <sentinel text>"); test with errors::Is.
const Error& ErrInvalid();     // "invalid argument": not a valid relative path
const Error& ErrNotExist();    // "file does not exist"
const Error& ErrPermission();  // "permission denied": a link, a special file, or unreadable

struct FileInfo {
  std::string Name;  // the last path element ("." for the root)
  bool IsDir = false;
  int64_t Size = 0;
  base::time::Time ModTime;
};

class File {
 public:
  virtual ~File() = default;
  virtual Result<FileInfo> Stat() = 0;
  // The whole content of a regular file.
  virtual Result<std::string> ReadAll() = 0;
};

class FS {
 public:
  virtual ~FS() = default;
  // name: "index.html", "assets/app.js", or "." for the root.
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// A relative slash-separated path: no empty, "." or ".." element, no leading or trailing slash;
// "." alone names the root.
bool ValidPath(std::string_view name);

// The directory root as a console file system. Every element is examined without following
// links; a symbolic link, or anything but a directory or a regular file, is refused as
// ErrPermission. The root itself may be reached through links.
std::shared_ptr<const FS> DirFS(std::string root);

}  // namespace quorvin::server::webui
