#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "agent/internal/identity/files_internal.h"
#include "agent/internal/identity/identity.h"
#include "base/crypto/crypto.h"
#include "base/text/text.h"

namespace quorvin::agent::identity {

namespace {

constexpr char kKeyFile[] = "agent.key";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// The 64-byte private key (seed, then public key) of a 32-byte seed.
Result<std::string> KeyFromSeed(const std::string& seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!pkey) return base::errors::New("identity: ed25519 key from seed failed");
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub, &len) != 1 || len != sizeof pub)
    return base::errors::New("identity: ed25519 public key failed");
  return seed + std::string(reinterpret_cast<const char*>(pub), len);
}

}  // namespace

Result<std::string> LoadOrCreateKey(const std::string& data_dir) {
  if (Error err = makeDir(data_dir, 0700)) return err;
  const std::string path = data_dir + "/" + kKeyFile;
  auto content = readSecretFile(path);
  // Only a missing or malformed key is replaced: a file that cannot be read may still hold the
  // key the servers know this agent by.
  if (!content) return content.error();
  if (*content) {
    auto seed = base::crypto::DecodeBase64Std(base::text::TrimSpace(**content));
    if (seed && seed->size() == kSeedSize) return KeyFromSeed(*seed);
  }
  auto seed = base::crypto::RandomBytes(kSeedSize);
  if (!seed) return seed.error();
  auto key = KeyFromSeed(*seed);
  if (!key) return key.error();
  auto tmp = writeTemp(data_dir, "agent-*.key.tmp", base::crypto::Base64Std(*seed));
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    Error err = base::errors::New(
        fmt::format("rename {} {}: {}", *tmp, path, base::errors::ErrnoText(errno)));
    ::unlink(tmp->c_str());
    return err;
  }
  return key;
}

}  // namespace quorvin::agent::identity
