/*
 * Serves one file from an FS over HTTP, reading it whole into memory. serveFile maps the URL and
 * name to a file, redirects "/index.html" and trailing-slash mismatches, serves a directory's
 * index.html, and passes the bytes to serveContent. serveContent checks the precondition headers
 * in a fixed order, picks a Content-Type by extension or by sniffing, and answers 200 with the
 * whole body, 206 with one range, or 206 with a multipart/byteranges body. No ETag is ever sent,
 * so entity tags only match "*".
 */
#include "server/webui/fileserver.h"

#include <time.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/errors/error.h"
#include "base/text/text.h"

namespace quorvin::server::webui {

namespace errors = base::errors;
using base::time::Time;

// Content-Length is removed since a value set earlier describes a different body than this error
// text.
void httpError(http::ResponseWriter& w, std::string_view text, int status) {
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");  // buffered; fails only for a client already gone
}

void notFound(http::ResponseWriter& w) { httpError(w, "404 page not found", 404); }

// Only the last dot of the last path segment counts, lowercased: "a/b.CSS" gives text/css, while
// "a.b/c" has no dot in "c" and gives "". An empty result makes serveContent sniff.
std::string_view typeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::text::ToLower(base.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "";
}

std::string_view sniffContentType(std::string_view data) {
  // Only the first 512 bytes are looked at; leading blanks are skipped for the markup tags and
  // "<?xml" only, while the binary signatures are checked at offset 0 of the untrimmed data.
  data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r' || data[i] == '\f'))
    ++i;
  std::string_view rest = data.substr(i);
  auto startsFold = [&](std::string_view tag) {
    // The data must be longer than the tag and the byte after it must be a space or '>': "<html>"
    // matches "<HTML", but "<htmlx" and a bare "<html" at the end do not.
    if (rest.size() <= tag.size()) return false;
    for (size_t k = 0; k < tag.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(rest[k])) != tag[k]) return false;
    char end = rest[tag.size()];
    return end == ' ' || end == '>';
  };
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"})
    if (startsFold(tag)) return "text/html; charset=utf-8";
  if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  if (data.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";
  if (data.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  // Any byte in these control ranges marks the data as binary; tab, newline, form feed, carriage
  // return and 0x1b do not.
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

namespace {

// Tries three layouts in turn; one counts only if strptime consumes the whole string. The tm is
// zeroed per try and timegm reads it as UTC.
std::optional<Time> parseHTTPDate(const std::string& s) {
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    const char* end = ::strptime(s.c_str(), layout, &tm);
    if (end && *end == '\0') return Time::Unix(::timegm(&tm));
  }
  return std::nullopt;
}

enum class Cond { None, True, False };

bool isGetOrHead(const http::Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

// No ETag is ever set, so only "*" matches.
Cond checkIfMatch(const http::Request& r) {
  std::string im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::None;
  return base::text::TrimSpace(im) == "*" ? Cond::True : Cond::False;
}

// Compared in whole seconds; True means not modified since the given date. A zero mod time or an
// unparsable date gives None, so the header is ignored.
Cond checkIfUnmodifiedSince(const http::Request& r, Time mod) {
  std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || mod.IsZero()) return Cond::None;
  std::optional<Time> t = parseHTTPDate(ius);
  if (!t) return Cond::None;
  return mod.UnixSec() <= t->UnixSec() ? Cond::True : Cond::False;
}

// "*" gives False because the resource exists; any other tag gives True because no ETag can match
// it.
Cond checkIfNoneMatch(const http::Request& r) {
  std::string inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return base::text::TrimSpace(inm) == "*" ? Cond::False : Cond::True;
}

// Only for GET and HEAD. Example: mod 10:00:00.7 and header 10:00:00 share the same second, so
// this gives False and a 304.
Cond checkIfModifiedSince(const http::Request& r, Time mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || mod.IsZero()) return Cond::None;
  std::optional<Time> t = parseHTTPDate(ims);
  if (!t) return Cond::None;
  return mod.UnixSec() <= t->UnixSec() ? Cond::False : Cond::True;
}

// Entity tags never match, and a date must equal mod to the second; False makes serveContent drop
// Range and send the whole body.
Cond checkIfRange(const http::Request& r, Time mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return Cond::None;
  if (ir[0] == '"' || ir.rfind("W/", 0) == 0) return Cond::False;  // no ETag to match
  if (mod.IsZero()) return Cond::False;
  std::optional<Time> t = parseHTTPDate(ir);
  if (!t) return Cond::False;
  return mod.UnixSec() == t->UnixSec() ? Cond::True : Cond::False;
}

void writeNotModified(http::ResponseWriter& w) {
  // A 304 carries no body, so the body's headers are removed.
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(304);
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The end is inclusive: start 0, length 500, size 1000 gives "bytes 0-499/1000".
  std::string contentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

const Error& errInvalidRange() {
  static const Error e = errors::New("invalid range");
  return e;
}
const Error& errNoOverlap() {
  static const Error e = errors::New("invalid range: failed to overlap");
  return e;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only: the sign and blanks a general integer parser would take are not part of a range.
std::optional<int64_t> rangeInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  Result<int64_t> v = base::text::ParseInt(s);
  if (!v) return std::nullopt;
  return *v;
}

// An empty header gives no ranges, meaning the whole body. Empty items such as in "bytes=0-1,,5-6"
// are skipped. Ranges starting past the end are dropped; only when all of them are dropped is
// errNoOverlap returned. After the last item start becomes size+1, which ends the loop.
Result<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  constexpr std::string_view prefix = "bytes=";
  if (s.substr(0, prefix.size()) != prefix) return errInvalidRange();
  bool noOverlap = false;
  std::string_view spec = s.substr(prefix.size());
  for (size_t start = 0; start <= spec.size();) {
    size_t comma = spec.find(',', start);
    std::string_view ra = trimOWS(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return errInvalidRange();
    std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // A suffix: the last N bytes.
      std::optional<int64_t> n = rangeInt(last);
      if (!n) return errInvalidRange();
      // The suffix is clamped to the size: "-500" on 300 bytes gives start 0, length 300.
      int64_t i = std::min(*n, size);
      if (i == 0) {
        // The last zero bytes (or any suffix of an empty file) select nothing.
        noOverlap = true;
        continue;
      }
      r.start = size - i;
      r.length = size - r.start;
    } else {
      std::optional<int64_t> i = rangeInt(first);
      if (!i) return errInvalidRange();
      // Example: "100-" on 100 bytes starts past the last byte and is dropped.
      if (*i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *i;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        std::optional<int64_t> e = rangeInt(last);
        if (!e || r.start > *e) return errInvalidRange();
        // The end is clamped: "90-200" on 100 bytes gives end 99, length 10.
        int64_t end = std::min(*e, size - 1);
        r.length = end - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return errNoOverlap();
  return out;
}

void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name, Time mod,
                  const std::string& content) {
  // Last-Modified is left out for a zero time and for the Unix epoch.
  if (!mod.IsZero() && mod.UnixSec() != 0) w.Header().Set("Last-Modified", base::time::FormatHTTPDate(mod.UTC()));

  // If-Match decides when present; If-Unmodified-Since is looked at only without it.
  Cond ch = checkIfMatch(r);
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, mod);
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  switch (checkIfNoneMatch(r)) {
    case Cond::False:
      if (isGetOrHead(r)) writeNotModified(w);
      else w.WriteHeader(412);
      return;
    case Cond::None:
      // If-Modified-Since is looked at only when If-None-Match is absent.
      if (checkIfModifiedSince(r, mod) == Cond::False) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string rangeHeader = r.Header.Get("Range");
  // A failed If-Range turns the request into a full 200 reply.
  if (!rangeHeader.empty() && checkIfRange(r, mod) == Cond::False) rangeHeader.clear();

  // A Content-Type set by the caller before serveContent is kept.
  std::string ctype = w.Header().Get("Content-Type");
  if (ctype.empty()) {
    ctype = std::string(typeByExtension(name));
    if (ctype.empty()) ctype = std::string(sniffContentType(content));
    w.Header().Set("Content-Type", ctype);
  }

  const int64_t size = static_cast<int64_t>(content.size());
  int status = 200;
  std::string body;
  Result<std::vector<ByteRange>> ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    if (errors::Is(ranges.error(), errNoOverlap())) w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    httpError(w, ranges.error().text(), 416);
    return;
  }
  int64_t sum = 0;
  for (const ByteRange& br : *ranges) sum += br.length;
  // Example: "bytes=0-99,0-99" on 100 bytes sums to 200, so the whole body goes out with 200.
  if (sum > size) ranges->clear();  // asking for more than the whole: send it whole

  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    w.Header().Set("Content-Range", br.contentRange(size));
    body = content.substr(static_cast<size_t>(br.start), static_cast<size_t>(br.length));
    status = 206;
  } else if (ranges->size() > 1) {
    // The boundary is 30 random bytes as hex, or a fixed string if random bytes fail. Each part
    // keeps the file's own type; the header then switches to multipart.
    Result<std::string> rnd = base::crypto::RandomBytes(30);
    std::string boundary = rnd ? base::crypto::HexEncode(*rnd) : std::string("quorvin-byteranges-boundary");
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& br = (*ranges)[i];
      body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      body += "Content-Range: " + br.contentRange(size) + "\r\n";
      body += "Content-Type: " + ctype + "\r\n\r\n";
      body.append(content, static_cast<size_t>(br.start), static_cast<size_t>(br.length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    status = 206;
  } else {
    body = content;
  }
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // HEAD gets the same headers, including the Content-Length the body would have.
  if (r.Method != "HEAD") (void)w.Write(body);  // buffered; fails only for a client already gone
}

// A relative redirect, keeping the query.
void localRedirect(http::ResponseWriter& w, const http::Request& r, std::string location) {
  if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

// Trailing slashes are trimmed first: "/a/b/" gives "b", and "/" gives "".
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void openFailed(http::ResponseWriter& w, const Error& e) {
  // Missing or invalid names give 404, permission errors 403, anything else 500.
  if (errors::Is(e, ErrNotExist()) || errors::Is(e, ErrInvalid())) notFound(w);
  else if (errors::Is(e, ErrPermission())) httpError(w, "403 Forbidden", 403);
  else httpError(w, "500 Internal Server Error", 500);
}

}  // namespace

void serveFile(http::ResponseWriter& w, const http::Request& r, const FS& fsys, std::string_view name) {
  const std::string& url = r.Path;
  // "/app/index.html" redirects to "./", the directory URL, which then serves the same index; the
  // query is kept.
  if (url.size() >= 11 && url.compare(url.size() - 11, 11, "/index.html") == 0) {
    localRedirect(w, r, "./");
    return;
  }
  Result<std::unique_ptr<File>> f = fsys.Open(name);
  if (!f) return openFailed(w, f.error());
  Result<FileInfo> info = (*f)->Stat();
  if (!info) return openFailed(w, info.error());
  if (info->IsDir) {
    // A directory URL without a trailing slash, e.g. "/app", redirects to "app/", which resolves
    // to "/app/".
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, std::string(baseName(url)) + "/");
      return;
    }
    // The name "." is the root, whose index is plain "index.html".
    std::string index = name == "." ? std::string("index.html") : std::string(name) + "/index.html";
    Result<std::unique_ptr<File>> idx = fsys.Open(index);
    // A directory without index.html gives 404; no listing is ever produced.
    if (!idx) return notFound(w);  // no listings
    f = std::move(idx);
    info = (*f)->Stat();
    if (!info || info->IsDir) return notFound(w);
  } else if (!url.empty() && url.back() == '/') {
    localRedirect(w, r, "../" + std::string(baseName(url)));
    return;
  }
  Result<std::string> content = (*f)->ReadAll();
  if (!content) return openFailed(w, content.error());
  // info->Name is passed, so a directory served by its index gets its type from the index file's
  // name.
  serveContent(w, r, info->Name, info->ModTime, *content);
}

}  // namespace quorvin::server::webui
