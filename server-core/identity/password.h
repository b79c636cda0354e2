// The console password policy and generated administrator passwords. Pure functions over the
// system's random source; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorvin::servercore::identity {

using base::Error;
using base::Result;

constexpr size_t kMinPasswordChars = 8;
constexpr size_t kGeneratedPasswordLength = 16;

// "password does not meet policy"; a violation wraps it with what is wrong.
const Error& ErrPasswordPolicy();

// At least 8 characters (code points of the UTF-8 text, each invalid byte counting as one), at
// most 72 bytes, the most bcrypt takes into account, and no NUL byte, where bcrypt stops reading.
Error ValidatePassword(std::string_view password);

// length characters drawn uniformly from A-Z, a-z and 0-9. Fails only when the random source does.
Result<std::string> GeneratePassword(size_t length = kGeneratedPasswordLength);

}  // namespace quorvin::servercore::identity
