// Opens a URL with the user's handler for its scheme through xdg-open, started without a shell.
// xdg-open may stay until the browser it started exits, so Open waits for it at most 5 s and
// leaves it to run on its own after that (it is never left as a zombie of ours). Safe from any
// task; blocks the calling task for at most the wait.
#pragma once

#include <string_view>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::desktop::browser {

constexpr base::time::Duration kWait = base::time::Second * 5;

// Errors: "browser: bad url" for a URL holding a NUL byte (nothing is started);
// "browser launch failed: xdg-open exited with %d" when xdg-open ends with another status than 0
// within the wait; "browser launch failed: <cause>" when it cannot be started. An xdg-open still
// running after the wait counts as success.
base::Error Open(std::string_view url, base::time::Duration wait = kWait);

}  // namespace quorvin::desktop::browser
