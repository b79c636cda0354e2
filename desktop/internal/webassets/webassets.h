// Where the browser console's built files lie, and the read-only file tree over them that the
// embedded server serves: $QUORVIN_WEBUI_LOCAL when it holds a regular index.html, else "webui"
// beside the executable. The tree never follows a symbolic link and never opens anything but a
// directory or a regular file. Stateless; the trees are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "server/webui/fs.h"

namespace quorvin::desktop::webassets {

constexpr const char* kEnvLocal = "QUORVIN_WEBUI_LOCAL";

// The console directory: the cleaned $QUORVIN_WEBUI_LOCAL when it is a valid console directory,
// else the executable's directory joined with "webui" (whatever it holds), else empty.
std::string Dir();

// The tree over Dir(), chosen afresh on every call and logged; a tree with nothing in it when
// there is no directory. Never fails: the server then shows its missing-console page.
std::shared_ptr<const server::webui::FS> FS();

// A non-empty path whose index.html, not followed if it is a link, is a regular file.
bool validDist(const std::string& dir);

// The tree over root. Open takes "." or slash-separated elements (none empty, "." or "..", no
// backslash or colon, valid UTF-8; else invalid argument), walks them from root's descriptor
// without following links, and refuses a link or anything but a directory or a regular file
// with permission denied. Errors are "open <name>: <cause>" wrapping webui's sentinels.
std::shared_ptr<const server::webui::FS> noSymlinkDirFS(std::string root);

// A tree in which every name is missing (file does not exist).
std::shared_ptr<const server::webui::FS> unavailableFS();

// Go's path cleaning: repeated slashes, "." and ".." elements resolved lexically.
std::string Clean(std::string_view path);

}  // namespace quorvin::desktop::webassets
