// The agent runtime's configuration from its host application (Config, one ServerConfig per
// server, process-wide Limits), the events it reports back (Event through OnEvent), what all
// workers of one run share (runEnv), and the package's error values, compared by identity.
// normalize validates and completes a Config before anything starts; afterwards the records are
// read-only and may be read from any thread. OnEvent is called from the workers' threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/probepolicy/probepolicy.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "protocol/enroll/enroll.h"
#include "protocol/permission/policy.h"
#include "protocol/wire/conn.h"

namespace quorvin::agent::agentrt {

using base::Error;
using base::Context;
using base::Result;
using base::time::Duration;

// The platform name the agent reports: enrolment, greeting, incident scene, start-up log.
inline constexpr char kPlatform[] = "linux";
// The agent's own version text: enrolment, greeting, incident scene, status file.
inline constexpr char kAgentVersion[] = "v0.4.0";

struct ServerConfig {
  std::string Name;  // non-empty, unique; names the log prefix, outbox cursor and credential
  std::string URL;   // http or https base URL; may be empty when Dialer and Enroller are both set
  bool Insecure = false;  // do not verify the server's TLS certificate
  // Asked for an enrolment token before every enrolment attempt.
  std::function<Result<std::string>(const base::Context&)> TokenSource;
  // Enrols without HTTP (the built-in server); empty selects HTTP enrolment.
  std::function<Result<protocol::enroll::EnrollResponse>(const base::Context&,
                                                         const protocol::enroll::EnrollRequest&)>
      Enroller;
  protocol::wire::Dialer Dialer;  // opens the session without a WebSocket; may be empty
  std::optional<protocol::permission::Policy> Policy;  // absent: Config.Policy applies
  std::optional<probepolicy::Policy> ProbeNarrow;      // an extra probe-access layer
};

// Process-wide limits; a field of zero or below takes its default.
struct Limits {
  Duration MinProbeInterval;
  int64_t MaxProbeConcurrency = 0;
  Duration SnapshotMinInterval;
  Duration SnapshotTimeout;
  int64_t MaxTraceConcurrency = 0;
  bool operator==(const Limits&) const = default;
};

Limits DefaultLimits();
void fillLimits(Limits& l);

enum class EventKind : int {
  Enrolled = 0,      // an enrolment succeeded and its credential was stored
  Connected = 1,     // a session is up
  Disconnected = 2,  // that session ended
  EnrollFailed = 3,  // an enrolment attempt failed and a retry is scheduled
  Stopped = 4,       // the server's worker ended with an error
};

struct Event {
  EventKind Kind = EventKind::Enrolled;
  std::string Server;
  std::string AgentID;  // may be empty
  Error Err;
};

struct Config {
  std::vector<ServerConfig> Servers;  // at least one; the first owns game sensing
  std::string DataDir;                // key, credentials and the outbox directory "wal"
  Duration UploadInterval;            // zero selects 30 s; negative is refused
  std::string WireFormat;             // "" or "protobuf", or "json"
  bool Persist = false;               // handed to the outbox, which is always durable
  Duration PersistWindow;             // likewise
  protocol::permission::Policy Policy;  // the grant of every server without its own
  probepolicy::Policy ProbeAccess;      // every server's probe access policy
  agentrt::Limits Limits;
  std::function<void(const Event&)> OnEvent;  // may be empty
  std::string StatusFile;  // empty: no status file

  // Hands the event to OnEvent; nothing when there is none.
  void emit(const Event& e) const;
};

// Validates cfg and fills its defaults in place; the first failure wins and nothing is changed
// on disk either way.
Error normalize(Config& cfg);

// The WebSocket subprotocol of a wire format.
Result<std::string> subprotocolFor(const std::string& wire_format);

// The grant that applies to server: its own, else the configuration's default.
const protocol::permission::Policy& policyOf(const Config& cfg, const ServerConfig& server);

// The period of the game-record drain: the upload interval, at most 60 s.
Duration gameDrainInterval(const Config& cfg);

class statusWriter;  // the status file writer

// What every worker of one run shares; written during start-up only.
struct runEnv {
  Config cfg;                            // completed by normalize
  std::string key;                       // the agent's 64-byte Ed25519 private key
  std::string hostname;                  // empty when it cannot be read
  std::string platformID = kPlatform;
  std::string subprotocol;
  std::shared_ptr<statusWriter> status;  // none without a status file
  // Tests: replaces sleepCtx in the workers' enrolment waits.
  std::function<bool(const Context&, Duration)> sleep;
};

// Error values callers test by identity.
const Error& ErrEnrollmentFailed();    // "agent enrollment failed": root of enrolment failures
const Error& ErrNoEnrollmentToken();   // "no enrollment token available: ..." wrapping the root
const Error& ErrLocalStateNotSaved();  // "local state could not be saved: ..." wrapping the root
// The session runner's and the enrolment client's, offered here for the host application.
const Error& ErrAgentRevoked();        // "agent revoked on server" (close 4004)
const Error& ErrAgentSuperseded();     // "agent instance superseded" (close 4000)
const Error& ErrEnrollmentRejected();  // "server rejected the enrollment" (HTTP 4xx)

// Run's error joins one member per server whose worker stopped with an error, in configuration
// order: the text `server "<name>": <cause>`, wrapping the cause and carrying this payload, so
// a caller can tell which server stopped with what.
struct ServerError {
  std::string Server;
};
Error JoinServerErrors(const std::vector<std::pair<std::string, Error>>& stopped);
// Whether the named server's member of Run's error is, or wraps, target.
bool ServerStoppedWith(const Error& runErr, std::string_view server, const Error& target);

}  // namespace quorvin::agent::agentrt
