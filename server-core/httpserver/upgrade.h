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

// For the new owner of a connection: when one of its operations on an I/O thread ends in an
// exception, the thread logs the exception once, with the peer named here, and runs on. Call it
// on that thread as the owner's state for the connection is given up (from a destructor).
void NoteDroppedPeer(std::string_view peer);

}  // namespace quorvin::servercore::httpserver
