// Picks the English or the Chinese form of a text and fills it; both forms are checked against
// the arguments at compile time. Used by the notice texts and the e-mail footer. Thread-safe.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace quorvin::servercore::notifytext {

template <class... A>
std::string Bilingual(bool en, fmt::format_string<A...> english, fmt::format_string<A...> chinese,
                      A&&... args) {
  return fmt::vformat(en ? fmt::string_view(english) : fmt::string_view(chinese), fmt::make_format_args(args...));
}

}  // namespace quorvin::servercore::notifytext
