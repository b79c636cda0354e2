// What the API needs of the desktop's list of further servers for its own agent: the records the
// console sends and reads, the two errors the list reports, and the LocalAgentAPI role that the
// desktop's external-server manager implements. Implementations must be thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/time/time.h"

namespace quorvin::servercore::api {

using base::Context;
using base::Error;
using base::Result;

// "local agent server not found" and "local agent server already exists"; matched by identity,
// also when wrapped.
const Error& ErrLocalAgentServerNotFound();
const Error& ErrLocalAgentServerExists();
// Marks an implementation's refusal of what the user asked for (say, a plain-http URL of a
// server on another machine), matched through the error chain: the API answers 400 with the
// error's own text.
const Error& ErrLocalAgentServerRefused();

struct LocalAgentServerSpec {
  std::string Name;
  std::string URL;
  std::string EnrollToken;
  bool TLSInsecure = false;
  std::optional<std::vector<std::string>> Permissions;  // absent: the default grant

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = LocalAgentServerSpec;
    return base::json::Fields(Field("name", &T::Name), Field("url", &T::URL),
                              Field("enroll_token", &T::EnrollToken), Field("tls_insecure", &T::TLSInsecure),
                              Field("permissions", &T::Permissions));
  }
};

struct LocalAgentServerStatus {
  std::string State;
  std::string AgentID;
  std::string LastError;
  std::optional<base::time::Time> Since;  // left out when unknown

  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    using T = LocalAgentServerStatus;
    return base::json::Fields(Field("state", &T::State), Field("agent_id", &T::AgentID, kOmitEmpty),
                              Field("last_error", &T::LastError, kOmitEmpty),
                              Field("since", &T::Since, kOmitEmpty));
  }
};

struct LocalAgentServer {
  std::string Name;
  std::string URL;
  bool TLSInsecure = false;
  std::vector<std::string> Permissions;  // [] when none
  bool Enrolled = false;
  LocalAgentServerStatus Status;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = LocalAgentServer;
    return base::json::Fields(Field("name", &T::Name), Field("url", &T::URL),
                              Field("tls_insecure", &T::TLSInsecure), Field("permissions", &T::Permissions),
                              Field("enrolled", &T::Enrolled), Field("status", &T::Status));
  }
};

// The checks the API runs on what the console sends, before the list is asked. Pure functions.
// "https://myserver:8443" from " HTTPS://MyServer:8443/ ": scheme, host and port, nothing else.
Result<std::string> normalizeServerURL(std::string_view raw);
// The URL's host name as a server name: lower case, other characters as "-", at most 64 bytes.
std::string deriveServerName(std::string_view normalized_url);
Error validateServerName(std::string_view name);
// URL, name (derived when empty), a required enrolment token and the permission list.
Error normalizeServerSpec(LocalAgentServerSpec& spec);

class LocalAgentAPI {
 public:
  virtual ~LocalAgentAPI() = default;
  virtual Result<LocalAgentServer> Add(const Context& ctx, const LocalAgentServerSpec& spec) = 0;
  virtual Result<std::vector<LocalAgentServer>> List(const Context& ctx) = 0;
  virtual Error Remove(const Context& ctx, const std::string& name) = 0;
  // Absent permissions: the default grant.
  virtual Error SetPermissions(const Context& ctx, const std::string& name,
                               const std::optional<std::vector<std::string>>& permissions) = 0;
};

}  // namespace quorvin::servercore::api
