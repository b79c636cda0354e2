// The probes' HTTP client over the agent's network layer: the caller supplies the dial function
// (direct through the guard, through a proxy, or inside a tunnel), so every connection goes
// where the probe policy allows. On TLS it offers "h2" and "http/1.1" by ALPN and speaks
// HTTP/2 when the server picks it; cleartext is HTTP/1.1. It keeps idle HTTP/1.1 connections
// per origin for reuse and one HTTP/2 connection per origin that all requests share as streams
// (replaced once it is closed or the server sent GOAWAY), follows redirects itself with a hook
// that may refuse each one, decodes gzip bodies, and reports failures as `Get "url": cause`; a
// reset stream or a GOAWAY fails like a reset connection (ECONNRESET). A Client is shared by
// many threads; a Response belongs to one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/netio/netio.h"
#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/net/net.h"
#include "base/time/time.h"

namespace quorvin::agent::httpclient {

using base::Context;
using base::Error;
using base::Result;

using DialFunc = std::function<Result<std::unique_ptr<netio::Stream>>(const Context&, std::string_view network,
                                                                      std::string_view address)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::string host;  // sent as Host instead of the URL's; kept only across relative redirects
  std::vector<std::pair<std::string, std::string>> headers;  // names in canonical form
  std::string body;
};

class Body;
class h2conn;

struct Response {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::map<std::string, std::string> headers;  // canonical names; the last of repeats
  std::string final_url;
  std::string protocol;  // "HTTP/1.1" or "HTTP/2.0"
  std::unique_ptr<Body> body;
};

// Reads a response body; Close (or the destructor) returns a fully read connection to the pool
// and closes any other.
class Body {
 public:
  virtual ~Body() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
  virtual void Close() = 0;
};

struct Options {
  DialFunc dial;
  bool insecure_skip_verify = false;
  std::string root_ca_pem;  // empty: the system's roots
  size_t max_idle = 100;
  base::time::Duration idle_timeout = base::time::Second * 90;
  base::time::Duration tls_handshake_timeout = base::time::Second * 10;
  // Called before following each redirect with its URL and the number of requests made so far;
  // an error ends the request with it. Absent: redirects are returned as responses.
  std::function<Error(const base::net::URL& next, int requests_made)> check_redirect;
};

// "Content-Type" from "content-type"; a name that is not a token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);
// A method or header name must be a token, a value must hold no CR, LF or NUL.
Error ValidateRequest(const Request& r);

class Client {
 public:
  explicit Client(Options o) : o_(std::move(o)) {}
  ~Client() { CloseIdleConnections(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request, following redirects through the hook. Returns once the response headers
  // arrived; the body is read through the Response.
  Result<Response> Do(const Context& ctx, const Request& req);
  void CloseIdleConnections();

  // Internal: a connection given back after its body was read to the end.
  void putIdle(const std::string& key, std::unique_ptr<netio::Stream> s);

 private:
  Result<Response> roundTrip(const Context& ctx, const Request& req, const base::net::URL& u);
  std::unique_ptr<netio::Stream> takeIdle(const std::string& key);
  std::shared_ptr<h2conn> sharedH2(const std::string& key);

  Options o_;
  std::mutex mu_;
  struct idleConn {
    std::string key;
    std::unique_ptr<netio::Stream> s;
    int64_t since = 0;
  };
  std::vector<idleConn> idle_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<h2conn>> h2_;  // guarded by mu_; by origin
};

}  // namespace quorvin::agent::httpclient
