/*
 * Validates and completes a Config before a run, and derives from it the wire subprotocol, each
 * server's applicable grant and the game drain period. normalize checks the servers in order and
 * returns on the first failure; it fills UploadInterval and Limits only after every check has
 * passed, so a refused Config is left as it was. Each error value is a function-local static, so
 * every call returns the same object and callers can compare by identity. The enrolment errors
 * wrap ErrEnrollmentFailed as their cause. JoinServerErrors builds Run's error from the stopped
 * workers, and ServerStoppedWith walks that error tree to find one server's member.
 */
#include "agent/agentrt/config.h"

#include <any>
#include <set>

#include <fmt/format.h>

#include "agent/internal/enroll/enroll.h"
#include "agent/internal/session/session.h"
#include "base/text/text.h"
#include "protocol/wire/negotiate.h"

namespace quorvin::agent::agentrt {

using base::errors::New;
using base::time::Second;

namespace {
constexpr Duration kDefaultUploadInterval = Second * 30;
// Caps the game drain period when uploads are slower: with UploadInterval 90 s the drain still
// runs every 60 s.
constexpr Duration kMaxGameDrainInterval = Second * 60;
}  // namespace

Limits DefaultLimits() {
  return Limits{.MinProbeInterval = Second,
                .MaxProbeConcurrency = 16,
                .SnapshotMinInterval = Second * 3,
                .SnapshotTimeout = Second * 10,
                .MaxTraceConcurrency = 4};
}

// Replaces only fields at or below zero, so a caller's positive values survive: MinProbeInterval
// -1 s becomes 1 s while MaxProbeConcurrency 4 stays 4.
void fillLimits(Limits& l) {
  const Limits d = DefaultLimits();
  if (l.MinProbeInterval <= Duration()) l.MinProbeInterval = d.MinProbeInterval;
  if (l.MaxProbeConcurrency <= 0) l.MaxProbeConcurrency = d.MaxProbeConcurrency;
  if (l.SnapshotMinInterval <= Duration()) l.SnapshotMinInterval = d.SnapshotMinInterval;
  if (l.SnapshotTimeout <= Duration()) l.SnapshotTimeout = d.SnapshotTimeout;
  if (l.MaxTraceConcurrency <= 0) l.MaxTraceConcurrency = d.MaxTraceConcurrency;
}

void Config::emit(const Event& e) const {
  if (OnEvent) OnEvent(e);
}

Error normalize(Config& cfg) {
  if (cfg.Servers.empty()) return New("agentrt: Config.Servers must name at least one server");
  // An absent granted set is refused, but a present empty one passes: it grants nothing rather
  // than being unset.
  if (!cfg.Policy.Granted) return New("agentrt: Config.Policy must be set (permission grant)");
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Servers.size(); ++i) {
    const ServerConfig& s = cfg.Servers[i];
    if (s.Name.empty()) return New(fmt::format("agentrt: Servers[{}] has no name", i));
    // insert reports false for a name already seen. Names compare byte for byte, so "local" and
    // "Local" are distinct.
    if (!seen.insert(s.Name).second)
      return New(fmt::format("agentrt: duplicate server name {}", base::text::Quote(s.Name)));
    // Without a URL both in-process hooks are required; either one alone would leave enrolment or
    // the session with no path to the server.
    if (s.URL.empty() && !(s.Dialer && s.Enroller))
      return New(fmt::format("agentrt: server {} needs a URL unless both Dialer and Enroller are set",
                             base::text::Quote(s.Name)));
    // Leaving the optional empty is how a server inherits the default, so a present policy must
    // carry its own granted set.
    if (s.Policy && !s.Policy->Granted)
      return New(fmt::format(
          "agentrt: server {} has an empty permission policy; leave it nil to inherit",
          base::text::Quote(s.Name)));
  }
  // A negative period would make the drain ticker fail or spin.
  if (cfg.UploadInterval < Duration())
    return New("agentrt: Config.UploadInterval must not be negative");
  // Defaults are filled only here, after every check, which keeps a refused cfg untouched.
  if (cfg.UploadInterval == Duration()) cfg.UploadInterval = kDefaultUploadInterval;
  fillLimits(cfg.Limits);
  return Error();
}

Result<std::string> subprotocolFor(const std::string& wire_format) {
  // Matching is case-sensitive, so "JSON" is refused.
  if (wire_format.empty() || wire_format == "protobuf")
    return std::string(protocol::wire::kSubprotocolProtobuf);
  if (wire_format == "json") return std::string(protocol::wire::kSubprotocolJSON);
  return New(fmt::format("wire format must be 'protobuf' or 'json', got {}",
                         base::text::Quote(wire_format)));
}

const protocol::permission::Policy& policyOf(const Config& cfg, const ServerConfig& server) {
  return server.Policy ? *server.Policy : cfg.Policy;
}

Duration gameDrainInterval(const Config& cfg) {
  return std::min(cfg.UploadInterval, kMaxGameDrainInterval);
}

const Error& ErrEnrollmentFailed() {
  // Built once on first call; a fresh New with the same text is a different object and does not
  // match under Is.
  static const Error e = New("agent enrollment failed");
  return e;
}
const Error& ErrNoEnrollmentToken() {
  // Listing the root as cause lets Is match this value and, through it, ErrEnrollmentFailed.
  static const Error e = base::errors::Make(
      "no enrollment token available: " + ErrEnrollmentFailed().text(), {ErrEnrollmentFailed()});
  return e;
}
const Error& ErrLocalStateNotSaved() {
  static const Error e = base::errors::Make(
      "local state could not be saved: " + ErrEnrollmentFailed().text(), {ErrEnrollmentFailed()});
  return e;
}
const Error& ErrAgentRevoked() { return session::ErrAgentRevoked(); }
const Error& ErrAgentSuperseded() { return session::ErrAgentSuperseded(); }

Error JoinServerErrors(const std::vector<std::pair<std::string, Error>>& stopped) {
  std::vector<Error> members;
  // Servers without an error are skipped; each remaining one becomes a member carrying a
  // ServerError payload and wrapping the original, so Is still finds the original through the
  // join.
  for (const auto& [name, err] : stopped)
    if (err)
      members.push_back(base::errors::Typed(ServerError{name},
                                            fmt::format("server {}: {}", base::text::Quote(name), err.text()), {err}));
  return base::errors::Join(std::move(members));
}

// Depth-first: a node with a ServerError payload decides for its own subtree (the name must match
// and it must wrap target); any other node, such as the join itself, recurses into its causes.
bool ServerStoppedWith(const Error& runErr, std::string_view server, const Error& target) {
  if (!runErr) return false;
  if (const auto* member = std::any_cast<ServerError>(&runErr.payload()))
    return member->Server == server && base::errors::Is(runErr, target);
  for (const Error& c : runErr.causes())
    if (ServerStoppedWith(c, server, target)) return true;
  return false;
}
const Error& ErrEnrollmentRejected() { return enroll::ErrRejected(); }

}  // namespace quorvin::agent::agentrt
