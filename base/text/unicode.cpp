// White space, printability and case with Go's unicode/strings semantics, over the generated
// tables in unicode_tables.cpp.
#include "base/text/text.h"
#include "base/text/unicode_tables.h"

namespace quorvin::base::text {

namespace {

// Lets MapRunes skip UTF-8 decoding when every byte is below 0x80.
bool HasNonASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Maps every code point; a text with any non-ASCII byte is re-encoded, so invalid bytes come out
// as U+FFFD just as Go's strings.Map makes them.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  // In the all-ASCII path each byte is passed to f and its result is stored back as one byte.
  if (!HasNonASCII(s)) {
    for (char c : s) out += static_cast<char>(f(static_cast<unsigned char>(c)));
    return out;
  }
  // Each invalid byte decodes as U+FFFD with size 1, so it is replaced and the loop still advances
  // one byte.
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    AppendRune(out, f(r.cp));
    i += r.size;
  }
  return out;
}

}  // namespace

bool IsSpace(char32_t cp) { return tables::In(tables::Space(), cp); }

bool IsPrint(char32_t cp) {
  // ASCII is decided here without a table: only 0x20 through 0x7E print, so tab and DEL do not.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return tables::In(tables::Print(), cp);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsSpace(r.cp)) break;
    start += r.size;
  }
  size_t end = s.size();
  // Stops at start, so a text of nothing but white space comes out empty and never gets a negative
  // length.
  while (end > start) {
    Rune r = DecodeLastRune(s, end);
    if (!IsSpace(r.cp)) break;
    end -= r.size;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means the scan is between fields; any other value is the byte offset where the open field
  // began.
  size_t field = std::string_view::npos;  // start of the current field
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (IsSpace(r.cp)) {
      if (field != std::string_view::npos) out.push_back(s.substr(field, i - field));
      field = std::string_view::npos;
    } else if (field == std::string_view::npos) {
      field = i;
    }
    i += r.size;
  }
  // Closes a field that runs to the end of the text, which no white space follows to end it.
  if (field != std::string_view::npos) out.push_back(s.substr(field));
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // With an empty separator each piece is one UTF-8 sequence or one invalid byte; an empty text
  // gives an empty vector.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      Rune r = DecodeRune(s, i);
      out.emplace_back(s.substr(i, r.size));
      i += r.size;
    }
    return out;
  }
  size_t start = 0;
  // A separator at the very end leaves an empty last piece: "a,b," gives "a", "b" and "".
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size())
    out.emplace_back(s.substr(start, at - start));
  out.emplace_back(s.substr(start));
  return out;
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t cp) { return tables::Map(tables::Lower(), cp); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t cp) { return tables::Map(tables::Upper(), cp); });
}

char32_t SimpleFold(char32_t cp) { return tables::Map(tables::Fold(), cp); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i), rb = DecodeRune(b, j);
    // Equal code points skip folding; two invalid bytes both read as U+FFFD and so match.
    if (ra.cp != rb.cp && SimpleFold(ra.cp) != SimpleFold(rb.cp)) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up together, so "abc" against "ab" is false.
  return i == a.size() && j == b.size();
}

}  // namespace quorvin::base::text
