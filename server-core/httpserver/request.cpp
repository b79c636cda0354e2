// Headers, query parsing and status texts.
#include <boost/beast/http/status.hpp>

#include "server-core/httpserver/httpserver.h"

namespace quorvin::servercore::httpserver {

namespace {

// Compares two names with only ASCII A–Z folded to lower case; bytes outside that range must match
// exactly, and different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Gives the value of one hex digit in either case, or -1 so that the caller can keep a malformed
// escape as literal text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Returns the first field whose name matches, ignoring case; a missing header and an empty value
// both come back as "".
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

// Removes every field of that name, then appends one, so the replaced field moves to the end of
// the order.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Decodes %XX escapes: "a%2Fb" gives "a/b", while "%zz" or a trailing "%4" is copied as it stands.
// A '+' becomes a space only when plus_as_space is set.
std::string Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits on '&' and keeps pairs in order, duplicates included. "a=1&&b" gives (a,"1") and (b,""):
// the empty piece is skipped, and a key without '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(Unescape(k, true), Unescape(v, true));
  }
  return out;
}

// Parses the query again on each call and returns the first exact, case-sensitive key match.
std::string Request::QueryValue(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(RawQuery))
    if (k == name) return v;
  return "";
}

bool Request::HasQuery(std::string_view name) const {
  for (auto& kv : ParseQuery(RawQuery))
    if (kv.first == name) return true;
  return false;
}

std::string_view StatusText(int status) {
  auto sv = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast reports a code it does not know with this text, which is turned into an empty reason.
  if (sv == "<unknown-status>") return "";
  return {sv.data(), sv.size()};
}

}  // namespace quorvin::servercore::httpserver
