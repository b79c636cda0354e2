// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/quorvin.desktop, that runs
// this executable with --autostart; and whether the current launch is such a start.
// Plain functions over the file system; the tray handlers call them from tasks of their own.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"

namespace quorvin::desktop::autostart {

constexpr const char* kFlag = "--autostart";
constexpr const char* kEntryName = "quorvin.desktop";

// On when the entry exists and is not hidden (Hidden=true is how desktops switch an entry
// off), whatever executable it names. A missing entry or directory is off, not an error.
base::Result<bool> Enabled();

// On writes the entry for this executable; off deletes it (a missing one is success).
base::Error Set(bool on);

// Whether this launch is a start at login: some argument is exactly --autostart.
bool Silent(const std::vector<std::string>& args);

// The entry's text for an executable path.
std::string EntryText(const std::string& exe);

}  // namespace quorvin::desktop::autostart
