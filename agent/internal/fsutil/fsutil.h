// File-system helpers the agent's on-disk state shares (outbox, key and credentials): errors that
// name the operation and the path, and owner-only directory creation.
// Plain functions over the kernel's calls; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::agent::fsutil {

// "<op> <path>: <errno text>".
base::Error PathError(std::string_view op, const std::string& path, int errnum);

// Reads an open descriptor to its end (retrying interrupted reads); the caller keeps and closes fd.
// path only names the file in the error.
base::Error ReadAll(int fd, const std::string& path, std::string& out);

// Creates dir and any missing parents with mode, then sets mode on dir itself, so a directory
// that already existed with wider rights is narrowed too.
base::Error MakeDir(const std::string& dir, unsigned mode);

}  // namespace quorvin::agent::fsutil
