// The outgoing HTTP client of notifications (webhooks and chat services), over libcurl. One
// request at a time per call: a total time-out from connecting to the last byte read, the
// caller's Context honoured at once, redirects followed like a browser-less client would (at most
// 10), and at most a given number of answer bytes read before the connection is dropped.
// Header names and values are checked before anything is sent. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::servercore::notification {

using base::Context;
using base::Error;
using base::Result;

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::string body;                 // GET and HEAD send none
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final answer, in arrival order
  std::string body;                 // at most the requested number of bytes
  // The first value of a header, matched without regard to case; empty when missing.
  std::string Header(std::string_view name) const;
};

// A failure while sending: Op is the method with only its first letter upper case ("Post"),
// URL the request's address without any password. Text: `Post "URL": cause`. Callers that must
// not show the address (it may carry a token) keep only Cause.
struct HttpError {
  std::string Op;
  std::string URL;
  Error Cause;
};

// The request could not be formed (a method that is not a token, a URL that does not parse);
// nothing was sent. Test with errors::Is.
const Error& ErrInvalidRequest();

// True for a non-empty HTTP token (the characters allowed in methods and header names).
bool ValidHeaderName(std::string_view name);
// False when the value holds a control character other than tab (CR, LF and NUL included).
bool ValidHeaderValue(std::string_view value);
// "content-type" -> "Content-Type"; a name that is not a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct HttpClientOptions {
  // Covers connecting, TLS, redirects and reading the answer.
  base::time::Duration timeout = base::time::Second * 10;
  // Redirects followed before the request fails.
  int max_redirects = 10;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});

  // Sends req and reads at most max_body bytes of the answer. Any status is a result, not an
  // error. A failure to read the answer body once its headers arrived is not an error either:
  // the response holds what was read. Request-forming failures wrap ErrInvalidRequest; every
  // other failure carries an HttpError whose Cause is the scope's error when ctx ended, or
  // wraps DeadlineExceeded when the client's own time-out passed.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, size_t max_body) const;

  const HttpClientOptions& options() const { return opts_; }

 private:
  HttpClientOptions opts_;
};

}  // namespace quorvin::servercore::notification
