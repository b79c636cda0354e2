// The status file: an optional JSON document describing the agent process and each server's
// connection state for an outside observer. Workers change their entry through set (any thread);
// the writer task (run) rewrites the file after changes, coalescing bursts into one write, and at
// its end removes the file unless a server stopped for good. Lock order: writer, then outbox.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agentrt/config.h"
#include "agent/internal/wal/store.h"
#include "base/context/channel.h"
#include "base/json/json.h"
#include "base/thread_annotations.h"

namespace quorvin::agent::agentrt {

// Server states.
inline constexpr char kStateConnecting[] = "connecting";
inline constexpr char kStateEnrolling[] = "enrolling";
inline constexpr char kStateConnected[] = "connected";
inline constexpr char kStateWaitingRetry[] = "waiting_retry";
inline constexpr char kStateTerminal[] = "terminal";

struct statusError {
  std::string code;
  std::string detail;
  bool operator==(const statusError&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("code", &statusError::code),
                              Field("detail", &statusError::detail, base::json::kOmitEmpty));
  }
};

struct serverStatus {
  std::string name;
  std::string url;
  std::string state;
  std::string agent_id;
  int64_t since = 0;
  int64_t last_connected_at = 0;
  int64_t next_retry_at = 0;
  std::optional<statusError> last_error;
  int64_t pending = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = serverStatus;
    constexpr unsigned kOmit = base::json::kOmitEmpty;
    return base::json::Fields(Field("name", &T::name), Field("url", &T::url, kOmit), Field("state", &T::state),
                              Field("agent_id", &T::agent_id, kOmit), Field("since", &T::since),
                              Field("last_connected_at", &T::last_connected_at, kOmit),
                              Field("next_retry_at", &T::next_retry_at, kOmit),
                              Field("last_error", &T::last_error, kOmit), Field("pending", &T::pending));
  }
};

struct statusDoc {
  int64_t schema = 1;
  int64_t pid = 0;
  std::string agent_version;
  int64_t started_at = 0;
  int64_t updated_at = 0;
  std::vector<serverStatus> servers;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = statusDoc;
    return base::json::Fields(Field("schema", &T::schema), Field("pid", &T::pid),
                              Field("agent_version", &T::agent_version), Field("started_at", &T::started_at),
                              Field("updated_at", &T::updated_at), Field("servers", &T::servers));
  }
};

// One entry change; now is the Unix second at which it applies.
using statusChange = std::function<void(serverStatus&, int64_t now)>;

class statusWriter {
 public:
  // outbox may be null (no pending counts); clock empty: the wall clock.
  statusWriter(std::string path, wal::Store* outbox, const Config& cfg, base::time::Clock clock = {});

  void set(const std::string& name, const statusChange& change);
  void refresh();
  // The writer task: writes after changes until ctx ends, then finish.
  void run(const Context& ctx);
  Error write();
  void finish();
  bool hasTerminal();
  statusDoc doc();  // a copy, for tests

 private:
  int64_t nowUnix() const { return base::time::NowFrom(clock_).UnixSec(); }

  const std::string path_;
  wal::Store* const outbox_;
  const base::time::Clock clock_;
  base::Mutex mu_;
  statusDoc doc_ GUARDED_BY(mu_);
  std::map<std::string, size_t> index_;  // built once
  base::context::Channel<bool> dirty_{1};
};

// The writer for path, or none when path is empty.
std::shared_ptr<statusWriter> newStatusWriter(const std::string& path, wal::Store* outbox, const Config& cfg);

// The entry changes, in the order the worker applies them.
statusChange statusResuming(const std::string& agent_id);
statusChange statusEnrollBegin();
statusChange statusEnrollRetry(Duration delay, const Error& err);
statusChange statusEnrolled(const std::string& agent_id);
statusChange statusConnected(const std::string& agent_id);
statusChange statusWaitingRetry(Duration delay, const Error& err);
statusChange statusTerminal(const Error& err);

// The last_error codes of a worker's final error and of a failed enrolment.
std::string terminalStatusCode(const Error& err);
std::string enrollStatusCode(const Error& err);

}  // namespace quorvin::agent::agentrt
