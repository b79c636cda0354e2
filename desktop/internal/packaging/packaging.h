// Whether the process runs as a packaged (store-installed) app. On Linux the desktop is always a
// plain installation: no package identity, so the URL scheme and start at login are written by
// the program itself. Safe from any thread.
#pragma once

namespace quorvin::desktop::packaging {

constexpr bool Packaged() { return false; }

}  // namespace quorvin::desktop::packaging
