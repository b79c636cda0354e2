// The desktop's data directories (root, server, agent, logs under the XDG data home), the
// process log file in them, and owner-only whole-file reads and writes for the desktop's own
// state files. Prepare and OpenLog run once at start-up; the file helpers are safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::desktop::appdata {

// Absolute paths. Root also holds agent-servers.json and update.json.
struct Dirs {
  std::string Root;    // <data home>/quorvin
  std::string Server;  // Root/server: the embedded server's database
  std::string Agent;   // Root/agent: the embedded agent's key, credentials and outbox
  std::string Logs;    // Root/logs: desktop.log and its older files
};

constexpr const char* kLogFile = "desktop.log";

// Resolves the data root ($XDG_DATA_HOME, else ~/.local/share) and creates Root, Server, Agent
// and Logs in that order, each owner-only (0700, narrowed when it existed wider). Errors:
// "resolve app data dir: <cause>", "create <path>: <cause>".
base::Result<Dirs> Prepare();

// Sends the process log to Logs/desktop.log (appended; rotated at 10 MiB, three older files
// kept). The returned closer ends that; lines logged afterwards go to standard error.
using Closer = std::function<void()>;
base::Result<Closer> OpenLog(const Dirs& dirs);

// Writes data as dir/name through a temporary file "name.<random>" in dir, created owner-only
// (mode, 0600 by default), and renamed over the target; the temporary file never outlives a
// failure, so a failed write leaves the old file as it was.
base::Error WriteFile(const std::string& dir, const std::string& name, std::string_view data,
                      unsigned mode = 0600);

// The whole file, or nullopt when it does not exist; other failures are errors.
base::Result<std::optional<std::string>> ReadFile(const std::string& path);

// Creates dir with its missing parents (each new one with mode). With narrow, mode is also set
// on dir itself when it existed with other rights (the desktop's own directories); without,
// an existing directory is left as the user has it (shared places like ~/.config/autostart).
base::Error MakeDir(const std::string& dir, unsigned mode, bool narrow = true);

}  // namespace quorvin::desktop::appdata
