// Modal message boxes: zenity on the user's display, started without a shell. Without a display
// or without zenity the message goes to the log instead. Each call blocks its task until the
// user answers, so the application calls them from handler tasks, never from the tray thread.
#pragma once

#include <string_view>

namespace quorvin::desktop::dialog {

// An error box; returns when the user dismisses it.
void Error(std::string_view title, std::string_view body);
// An information box; returns when the user dismisses it.
void Info(std::string_view title, std::string_view body);
// A yes/no question: true exactly when the user answers yes. A box that cannot be shown
// answers false.
bool Confirm(std::string_view title, std::string_view body);

}  // namespace quorvin::desktop::dialog
