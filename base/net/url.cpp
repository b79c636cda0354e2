// A URL parser with the leniency of Go's net/url: scheme detection, authority, host and port
// checks, and percent-escape validation. Only what callers read is kept.
#include <algorithm>

#include <fmt/format.h>

#include "base/net/net.h"
#include "base/text/text.h"

namespace quorvin::base::net {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, refusing malformed ones and, in host modes, characters a host cannot hold.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return errors::New(fmt::format("invalid URL escape {}", text::Quote(bad)));
      }
      const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      // A host may escape only "%" itself (as the zone mark) and non-ASCII bytes.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return errors::New(fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3))));
      if (mode == Mode::kZone && s.substr(i, 3) != "%25" && v != ' ' &&
          ShouldEscape(static_cast<unsigned char>(v), Mode::kHost))
        return errors::New(fmt::format("invalid URL escape {}", text::Quote(s.substr(i, 3))));
      out.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode))
      return errors::New(fmt::format("invalid character {} in host name", text::Quote(s.substr(i, 1))));
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return errors::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port))
      return errors::New(fmt::format("invalid port {} after host", text::Quote(colon_port)));
    // A zone ("%25eth0" inside the brackets) has escaping rules of its own.
    if (size_t zone = host.substr(0, i).find("%25"); zone != std::string_view::npos) {
      Result<std::string> h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1.error();
      Result<std::string> h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2.error();
      Result<std::string> h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port))
      return errors::New(fmt::format("invalid port {} after host", text::Quote(colon_port)));
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  Result<std::string> host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = *host;
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return errors::New("net/url: invalid userinfo");
  u.has_user = true;
  const size_t colon = userinfo.find(':');
  Result<std::string> name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  u.username = *name;
  if (colon != std::string_view::npos) {
    Result<std::string> pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return pass.error();
    u.password = *pass;
  }
  return Error();
}

Error Parse(std::string_view raw, URL& u) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return errors::New("net/url: invalid control character in URL");
  if (raw == "*") {
    u.path = "*";
    return Error();
  }
  std::string_view rest = raw;
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", ending at the first ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::New("missing protocol scheme");
      u.scheme = text::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return Error();
    }
    // "127.0.0.1:8080" would otherwise read as a scheme-less path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return errors::New("first path segment in URL cannot contain colon");
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = ParseAuthority(authority, u)) return e;
  }
  Result<std::string> path = Unescape(rest, Mode::kPath);
  if (!path) return path.error();
  u.path = *path;
  return Error();
}

// Go's splitHostPort for URL hosts: the port only when it is all digits.
std::pair<std::string_view, std::string_view> SplitURLHost(std::string_view host) {
  std::string_view port;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitURLHost(host).first); }
std::string URL::Port() const { return std::string(SplitURLHost(host).second); }

Result<URL> ParseURL(std::string_view raw) {
  auto fail = [&](const Error& cause) {
    return errors::Make(fmt::format("parse {}: {}", text::Quote(raw), cause.text()), {cause});
  };
  std::string_view main = raw;
  std::string_view frag;
  const size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    main = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
  }
  URL u;
  if (Error e = Parse(main, u)) return fail(e);
  if (hash != std::string_view::npos) {
    Result<std::string> f = Unescape(frag, Mode::kFragment);
    if (!f) return fail(f.error());
    u.fragment = *f;
  }
  return u;
}

}  // namespace quorvin::base::net
