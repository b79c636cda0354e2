// The update check's HTTP client: one GET, bounded by a total time-out and the caller's Context,
// reading at most a given number of body bytes. Over libcurl; safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::servercore::updatecheck {

using base::Context;
using base::Error;
using base::Result;

struct Response {
  int status = 0;
  std::string body;  // at most the requested number of bytes
};

// GETs url with "Accept: application/json". Any status is a response; a transport failure or the
// end of ctx is an error.
using HTTPClient = std::function<Result<Response>(const Context& ctx, const std::string& url, size_t max_body)>;

// The default client: redirects followed (at most 10), the whole exchange within timeout.
HTTPClient CurlClient(base::time::Duration timeout);

}  // namespace quorvin::servercore::updatecheck
