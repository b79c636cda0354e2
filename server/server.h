// The embedded monitoring server as one running service: Start opens the store, builds and wires
// every server service, starts the periodic jobs, listens and serves the API, the event stream,
// the console files and the desktop's one-time login; Shutdown takes it all down once, closing the
// store only after everything that uses it has ended. The operations of Server are what the
// desktop calls; all are thread-safe. Destroying a Server that was not shut down shuts it down.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context/channel.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "protocol/enroll/enroll.h"
#include "protocol/wire/conn.h"
#include "server-core/api/api.h"
#include "server-core/updatecheck/service.h"
#include "server/config.h"
#include "server/login.h"

namespace quorvin::server {

using base::Context;

// "server: listen failed": neither the stored nor the configured address could be bound.
// Start's error wraps it; test with errors::Is.
const Error& ErrListenFailed();

// The server's own build version and the console files' version, shown in the start line.
inline constexpr char kBuildVersion[] = "dev";
inline constexpr char kConsoleVersion[] = "v0.3.2";

// One serving failure, as the error queue carries it.
struct ServeFailure {
  Error Err;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listener's origin: "http://127.0.0.1:12450".
  std::string BaseURL() const;
  // One update check at once; "updatecheck: disabled" when checks are switched off.
  Result<servercore::updatecheck::Status> CheckUpdatesNow(const Context& ctx);
  // console_base_url, else BaseURL().
  std::string ConsoleBaseURL(const Context& ctx);
  // An in-process connection to the agent hub for the built-in agent.
  Result<std::shared_ptr<protocol::wire::Conn>> DialAgent(const Context& ctx, const std::string& token);
  // Enrols an agent directly in the registry, with an audit entry.
  Result<protocol::enroll::EnrollResponse> EnrollAgent(const Context& ctx, const protocol::enroll::EnrollRequest& req);
  // At most one serving failure, then closed once the server stopped serving.
  std::shared_ptr<base::context::Channel<ServeFailure>> Err() const { return errCh_; }
  // The stored listen address that could not be used; empty otherwise.
  std::string ListenFallbackFrom() const;
  // A site_default enrolment token valid for 24 hours.
  Result<std::string> MintEnrollmentToken(const Context& ctx, std::string_view note);
  // A one-time URL that logs the browser in and lands on target.
  Result<std::string> MintLoginURL(const LoginTarget& target);
  // Open incidents of site_default.
  Result<int64_t> OpenIncidentCount(const Context& ctx);
  Error SetUpdateNoticesDisabled(const Context& ctx, bool disabled);
  bool UpdateNoticesDisabled(const Context& ctx);
  // Where the server listens, as the console's server information shows it.
  servercore::api::ListenStatus ListenStatus() const;
  // Takes the server down once; concurrent callers wait for the first, later ones return at once.
  // Only the first call reports an error.
  Error Shutdown(const Context& ctx);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<base::context::Channel<ServeFailure>> errCh_;
  friend Result<std::unique_ptr<Server>> Start(const Context& ctx, const Config& cfg);
  friend struct ServerTestPeer;
};

// Starts the server. ctx bounds the start's own store work only.
Result<std::unique_ptr<Server>> Start(const Context& ctx, const Config& cfg);

}  // namespace quorvin::server
