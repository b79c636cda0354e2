// The embedded server's configuration, filled by the desktop, and the desktop's hooks. Plain
// values; Start works on its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "server-core/api/local_agent.h"
#include "server-core/metrics/records.h"
#include "server-core/notification/toast/toast.h"
#include "server-core/updatecheck/service.h"
#include "server/webui/fs.h"

namespace quorvin::server {

using base::Error;
using base::Result;

struct DesktopConfig {
  // Lifetime of one-time login tokens; zero means 120 s.
  base::time::Duration LoginTokenTTL;
  // Called 500 ms after the console stored a new listen address.
  std::function<void(const std::string& addr)> OnListenAddrChanged;
  // A nudge on every incident opening and resolution; calls of a burst may coalesce.
  std::function<void()> OnIncidentsChanged;
  bool NativeDeepLinks = false;
  std::string AppVersion;
  bool StoreInstall = false;
  // The application store's update check; used only when StoreInstall is set.
  std::function<Result<servercore::updatecheck::CheckResult>(const base::Context&)> CheckStoreUpdate;
  std::function<void(const servercore::updatecheck::Status&)> OnUpdate;
  // The desktop's list of further servers for its agent; must outlive the server.
  servercore::api::LocalAgentAPI* LocalAgent = nullptr;
  // The process's desktop notices; must outlive the server. Absent: the server makes its own.
  servercore::notification::toast::Toaster* Toaster = nullptr;
};

struct Config {
  std::string Addr;           // "127.0.0.1:12450"
  bool AddrFromFlag = false;  // reported as listen source "flag" instead of "default"
  std::string TLSCert, TLSKey;  // both or neither
  std::string DBPath;
  std::string WebUIDir;  // read only when WebUIFS is absent
  std::shared_ptr<const webui::FS> WebUIFS;
  std::string AdminUser;  // empty: "admin"
  std::string AdminPass;  // applied only when no user exists yet
  bool Dev = false;
  bool SecureCookie = false;
  int64_t MaxAgents = 0;
  // All four zero: the defaults (2 days raw, 30 days minutes, 730 days hours, days for ever).
  servercore::metrics::RetentionConfig Retention;
  std::optional<DesktopConfig> Desktop;
};

// The copy Start works on: a zero LoginTokenTTL becomes 120 s, and an all-zero retention the
// defaults.
void completeConfig(Config& cfg);

// The first rule the configuration breaks, as "server: ..."; success when none.
base::Error validate(const Config& cfg);

}  // namespace quorvin::server
