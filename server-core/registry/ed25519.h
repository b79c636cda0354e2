// Verification of the enrolment proof: a pure Ed25519 signature (no context, no pre-hash) by the
// agent's public key over the bytes of its nonce. Stateless and thread-safe.
#pragma once

#include <string_view>

namespace quorvin::servercore::registry {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// True only for a 32-byte key and a valid 64-byte signature of message by it. A signature whose
// S is not below the group order is refused, so no second encoding of a signature verifies.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace quorvin::servercore::registry
