// The two bodies of the enrolment exchange: the agent's request and the server's answer. They
// travel only as JSON, every key always written. Plain values; not synchronised.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "base/time/time.h"
#include "protocol/permission/policy.h"

namespace quorvin::protocol::enroll {

using base::time::Time;
namespace json = base::json;

struct EnrollRequest {
  int64_t SchemaVersion = 0;
  std::string EnrollmentToken;  // one-time
  json::Bytes PublicKey;        // raw Ed25519 public key, 32 bytes
  std::string Nonce;
  json::Bytes Signature;  // Ed25519 signature of Nonce's bytes
  std::string Hostname;
  std::string Platform;
  std::string AgentVersion;
  permission::PermissionReport Permissions;
  bool operator==(const EnrollRequest&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = EnrollRequest;
    return json::Fields(Field("schema_version", &T::SchemaVersion),
                        Field("enrollment_token", &T::EnrollmentToken),
                        Field("public_key", &T::PublicKey), Field("nonce", &T::Nonce),
                        Field("signature", &T::Signature), Field("hostname", &T::Hostname),
                        Field("platform", &T::Platform), Field("agent_version", &T::AgentVersion),
                        Field("permissions", &T::Permissions));
  }
};

struct EnrollResponse {
  std::string AgentID;
  std::string SiteID;
  std::string AgentToken;  // long-lived token for the agent link
  Time ServerTime;
  int64_t ConfigVersion = 0;
  bool operator==(const EnrollResponse&) const = default;

  static constexpr auto JsonFields() {
    using json::Field;
    using T = EnrollResponse;
    return json::Fields(Field("agent_id", &T::AgentID), Field("site_id", &T::SiteID),
                        Field("agent_token", &T::AgentToken), Field("server_time", &T::ServerTime),
                        Field("config_version", &T::ConfigVersion));
  }
};

}  // namespace quorvin::protocol::enroll
