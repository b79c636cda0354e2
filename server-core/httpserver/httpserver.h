// The HTTP/1.1 listener the API and the agent hub sit on: Boost.Beast over Asio on a few I/O
// threads, keep-alive, optional TLS from certificate files. No client can hold it: a request's
// header must come within 10 s, its body must keep coming at a useful pace, a reply must be taken
// within 30 s, headers and bodies have limits, and past a ceiling of connections those that
// waited longest for their client are closed. Each request runs its Handler on a worker thread of
// a bounded pool (never an I/O thread), so handlers may block; the request's Context ends when
// the client leaves or the server stops. A handler may stream (Flush) or take the connection over
// (Upgrade, see upgrade.h). Server is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::servercore::httpserver {

using base::Context;
using base::Error;
using base::Result;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request, its body read whole (up to Options::MaxBodyBytes).
struct Request {
  std::string Method;     // "GET", as sent
  std::string Target;     // the request target as sent: "/api/v1/agents?site=x"
  std::string Path;       // the target's path, percent-decoded
  std::string RawPath;    // the target's path as sent
  std::string RawQuery;   // after "?", without it; "" when none
  int ProtoMinor = 1;     // HTTP/1.<ProtoMinor>
  Headers Header;
  std::string Host;       // the Host header
  std::string Body;
  std::string RemoteAddr; // "ip:port" of the peer ("[v6]:port")
  std::string LocalAddr;  // "ip:port" the connection came in on
  bool TLS = false;
  // Ends when the client goes away, a write to it fails, or the server stops forcibly.
  Context Ctx;

  // The first value of the query parameter, decoded ("+" is a space); "" when absent.
  std::string QueryValue(std::string_view name) const;
  // Whether the query names the parameter at all (even with an empty value).
  bool HasQuery(std::string_view name) const;
};

// Query text ("a=1&b=x+y") as decoded name/value pairs in order. Malformed escapes are kept as
// they stand.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Percent-decoding; plus_as_space for query components.
std::string Unescape(std::string_view s, bool plus_as_space);

class Upgraded;  // upgrade.h

// How a handler answers. Not thread-safe: only the handler's own thread uses it.
// Set Header() fields, then WriteHeader (optional, 200 by default), then Write body bytes.
// Unless the handler Flushes, the reply is buffered and sent whole with a Content-Length when
// the handler returns. Flush sends what is there at once: the status and headers first
// (chunked, unless the handler set Content-Length), then the bytes; later writes go out at the
// next Flush or when the handler returns. HEAD replies and 1xx/204/304 carry no body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call wins; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Fails only once the reply is being streamed and the client went away.
  virtual Error Write(std::string_view data) = 0;
  virtual Error Flush() = 0;
  // Takes the connection over (a WebSocket hand-off). Nothing may have been written; afterwards
  // the writer is dead and the server forgets the connection. Fails when already written.
  virtual Result<std::unique_ptr<Upgraded>> Upgrade() = 0;
  // The status sent or to be sent (200 when WriteHeader was not called).
  virtual int Status() const = 0;
};

// Runs on a worker thread, one call per request. Returning ends the reply.
using Handler = std::function<void(ResponseWriter&, Request&)>;

struct Options {
  // "host:port" (an IP address or a name; "[v6]:port"); port 0 picks a free port (Server::Addr
  // tells which). An empty host listens on every address.
  std::string Addr = "127.0.0.1:0";
  // PEM files; both set turns TLS on for every connection.
  std::string CertFile;
  std::string KeyFile;
  int IOThreads = 2;
  // Handlers run on at most this many worker threads; further requests wait for one in arrival
  // order. Handlers mostly wait for the store's seven connections: a worker that finishes takes
  // the next waiting request without sleeping, while a handler that waits for a connection
  // sleeps and must be woken, so threads beyond the connections add switches, not work. A
  // handler that streams or takes its connection over leaves the count.
  int MaxWorkers = 8;
  // From the moment the server waits for a request (keep-alive idle time included) to the end
  // of its header.
  base::time::Duration HeaderTimeout = base::time::Second * 10;
  // A request body that brings no new byte for this long ends its connection.
  base::time::Duration BodyTimeout = base::time::Second * 10;
  // A body must also come at a useful pace: all of it within BodyGrace of its first read, plus
  // a second for every BodyMinRate bytes that arrived. A slower one answers 408 and its
  // connection is closed. 0 turns the pace check off.
  base::time::Duration BodyGrace = base::time::Second * 20;
  size_t BodyMinRate = 500;
  // A reply (or any part of a streamed one) the client does not take within this ends its
  // connection.
  base::time::Duration WriteTimeout = base::time::Second * 30;
  // Bodies over this answer 413.
  size_t MaxBodyBytes = 32u << 20;
  // What the bodies of all requests may hold together, from before their first byte is read to
  // the end of their handlers. A body takes all the room it may need at once: its Content-Length,
  // or its limit when it comes chunked (what it did not use goes back once it is read). One that
  // does not fit waits for room, reading nothing; one still waiting after BodyTimeout, or larger
  // than its share, answers 503 and its connection is closed. Bodies over 64 KiB leave an eighth
  // of the budget to smaller ones, and bodies of requests without a login (see LoggedIn) share
  // at most half of it.
  size_t MaxBodyBytesTotal = size_t(64) << 20;
  // A body that may take no more than this (its Content-Length, or its limit when chunked) is
  // read without asking the budget, as a header is: its memory is bounded per connection like a
  // header's, and a login (whose route takes 4 KiB) is never kept waiting behind other clients'
  // bodies. 0: every body asks.
  size_t UnbudgetedBodyBytes = size_t(4) << 10;
  // When set, whether a request comes with a login the server knows, asked once its header is in
  // when it has a body. Runs on an I/O thread, so it must not block. Unset: every request counts
  // as logged in.
  std::function<bool(const Request&)> LoggedIn;
  // When set, the body limit of one request, asked once its header is in (the Request has no
  // Body yet); at most MaxBodyBytes applies. A larger Content-Length answers 413 before any of
  // the body is read, and so does a chunked body once it grows past the limit.
  std::function<size_t(const Request&)> BodyLimit;
  // The request line and header fields together (and a chunked body's trailer); more answers
  // 431. A connection's read buffer never grows past this.
  size_t MaxHeaderBytes = 64u << 10;
  // Open connections before the oldest ones waiting for their client are closed to make room;
  // 0: three quarters of the open-file limit the process has when the server starts.
  size_t MaxConns = 0;
};

// Raises the process's soft open-file limit to its hard limit, so that connections rather
// than a low default decide when the listener runs out of descriptors. Returns the new limit.
uint64_t RaiseOpenFileLimit();

class Server {
 public:
  // Binds and starts serving at once. Fails when the address cannot be bound or the
  // certificate files cannot be read.
  static Result<std::unique_ptr<Server>> Start(Options opts, Handler handler);
  ~Server();  // Stop(an ended context) when not stopped yet
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "127.0.0.1:41234" ("[::1]:41234" for IPv6).
  std::string Addr() const;
  bool TLS() const;

  // Graceful stop: stops accepting, closes idle connections, lets requests in progress finish
  // until ctx ends, then cancels their contexts and closes their connections, waits for every
  // handler to return, and ends the I/O threads. Connections taken over by Upgrade are not
  // waited for: close them first (their I/O stops with the threads). Idempotent.
  void Stop(const Context& ctx);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of a status code ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

}  // namespace quorvin::servercore::httpserver
