// A connection a handler took over with ResponseWriter::Upgrade: the byte stream (plain TCP or
// TLS, with its strand as executor) and the request that asked for it, ready for a WebSocket
// accept. The new owner runs all I/O on the stream's executor, the server's I/O threads.
#pragma once

#include <variant>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "server-core/httpserver/httpserver.h"

namespace quorvin::servercore::httpserver {

using PlainStream = boost::beast::tcp_stream;
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class Upgraded {
 public:
  std::variant<PlainStream, TLSStream> Stream;
  boost::beast::http::request<boost::beast::http::string_body> Req;
  // Bytes that arrived after the request (normally none: the client waits for the answer).
  boost::beast::flat_buffer Buffer;

  Upgraded(std::variant<PlainStream, TLSStream> s,
           boost::beast::http::request<boost::beast::http::string_body> req,
           boost::beast::flat_buffer buf)
      : Stream(std::move(s)), Req(std::move(req)), Buffer(std::move(buf)) {}
};

}  // namespace quorvin::servercore::httpserver
