/*
 * Known-answer and property tests for the wireguard crypto functions and the replay window. Fixed
 * hex vectors pin the hash, MAC, HMAC, KDF, X25519, AEAD and TAI64N outputs. The tests also check
 * how these functions react to changed counters, changed associated data, tampered bytes, short
 * input and empty plaintext. A table-driven case walks ReplayFilter::Accept through a sequence of
 * counters with expected verdicts.
 */
#include "agent/internal/wireguard/crypto.h"

#include <gtest/gtest.h>

#include "agent/internal/wireguard/replay.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::wireguard {
namespace {

using base::crypto::HexDecode;
using base::crypto::HexEncode;

std::string Hex(const Key& k) { return HexEncode(View(k)); }
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return HexEncode({reinterpret_cast<const char*>(a.data()), N});
}
// Decodes the hex and keeps its first 32 bytes; each vector here is 64 hex digits.
Key K(std::string_view hex) { return KeyFrom(*HexDecode(hex)); }
// The key 00 01 ... 1f gives the tests a fixed, non-trivial key.
Key Seq() {
  Key k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Known answers from independent implementations (RFC 7693, RFC 7748, Python's hashlib/hmac
// and the cryptography package's ChaCha20-Poly1305).
TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(Hex(Hash({"abc"})), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split parts must hash the same as their concatenation.
  EXPECT_EQ(Hex(Hash({"a", "", "bc"})), Hex(Hash({"abc"})));
  EXPECT_EQ(Hex(Hash({"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"})),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(Mac(View(Seq()), "hello")), "1f946dc212a39570bc06fd378517a91e");
  EXPECT_EQ(Hex(Hmac(View(Seq()), "hello")), "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa");
  auto k = Kdf(3, Seq(), "input");
  EXPECT_EQ(Hex(k[0]), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(Hex(k[1]), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(Hex(k[2]), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  // With n = 1 the first output must match the first output of n = 3, because the chain only grows
  // forward.
  EXPECT_EQ(Hex(Kdf(1, Seq(), "input")[0]), Hex(k[0]));
}

TEST(Crypto, X25519) {
  Key alice = K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = K("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(PublicKey(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = SharedSecret(alice, PublicKey(bob));
  ASSERT_TRUE(ab);
  EXPECT_EQ(Hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives an all-zero secret, which is refused.
  EXPECT_FALSE(SharedSecret(alice, Key{}));
  // All-ones input checks both clamp edges: byte 0 loses its low three bits and byte 31 loses its
  // top bit.
  Key clamped = ClampPrivate(K("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(clamped[0], 0xf8);
  EXPECT_EQ(clamped[31], 0x7f);
}

TEST(Crypto, AeadKnownAnswerAndTamper) {
  std::string sealed = Seal(Seq(), 0x0102030405060708, "plaintext", "ad");
  // The 9-byte plaintext plus the 16-byte tag gives 25 bytes, which is 50 hex digits.
  EXPECT_EQ(HexEncode(sealed), "8025cc8dc54d8f60103e7e819eb0bd7038589e31a887feb4fd");
  EXPECT_EQ(Open(Seq(), 0x0102030405060708, sealed, "ad"), "plaintext");
  EXPECT_FALSE(Open(Seq(), 0x0102030405060709, sealed, "ad"));  // other counter
  EXPECT_FALSE(Open(Seq(), 0x0102030405060708, sealed, "AD"));  // other associated data
  sealed[0] ^= 1;
  EXPECT_FALSE(Open(Seq(), 0x0102030405060708, sealed, "ad"));
  // Five bytes is shorter than a tag, so Open returns nothing without decrypting.
  EXPECT_FALSE(Open(Seq(), 0, "short", ""));
  EXPECT_EQ(Open(Seq(), 7, Seal(Seq(), 7, "", ""), ""), "");  // keepalive: empty plaintext

  std::string nonce(24, 'n');
  std::string x = XSeal(Seq(), nonce, "cookie-cookie-16", "mac1");
  // The 16-byte plaintext plus the 16-byte tag.
  EXPECT_EQ(x.size(), 32u);
  EXPECT_EQ(XOpen(Seq(), nonce, x, "mac1"), "cookie-cookie-16");
  EXPECT_FALSE(XOpen(Seq(), nonce, x, "mac2"));
}

TEST(Crypto, TAI64NOrdersByTime) {
  auto a = TAI64N(base::time::Time::Unix(1700000000, 5));
  EXPECT_EQ(Hex(a), "400000006553f10a00000005");
  auto b = TAI64N(base::time::Time::Unix(1700000000, 6));
  // std::array's operator< compares bytewise, so a timestamp one nanosecond later must sort after.
  EXPECT_LT(a, b);
}

TEST(ReplayFilter, Window) {
  constexpr uint64_t kLimit = 1'000'000;
  ReplayFilter f;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // Each step feeds one counter and lists the expected verdict. The table covers repeats,
  // out-of-order counters inside the window, the exact lower edge of the window and the counter
  // limit, where kLimit is refused and kLimit - 1 is accepted.
  const Step steps[] = {
      {0, true},  {0, false},    {1, true},     {5, true},    {3, true},    {5, false},   {4000, true},
      {3, false},  // now older than the window
      {4000 - ReplayFilter::kWindow, true}, {4000 - ReplayFilter::kWindow - 1, false},
      {3999, true}, {3999, false}, {kLimit, false}, {kLimit - 1, true}, {4000, false},
  };
  // Streaming the counter labels a failing step, since the steps share one filter and their order
  // matters.
  for (const Step& s : steps) EXPECT_EQ(f.Accept(s.counter, kLimit), s.accepted) << s.counter;
}

}  // namespace
}  // namespace quorvin::agent::wireguard
