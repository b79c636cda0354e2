/*
 * Parses and builds the desktop's two deep-link forms. Parse checks the raw text in this order:
 * its length and byte range, the scheme without case, the literal "//", and an exact host word. It
 * then percent-decodes the path and requires one segment holding an identifier whose prefix
 * matches the host. Target turns a parsed link back into its canonical text or a
 * duplicate-detection key. FromArgs hands the first argument that starts with the scheme to Parse.
 */
#include "desktop/internal/deeplink/deeplink.h"

namespace quorvin::desktop::deeplink {

namespace errors = base::errors;

namespace {

constexpr std::string_view kScheme = "quorvin";

// Lowers ASCII letters only, so the scheme comparison does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// -1 marks a character that is not a hex digit, which Unescape treats as a broken escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with its %XX escapes decoded; false on a broken escape.
bool Unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two characters after the '%': for "abc%4" (size 5, i = 3), 3 + 2 >= 5, so it
    // fails.
    if (i + 2 >= s.size()) return false;
    int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // Any byte can come out here, '/' included, so Parse checks the decoded path again.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// prefix then 8-4-4-4-12 lower-case hexadecimal digits.
bool PrefixedUUID(std::string_view id, std::string_view prefix) {
  if (id.substr(0, prefix.size()) != prefix) return false;
  std::string_view u = id.substr(prefix.size());
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); i++) {
    // Positions 8, 13, 18 and 23 of the 36 characters are the hyphens of the 8-4-4-4-12 layout.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (u[i] != '-') return false;
    } else if (!((u[i] >= '0' && u[i] <= '9') || (u[i] >= 'a' && u[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const base::Error& ErrMalformed() {
  // One instance for the life of the program, and every refusal in Parse returns it.
  static const base::Error e = errors::New("deeplink: unsupported or malformed URI");
  return e;
}

std::string Target::Key() const {
  switch (Kind) {
    case kIncident: return "incident/" + ID;
    case kStorm: return "storm/" + ID;
    default: return "console";
  }
}

std::string Target::String() const {
  switch (Kind) {
    case kIncident: return "quorvin://incident/" + ID;
    case kStorm: return "quorvin://storm/" + ID;
    default: return "";
  }
}

base::Result<Target> Parse(std::string_view link) {
  // The length check runs before anything else, so input over 512 bytes is never scanned.
  if (link.empty() || link.size() > kMaxLen) return ErrMalformed();
  // Control characters, blanks and non-ASCII bytes are not part of a URL's generic syntax.
  for (unsigned char c : link)
    if (c <= 0x20 || c >= 0x7f) return ErrMalformed();
  size_t colon = link.find(':');
  if (colon == std::string_view::npos || !EqualFold(link.substr(0, colon), kScheme)) return ErrMalformed();
  std::string_view rest = link.substr(colon + 1);
  // The authority must start with "//", so "quorvin:incident/..." fails here.
  if (rest.substr(0, 2) != "//") return ErrMalformed();
  rest.remove_prefix(2);
  // A query or fragment is refused anywhere after "//", even a bare "?".
  if (rest.find_first_of("?#") != std::string_view::npos) return ErrMalformed();
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  // Keeps the leading '/' so that it can be checked after decoding. With no slash the path is
  // empty and the link is refused below.
  std::string_view raw_path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // No user information, no port (not even an empty one), no escapes: exactly the host word.
  if (host != "incident" && host != "storm") return ErrMalformed();
  std::string path;
  // Decoding comes before the segment check, so an encoded slash such as %2F yields a second
  // segment and is refused.
  if (!Unescape(raw_path, path) || path.empty() || path[0] != '/') return ErrMalformed();
  std::string id = path.substr(1);
  if (id.empty() || id.find('/') != std::string::npos) return ErrMalformed();
  // The prefix must match the host, so an inc_ identifier under storm is refused.
  if (host == "incident" && PrefixedUUID(id, "inc_")) return Target{kIncident, id};
  if (host == "storm" && PrefixedUUID(id, "stm_")) return Target{kStorm, id};
  return ErrMalformed();
}

FromArgsResult FromArgs(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // 8 is the length of "quorvin:". Shorter arguments and those with another start are skipped.
    if (a.size() < 8 || !EqualFold(std::string_view(a).substr(0, 8), "quorvin:")) continue;
    auto t = Parse(a);
    // The first link decides. A malformed one yields OK false without any later argument being
    // looked at.
    if (!t) return {};
    return {*t, true};
  }
  return {};
}

}  // namespace quorvin::desktop::deeplink
