// The agent's enrolment client: BuildRequest proves possession of the agent key (a fresh nonce
// signed with it) and Post sends the request to a server's enrolment endpoint over a direct
// connection (no proxy from the environment). Stateless functions; safe from any thread.
#pragma once

#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "protocol/enroll/enroll.h"
#include "protocol/permission/policy.h"

namespace quorvin::agent::enroll {

using base::Context;
using base::Error;
using base::Result;
using protocol::enroll::EnrollRequest;
using protocol::enroll::EnrollResponse;

inline constexpr int64_t kSchemaVersion = 5;
inline constexpr size_t kErrorBodyBytes = 4096;

// "server rejected the enrollment": the server answered with a status from 400 to 499.
const Error& ErrRejected();

// The request for private_key (64 bytes: seed, then public key): a fresh 32-byte nonce as padded
// standard base64, and the key's Ed25519 signature over that text's bytes.
Result<EnrollRequest> BuildRequest(const std::string& private_key, const std::string& token,
                                   const std::string& hostname, const std::string& platform,
                                   const std::string& agent_version,
                                   const protocol::permission::PermissionReport& report);

// POSTs req as JSON to base_url + "/api/v1/enroll" within 30 s. Only status 200 succeeds. The
// server's answer text in an error is quoted. root_ca_pem: tests' trusted roots.
Result<EnrollResponse> Post(const Context& ctx, const std::string& base_url, bool insecure,
                            const EnrollRequest& req, const std::string& root_ca_pem = "");

}  // namespace quorvin::agent::enroll
