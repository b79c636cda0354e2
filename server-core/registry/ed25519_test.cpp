/*
 * Checks VerifyEd25519 against a known key, message and signature, then against altered inputs
 * that must fail. The altered inputs are another message, a flipped bit, wrong key and signature
 * lengths, and a signature whose S has the group order added.
 */
#include "server-core/registry/ed25519.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"

namespace quorvin::servercore::registry {
namespace {

// value() presumes valid hex, which holds for the fixed constants below.
std::string Hex(std::string_view h) { return base::crypto::HexDecode(h).value(); }

// RFC 8032, section 7.1, test 2.
const std::string kKey = Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const std::string kMsg = Hex("72");
const std::string kSig = Hex(
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

// S + L, little-endian: the same signature in a second, non-canonical encoding.
std::string WithSPlusOrder(std::string sig) {
  const std::string order = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds the order to the signature's S half, bytes 32 to 63, as little-endian numbers. It works
  // byte by byte, carrying each overflow into the next byte, and drops any carry out of the top
  // byte.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned v = static_cast<unsigned char>(sig[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    sig[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  return sig;
}

TEST(Ed25519Test, Verify) {
  std::string flipped = kSig;
  // Flips the lowest bit of byte 5, inside the R half of the signature.
  flipped[5] ^= 0x01;
  struct Case {
    const char* name;
    std::string key, msg, sig;
    bool want;
  };
  const Case cases[] = {
      {"valid", kKey, kMsg, kSig, true},
      {"other message", kKey, "s", kSig, false},
      {"flipped bit", kKey, kMsg, flipped, false},
      {"31-byte key", kKey.substr(0, 31), kMsg, kSig, false},
      {"33-byte key", kKey + "x", kMsg, kSig, false},
      {"short signature", kKey, kMsg, kSig.substr(0, 63), false},
      {"empty signature", kKey, kMsg, "", false},
      {"S not below the order", kKey, kMsg, WithSPlusOrder(kSig), false},
  };
  for (const Case& c : cases) EXPECT_EQ(VerifyEd25519(c.key, c.msg, c.sig), c.want) << c.name;
}

}  // namespace
}  // namespace quorvin::servercore::registry
