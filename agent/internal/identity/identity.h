// The agent's identity on disk, in its data directory: the Ed25519 key of the installation in
// `agent.key` and one credential per enrolled server in `agent.json`, both owner-only.
// Credential operations read the file afresh and write the whole table back under one
// process-wide lock, so concurrent callers never lose each other's changes; LoadOrCreateKey
// runs once at start-up and takes no lock. Nothing coordinates two processes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace quorvin::agent::identity {

using base::Error;
using base::Result;

inline constexpr size_t kPrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kSeedSize = 32;

struct Credential {
  std::string AgentID;
  std::string SiteID;
  std::string AgentToken;  // a secret
  bool operator==(const Credential&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("agent_id", &Credential::AgentID),
                              Field("site_id", &Credential::SiteID),
                              Field("agent_token", &Credential::AgentToken));
  }
};

// The 64-byte Ed25519 private key kept in dataDir/agent.key, creating the directory (0700) and a
// new key when the file is missing or does not hold a 32-byte seed. Any other read failure is
// returned and the file left alone.
Result<std::string> LoadOrCreateKey(const std::string& data_dir);

// Server name to credential; a missing, undecodable or other-version file reads as empty.
Result<std::map<std::string, Credential>> LoadCredentials(const std::string& data_dir);
Error SaveCredential(const std::string& data_dir, const std::string& server, const Credential& c);
// Writes nothing when the server has no credential.
Error DeleteCredential(const std::string& data_dir, const std::string& server);
// Removes the credentials of servers not in keep; gives how many went (writes only when any did).
Result<int64_t> PruneCredentials(const std::string& data_dir, const std::vector<std::string>& keep);

}  // namespace quorvin::agent::identity
