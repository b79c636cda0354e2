#include "server-core/notification/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text/text.h"

namespace quorvin::servercore::notification {

namespace {


bool TokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool HasHeader(const std::vector<HttpHeader>& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const HttpHeader& h) { return SameName(h.name, name); });
}

void DropHeader(std::vector<HttpHeader>& hs, std::string_view name) {
  std::erase_if(hs, [&](const HttpHeader& h) { return SameName(h.name, name); });
}

// "POST" -> "Post", as transport errors name the operation.
std::string OpName(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); i++) op += i == 0 ? method[i] : Lower(method[i]);
  return op;
}

// The address as errors may show it: a password in the user part becomes "***".
std::string StripPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}:***{}", url.substr(0, start), authority.substr(0, colon), url.substr(start + at));
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower;
  for (char c : host) lower += Lower(c);
  if (lower == "localhost" || lower.ends_with(".localhost") || lower == "::1") return true;
  if (!lower.starts_with("127.")) return false;
  return std::all_of(lower.begin(), lower.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('['))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct UrlParts {
  std::string scheme, host, port;
};

// Parses url with libcurl's parser; an error text when it does not parse.
Result<UrlParts> ParseURL(const std::string& url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return base::errors::New("net/url: invalid control character in URL");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::errors::New("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::errors::New(base::text::ToLower(curl_url_strerror(rc)));
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  return parts;
}

std::once_flag& GlobalInitOnce() {
  static std::once_flag once;
  return once;
}

// One exchange (no redirects followed).
struct Exchange {
  size_t cap = 0;
  std::string body;
  bool capped = false;
  int status = 0;
  bool headers_done = false;  // the final (non-1xx) header block arrived
  std::vector<HttpHeader> headers;

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    size_t len = size * n;
    size_t room = x->cap - x->body.size();
    if (len <= room) {
      x->body.append(data, len);
      return len;
    }
    // Enough read: keep what fits and let libcurl drop the connection instead of draining it.
    x->body.append(data, room);
    x->capped = true;
    return 0;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      x->headers.clear();
      x->headers_done = false;
      x->status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view code = line.substr(sp + 1, 3);
        if (auto v = base::text::ParseInt(code)) x->status = static_cast<int>(*v);
      }
    } else if (line.empty()) {
      if (x->status >= 200) x->headers_done = true;
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        x->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
      }
    }
    return size * n;
  }
};

struct Hop {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HopResult {
  Exchange x;
  std::string location;  // absolute, when the answer named one
  Error cause;           // transport failure
};

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool BodyExpected(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

Error TimeoutCause(bool scope_deadline) {
  if (scope_deadline) return base::context::DeadlineExceeded();
  return base::errors::Make("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                            {base::context::DeadlineExceeded()});
}

HopResult Perform(const Context& ctx, const Hop& hop, const UrlParts& parts, size_t cap,
                  int64_t client_deadline) {
  HopResult r;
  r.x.cap = cap;

  const std::optional<int64_t> scope_deadline = ctx.Deadline();
  const bool scope_binds = scope_deadline && *scope_deadline <= client_deadline;
  const int64_t deadline = scope_binds ? *scope_deadline : client_deadline;
  const int64_t left_ns = deadline - base::time::SteadyNanos();
  if (Error e = ctx.Err()) {
    r.cause = e;
    return r;
  }
  if (left_ns <= 0) {
    r.cause = TimeoutCause(scope_binds);
    return r;
  }

  CurlPtr easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    r.cause = base::errors::New("out of memory");
    return r;
  }
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((left_ns + 999'999) / 1'000'000));
  if (IsLoopbackHost(parts.host)) curl_easy_setopt(h, CURLOPT_PROXY, "");

  bool sends_body = false;
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    if (!hop.body.empty() || BodyExpected(hop.method)) {
      sends_body = true;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    }
  }

  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
  };
  for (const HttpHeader& hd : hop.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // Headers libcurl would add on its own and nobody asked for.
  add("Expect:");
  if (!HasHeader(hop.headers, "Accept")) add("Accept:");
  if (sends_body && !HasHeader(hop.headers, "Content-Type")) add("Content-Type:");
  SlistPtr headers(list, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (!HasHeader(hop.headers, "User-Agent")) curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvin");
  if (!HasHeader(hop.headers, "Accept-Encoding")) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.x);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.x);

  // The multi interface lets a cancelled scope wake the transfer at once.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    r.cause = base::errors::New("out of memory");
    return r;
  }
  CURLM* m = multi.get();
  auto undo = ctx.AfterFunc([m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  Error multi_err;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      multi_err = base::errors::New(curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Err()) {
      cancelled = true;
      break;
    }
    mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multi_err = base::errors::New(curl_multi_strerror(mc));
      break;
    }
  }
  undo();

  if (r.x.status >= 300 && r.x.status < 400) {
    char* loc = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) r.location = loc;
  }
  auto detach = [&] { curl_multi_remove_handle(m, h); };

