#include "server-core/identity/bcrypt.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/crypto/crypto.h"

namespace quorvin::servercore::identity {

namespace errors = base::errors;

const Error& ErrPasswordTooLong() {
  static const Error e = errors::New("bcrypt: password length exceeds 72 bytes");
  return e;
}

namespace {

constexpr size_t kSaltBytes = 16;

bool SupportedPrefix(std::string_view hash) {
  return hash.size() >= 4 && hash[0] == '$' && hash[1] == '2' && hash[3] == '$' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y');
}

// crypt_r of password with setting; empty on failure (libxcrypt answers failures with a "*"
// token or a null pointer).
std::string Crypt(const std::string& password, const std::string& setting) {
  // crypt_data is about 32 KiB: too big for a handler's stack.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  if (out == nullptr || out[0] == '*') return "";
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return ErrPasswordTooLong();
  if (password.find('\0') != std::string_view::npos)
    return errors::New("bcrypt: password contains a NUL byte");
  Result<std::string> salt = base::crypto::RandomBytes(kSaltBytes);
  if (!salt) return errors::Wrap(salt.error(), "bcrypt salt");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, salt->data(), static_cast<int>(salt->size()), setting,
                       sizeof(setting)) == nullptr)
    return errors::New("bcrypt: cannot make a salt");
  std::string hash = Crypt(std::string(password), setting);
  if (hash.empty()) return errors::New("bcrypt: hashing failed");
  return hash;
}

bool PasswordMatches(std::string_view hash, std::string_view password) {
  if (!SupportedPrefix(hash)) return false;
  // bcrypt would check only the first 72 bytes, and a NUL would end the C string early: either
  // way a longer password than the one set could match.
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) return false;
  std::string got = Crypt(std::string(password), std::string(hash));
  if (got.empty()) return false;
  return base::crypto::ConstantTimeEqual(got, hash);
}

}  // namespace quorvin::servercore::identity
