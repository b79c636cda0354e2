// What New shares with the file that binds the embedded server: the objects behind the bound
// actions, kept alive by the App.
#pragma once

#include <memory>

#include "desktop/internal/app/app.h"
#include "server-core/notification/toast/toast.h"

namespace quorvin::desktop::app {

struct Platform {
  std::unique_ptr<servercore::notification::toast::Toaster> toaster;
  // Set by bindServer: whatever the server's binding must keep.
  std::shared_ptr<void> server;
};

// Binds startServer, isListenFailure, openExtServers and the update-notice actions.
void bindServer(App& a, Platform& p);

// Writes an owner-only page that forwards the browser to url and gives its file URL, so that
// the one-time login link never shows on a process's argument list.
Result<std::string> redirectPage(const std::string& url);

}  // namespace quorvin::desktop::app
