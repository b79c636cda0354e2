// The session runner: keeps the agent's link to one server alive. Run dials (a WebSocket, or the
// Dialer the caller supplies), greets, ships the server's outbox one packet at a time, applies
// server pushes and reconnects with jittered backoff until the caller's scope ends or the server
// ends the agent's right to connect. Classify turns any error of the link into a reason word.
// Run is called from one task per server and calls back (OnSession, OnRetry) from that task;
// Classify is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/internal/admission/admission.h"
#include "agent/internal/proxy/proxy.h"
#include "agent/internal/wal/store.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/frame/frame.h"
#include "protocol/permission/permission.h"
#include "protocol/telemetry/snapshot.h"
#include "protocol/wire/conn.h"

namespace quorvin::agent::session {

using base::Context;
using base::Error;
using base::Result;
using base::time::Duration;
namespace config = protocol::config;
namespace frame = protocol::frame;
namespace permission = protocol::permission;
namespace telemetry = protocol::telemetry;
namespace wire = protocol::wire;

// The agent's telemetry schema version, sent in every Hello and Packet.
inline constexpr int64_t kSchemaVersion = 5;

// Error values, compared by identity through wrapping.
const Error& ErrAgentSuperseded();     // "agent instance superseded" (close 4000)
const Error& ErrSchemaRejected();      // "server rejected schema version" (close 4001)
const Error& ErrAgentRevoked();        // "agent revoked on server" (close 4004)
const Error& ErrCredentialRejected();  // "server rejected agent credential" (HTTP 401/403)
const Error& ErrNoAck();               // "no acknowledgement from server"

// The receivers a pushed desired state reaches; each is called from the session's task while
// its owner's own tasks run, so each guards its own state.
using Configurable = std::function<void(const std::vector<config::ProbeTarget>&)>;  // SetTargets
using IntervalSetter = std::function<void(Duration base, Duration regular)>;        // SetIntervals
using DiagApplier = std::function<void(const config::DiagPolicy&)>;                  // ApplyDiagPolicy
using GameApplier = std::function<void(const config::GameConfig&)>;                  // ApplyGameConfig

using SnapshotCollector = std::function<telemetry::HostSnapshot(
    const Context&, const std::string& request_id, const permission::Set& allowed)>;
using IncidentCollector = std::function<telemetry::IncidentSnapshot(
    const Context&, const config::IncidentSnapshotRequest&)>;

struct Options {
  std::string ServerName;  // log prefix and outbox cursor
  std::string ServerURL;   // http or https base URL
  std::string Token;       // the agent token
  bool Insecure = false;   // do not verify the server's TLS certificate
  std::string Format;      // the subprotocol offered; selects the frame encoding
  wire::Dialer Dialer;     // empty: a WebSocket dialer for ServerURL
  std::string AgentID;
  std::string SiteID;
  frame::Hello Hello;  // ReportedConfigVersion is filled in by the runner
  std::function<void(bool up)> OnSession;
  std::function<void(const Error&, Duration)> OnRetry;

  // Tuning; zero selects 10 s, 30 s, 1 s and 30 s. The agent leaves them zero.
  Duration dialTimeout, ackTimeout, backoffBase, backoffCap;
  // Replaceable for tests: the wall clock, the backoff wait (ends early with the scope's error)
  // and the jitter source, uniform in [0, 1). Empty selects the real ones.
  base::time::Clock now;
  std::function<Error(const Context&, Duration)> sleep;
  std::function<double()> rand;
  std::string rootCAs;  // tests: trusted roots (PEM) instead of the system's
};

struct Deps {
  wal::Store* Outbox = nullptr;  // required
  std::vector<Configurable> Configurables;
  IntervalSetter Scheduler;  // may be empty in tests
  Duration DrainInterval;    // positive
  admission::Tracker* Tracker = nullptr;
  proxy::Manager* Proxies = nullptr;
  GameApplier Game;
  DiagApplier Diag;
  permission::Set Effective, Granted, Supported;
  Duration SnapshotMinInterval;  // zero: 3 s
  Duration SnapshotTimeout;      // zero: 10 s
  SnapshotCollector CollectSnapshot;  // empty: the host-snapshot collector of this machine
  IncidentCollector CollectIncidentSnapshot;  // empty: incident-scene requests are ignored
};

// Runs sessions until ctx ends (returns success) or the server closes with 4000, 4001 or 4004
// (returns the matching terminal error); a bad ServerURL fails at once.
Error Run(const Context& ctx, Options opts, Deps deps);

// The reason word of err: "" for success, then "superseded", "schema_mismatch", "revoked",
// "auth", "ack_timeout", "tls_cert_expired", "tls", "tls_cert_untrusted", "tls_hostname", "dns",
// "refused", "timeout", else "network".
std::string Classify(const Error& err);

}  // namespace quorvin::agent::session
