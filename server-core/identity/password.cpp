#include "server-core/identity/password.h"

#include "base/crypto/crypto.h"
#include "base/text/text.h"
#include "server-core/identity/bcrypt.h"

namespace quorvin::servercore::identity {

namespace errors = base::errors;

const Error& ErrPasswordPolicy() {
  static const Error e = errors::New("password does not meet policy");
  return e;
}

Error ValidatePassword(std::string_view password) {
  const Error& policy = ErrPasswordPolicy();
  if (base::text::RuneCount(password) < kMinPasswordChars)
    return errors::Make(policy.text() + ": must be at least 8 characters", {policy});
  if (password.size() > kMaxPasswordBytes)
    return errors::Make(policy.text() + ": must be at most 72 bytes", {policy});
  // bcrypt ends the password at a NUL byte, so the rest would not count.
  if (password.find('\0') != std::string_view::npos)
    return errors::Make(policy.text() + ": must not contain a NUL byte", {policy});
  return Error();
}

Result<std::string> GeneratePassword(size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; i++) {
    // Rejection sampling inside RandomBelow keeps every character equally likely; a byte taken
    // modulo 62 would favour the first eight.
    Result<uint64_t> k = base::crypto::RandomBelow(kAlphabet.size());
    if (!k) return k.error();
    out.push_back(kAlphabet[*k]);
  }
  return out;
}

}  // namespace quorvin::servercore::identity
