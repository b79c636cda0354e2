// Text rules shared by every package: quoting like Go's %q, Unicode white space, UTF-8
// validation, counting and truncation, case mapping, and integer/float parsing and formatting.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace quorvin::base::text {

// UTF-8 ---------------------------------------------------------------------------------------
bool ValidUTF8(std::string_view s);  // no surrogates, no overlongs, nothing above U+10FFFF
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Decodes one code point at s[i]; an invalid byte gives U+FFFD with size 1.
struct Rune {
  char32_t cp;
  int size;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t cp);  // invalid code points as U+FFFD
size_t RuneCount(std::string_view s);  // each invalid byte counts one
// The first n code points, invalid bytes becoming U+FFFD.
std::string TruncateRunes(std::string_view s, size_t n);
// At most n bytes, backing off to a character boundary.
std::string_view TruncateBytes(std::string_view s, size_t n);

// White space and case ------------------------------------------------------------------------
bool IsSpace(char32_t cp);  // Unicode White_Space
bool IsPrint(char32_t cp);  // Go's unicode.IsPrint
std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Fields(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);  // "" gives {""}
std::string ToLower(std::string_view s);  // simple Unicode mapping
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // simple folding
char32_t SimpleFold(char32_t cp);  // the canonical (lower-case) fold of cp

// Quoting ---------------------------------------------------------------------------------------
// Go's strconv.Quote / %q.
std::string Quote(std::string_view s);
// %.Nq: quotes the first n code points.
std::string QuotePrefix(std::string_view s, size_t n);

// Numbers ---------------------------------------------------------------------------------------
// Go's ParseInt(s, 10, 64): optional single sign, decimal digits, no blanks, range-checked.
Result<int64_t> ParseInt(std::string_view s);
Result<int64_t> ParseIntBits(std::string_view s, int bits);
// Go's ParseUint: no sign at all.
Result<uint64_t> ParseUint(std::string_view s);
// Go's ParseFloat(s, 64): whole text, decimal/exponent/hex forms, inf/infinity/nan in any case;
// overflow is an error.
Result<double> ParseFloat(std::string_view s);

// Go's %v of a float64 (FormatFloat(x, 'g', -1)): shortest digits, exponent form with at least
// two exponent digits when the decimal exponent is below -4 or at least 6
// ("866.7", "0.0001", "1e-05", "1.2e+06"); "+Inf", "-Inf", "NaN".
std::string FormatFloatG(double x);
// FormatFloat(x, 'f', prec): rounds the exact binary value, ties to even; "+Inf", "-Inf", "NaN".
std::string FormatFloatFixed(double x, int prec);
// Shortest round-trip digits in plain decimal, never an exponent (FormatFloat(x,'f',-1)).
std::string FormatFloatShortestPlain(double x);
// Truncates toward zero; INT64_MIN for NaN, infinities and out-of-range values.
int64_t TruncToInt64(double x);

}  // namespace quorvin::base::text
