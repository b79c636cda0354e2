// One HTTP/2 connection of the client, on libnghttp2 fed through memory (mem_recv/mem_send) so
// that the bytes still travel over the netio stream the client dialled (guard, proxy, tunnel).
// Many requests share it as streams. A TLS stream allows one call at a time, so there is no
// reader thread: whichever caller needs bytes drives the connection (writes what nghttp2 has
// queued, reads one chunk, feeds it), and the others wait for the driver to hand over. A caller
// with a request to send while the driver sits in a read wakes that read through the stream's
// read deadline, so a quiet stream does not hold back its neighbours' requests.
#pragma once

#include <nghttp2/nghttp2.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/internal/httpclient/client.h"

namespace quorvin::agent::httpclient {

class h2conn : public std::enable_shared_from_this<h2conn> {
 public:
  struct stream {
    int32_t id = 0;
    int status = 0;
    bool headers_done = false;
    bool ended = false;  // END_STREAM seen
    std::map<std::string, std::string> headers;
    std::string data;  // received and not yet read
    std::string req_body;
    size_t req_off = 0;
    Error err;            // reset, refused or the connection's failure
    bool refused = false;  // the server did not process it: safe to send again
  };

  // Sends the connection preface over s (already past TLS with "h2" chosen).
  static Result<std::shared_ptr<h2conn>> Start(const Context& ctx, std::unique_ptr<netio::Stream> s);
  ~h2conn();

  // Sends the request and waits for its response headers. retry is set when the request may be
  // sent again on a new connection: refused by the server, or a pooled connection found gone.
  Result<Response> RoundTrip(const Context& ctx, const Request& req, const base::net::URL& u, bool pooled,
                             bool& retry);
  // Takes new streams: alive and no GOAWAY received.
  bool Usable();
  // No open stream since the returned steady instant; 0 while streams are open.
  int64_t IdleSince();
  void Close();

  // For the body.
  Result<size_t> Read(const Context& ctx, stream& st, std::span<char> buf);
  void Finish(stream& st);

  // nghttp2 callbacks.
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static ssize_t readReqBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* src, void* self);

 private:
  explicit h2conn(std::unique_ptr<netio::Stream> s) : s_(std::move(s)) {}
  // Drives the connection or waits for the driver until ready() holds (under mu_).
  Error pump(const Context& ctx, std::unique_lock<std::mutex>& lk, const std::function<bool()>& ready);
  Error flush(const Context& ctx, std::unique_lock<std::mutex>& lk);
  // Ends the connection; streams up to up_to fail with e (or what a GOAWAY announced).
  void fail(const Error& e, int32_t up_to = INT32_MAX);
  void kick();

  std::unique_ptr<netio::Stream> s_;
  nghttp2_session* session_ = nullptr;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;     // a caller is driving the connection
  bool reading_ = false;  // the driver sits in a read
  bool kicked_ = false;   // its read was woken to send
  bool dead_ = false;
  bool goaway_ = false;
  uint32_t goaway_code_ = 0;
  Error dead_err_;
  std::map<int32_t, std::shared_ptr<stream>> streams_;
  int64_t idle_since_ = 0;
};

}  // namespace quorvin::agent::httpclient
