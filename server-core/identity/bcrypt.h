// Password hashing with bcrypt at cost 10 (libxcrypt underneath). Hashes are written as "$2b$";
// "$2a$", "$2b$" and "$2y$" hashes are accepted when checking. libxcrypt would silently cut a
// password at 72 bytes or at a NUL byte, so hashing refuses both instead. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::servercore::identity {

using base::Error;
using base::Result;

constexpr int kBcryptCost = 10;
constexpr size_t kMaxPasswordBytes = 72;

// "bcrypt: password length exceeds 72 bytes".
const Error& ErrPasswordTooLong();

// A fresh salt and the bcrypt hash of password in its standard text form.
Result<std::string> HashPassword(std::string_view password);

// True when password hashes to hash. A password that hashing refuses (over 72 bytes, or holding a
// NUL byte) never matches: bcrypt would see only a cut of it. Any malformed hash or unsupported
// variant is a mismatch. The final compare takes the same time wherever the texts differ.
bool PasswordMatches(std::string_view hash, std::string_view password);

// A cost-10 hash of a password nobody knows. A login for an unknown name is checked against it,
// so that it costs as much as a wrong password and names cannot be told apart by timing.
inline constexpr std::string_view kDummyHash = "$2b$10$VQvil22iY8oJDh0VWi/KzeUy3m289rYix6oczjZ/bVQPh.MxKt2N6";

}  // namespace quorvin::servercore::identity