  if (cancelled) {
    r.cause = ctx.Err();
  } else if (multi_err) {
    r.cause = multi_err;
  } else if (!finished) {
    r.cause = base::errors::New("transfer ended without a result");
  } else if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && r.x.capped)) {
    // Success.
  } else if (Error e = ctx.Err()) {
    r.cause = e;
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    r.cause = TimeoutCause(scope_binds);
  } else if (result == CURLE_COULDNT_RESOLVE_HOST) {
    r.cause = base::errors::New(fmt::format("dial tcp: lookup {}: no such host", parts.host));
  } else if (result == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    char* ip = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    std::string host = ip && *ip ? std::string(ip) : parts.host;
    std::string why = os_errno ? base::errors::ErrnoText(static_cast<int>(os_errno)) : curl_easy_strerror(result);
    r.cause = base::errors::New(fmt::format("dial tcp {}: connect: {}", JoinHostPort(host, parts.port), why));
  } else {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    // libcurl's texts name hosts, not addresses; make sure a token in the path never leaks.
    if (size_t at = text.find(hop.url); at != std::string::npos) text.replace(at, hop.url.size(), "the URL");
    r.cause = base::errors::New(std::move(text));
  }
  detach();
  return r;
}

bool FollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<HttpResponse> Finish(HopResult& r) {
  HttpResponse resp;
  resp.status = r.x.status;
  resp.headers = std::move(r.x.headers);
  resp.body = std::move(r.x.body);
  return resp;
}

// A header that carries credentials goes to a redirect target only on the same host or below.
bool KeepsCredentials(std::string_view from, std::string_view to) {
  std::string f, t;
  for (char c : from) f += Lower(c);
  for (char c : to) t += Lower(c);
  return f == t || (t.size() > f.size() && t.ends_with(f) && t[t.size() - f.size() - 1] == '.');
}

}  // namespace

const Error& ErrInvalidRequest() {
  static const Error e = base::errors::New("invalid request");
  return e;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return TokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (SameName(h.name, name)) return h.value;
  return "";
}

HttpClient::HttpClient(HttpClientOptions opts) : opts_(opts) {
  std::call_once(GlobalInitOnce(), [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req, size_t max_body) const {
  if (!ValidHeaderName(req.method))
    return base::errors::Make(fmt::format("net/http: invalid method {}", base::text::Quote(req.method)),
                              {ErrInvalidRequest()});
  const std::string op = OpName(req.method);
  auto fail = [&](const std::string& url, Error cause) -> Error {
    std::string shown = StripPassword(url);
    std::string text = fmt::format("{} {}: {}", op, base::text::Quote(shown), cause.text());
    return base::errors::Typed(HttpError{op, shown, cause}, std::move(text), {cause});
  };

  Result<UrlParts> parts = ParseURL(req.url);
  if (!parts)
    return base::errors::Make(
        fmt::format("parse {}: {}", base::text::Quote(StripPassword(req.url)), parts.error().text()),
        {ErrInvalidRequest()});

  for (const HttpHeader& h : req.headers) {
    if (!ValidHeaderName(h.name))
      return fail(req.url, base::errors::New(fmt::format("net/http: invalid header field name {}",
                                                         base::text::Quote(h.name))));
    if (!ValidHeaderValue(h.value))
      return fail(req.url, base::errors::New(fmt::format("net/http: invalid header field value for {}",
                                                         base::text::Quote(h.name))));
  }

  const int64_t deadline = base::time::SteadyNanos() + opts_.timeout.count();
  Hop hop{req.method, req.url, req.headers, req.body};
  if (hop.method == "GET" || hop.method == "HEAD") hop.body.clear();
  for (int redirects = 0;; redirects++) {
    if (parts->scheme != "http" && parts->scheme != "https")
      return fail(hop.url, base::errors::New(fmt::format("unsupported protocol scheme {}",
                                                         base::text::Quote(parts->scheme))));
    if (parts->host.empty()) return fail(hop.url, base::errors::New("http: no Host in request URL"));

    HopResult r = Perform(ctx, hop, *parts, max_body, deadline);
    const bool redirect = FollowedRedirect(r.x.status) && !r.location.empty();
    if (r.cause) {
      // The answer's head arrived and only its body failed: what was read is the answer.
      if (r.x.headers_done && !redirect) return Finish(r);
      return fail(hop.url, r.cause);
    }
    if (!redirect) return Finish(r);
    if (redirects + 1 > opts_.max_redirects)
      return fail(r.location, base::errors::New(fmt::format("stopped after {} redirects", opts_.max_redirects)));

    Result<UrlParts> next = ParseURL(r.location);
    if (!next) return fail(hop.url, base::errors::New("failed to parse Location header"));
    if (r.x.status == 301 || r.x.status == 302 || r.x.status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      if (!hop.body.empty() || hop.method == "GET") {
        DropHeader(hop.headers, "Content-Type");
        DropHeader(hop.headers, "Content-Length");
      }
      hop.body.clear();
    }
    if (!KeepsCredentials(parts->host, next->host)) {
      for (std::string_view name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"})
        DropHeader(hop.headers, name);
    }
    hop.url = r.location;
    parts = std::move(next);
  }
}

}  // namespace quorvin::servercore::notification
