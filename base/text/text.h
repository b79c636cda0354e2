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
// Decodes the code point ending just before s[end]; invalid bytes as in DecodeRune.
Rune DecodeLastRune(std::string_view s, size_t end);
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
// Go's strings.Split: Split("", ",") gives {""}; an empty sep splits after each UTF-8 sequence
// (each invalid byte alone).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string ToLower(std::string_view s);  // simple Unicode mapping
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // simple folding
// The one member of cp's simple case-folding class that stands for all of it (the lower-case
// letter for most scripts): K, k and U+212A KELVIN SIGN all give k; U+0130 and U+0131 stay alone.
char32_t SimpleFold(char32_t cp);

// Quoting ---------------------------------------------------------------------------------------
// Go's strconv.Quote / %q.
std::string Quote(std::string_view s);
// %.Nq: quotes the first n code points.
std::string QuotePrefix(std::string_view s, size_t n);

// Numbers ---------------------------------------------------------------------------------------
// Parse failures read like Go's ("strconv.ParseInt: parsing \"12a\": invalid syntax") and wrap
// one of these two sentinels; test them with errors::Is.
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// Go's ParseInt(s, 10, 64): optional single sign, decimal digits, no blanks, range-checked.
Result<int64_t> ParseInt(std::string_view s);
// The same limited to a signed width of `bits` (1..64; 0 means 64).
Result<int64_t> ParseIntBits(std::string_view s, int bits);
// Go's ParseUint: no sign at all.
Result<uint64_t> ParseUint(std::string_view s);
// Go's ParseFloat(s, 64): the whole text; optional sign; decimal, exponent and hex ("0x1p-2")
// forms, with "_" allowed between digits as in Go literals; "inf", "infinity" (optionally signed)
// and "nan" in any case. Overflow is an error; underflow gives zero.
Result<double> ParseFloat(std::string_view s);

// Go's %v of a float64, i.e. FormatFloat(x, 'g', -1): the shortest digits that read back as x.
// Plain decimal while the decimal exponent is in [-4, 6), else "d.ddde±XX" with at least two
// exponent digits: "866.7", "0.0001", "100000", "1e-05", "1e+06", "1.23456789e+08". Specials are
// "+Inf", "-Inf", "NaN"; negative zero is "-0".
std::string FormatFloatG(double x);
// FormatFloat(x, 'f', prec): rounds the exact binary value, ties to even; "+Inf", "-Inf", "NaN".
std::string FormatFloatFixed(double x, int prec);
// Shortest round-trip digits in plain decimal, never an exponent (FormatFloat(x,'f',-1)).
std::string FormatFloatShortestPlain(double x);
// Truncates toward zero; INT64_MIN for NaN, infinities and out-of-range values.
int64_t TruncToInt64(double x);

}  // namespace quorvin::base::text
