// Claims the quorvin: link scheme for this user: a desktop entry that opens such links with this
// executable, $XDG_DATA_HOME/applications/quorvin-handler.desktop, named as the default handler
// of x-scheme-handler/quorvin in $XDG_CONFIG_HOME/mimeapps.list. Runs in the calling task.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::desktop::urlscheme {

constexpr const char* kEntryName = "quorvin-handler.desktop";
constexpr const char* kMimeType = "x-scheme-handler/quorvin";

// Writes the entry and the default-handler line (every other line of mimeapps.list is kept).
// Nothing is written for a packaged app. Rewrites the same files at every start.
base::Error Register();

// Whether this build can claim the scheme: always.
constexpr bool Supported() { return true; }

// The handler entry for an executable path.
std::string EntryText(const std::string& exe);

// mimeapps.list with kMimeType's default set to kEntryName: the line replaced in place in the
// [Default Applications] group, added at the group's end, or the group added at the end.
std::string WithDefault(std::string_view mimeapps);

}  // namespace quorvin::desktop::urlscheme
