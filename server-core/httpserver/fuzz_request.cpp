// Raw bytes from one client, through a live listener on 127.0.0.1 up to the handler: the request
// line, header fields, bodies (chunked too) and pipelined requests, as a hostile client would
// send them. The client half-closes after the input and reads what comes back until the server
// closes. A crash, a sanitizer report or a listener that stops answering is a finding.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "server-core/httpserver/httpserver.h"

namespace {

using namespace quorvin::servercore::httpserver;

// What a router does with a request before it picks a route.
void Handle(ResponseWriter& w, Request& r) {
  std::string out = r.Method + " " + r.Path + "?" + r.QueryValue("site") + " host=" + r.Host;
  out += " cookie=" + std::to_string(r.Header.Get("Cookie").size());
  out += " body=" + std::to_string(r.Body.size());
  w.Header().Set("Content-Type", "text/plain");
  if (r.Path == "/stream") {
    (void)w.Write(out);
    (void)w.Flush();
  }
  w.WriteHeader(r.Path == "/missing" ? 404 : 200);
  (void)w.Write(out);
}

uint16_t Port() {
  // Never destroyed: at exit the statics a stop needs may be gone already.
  static Server* srv = [] {
    Options o;
    o.HeaderTimeout = quorvin::base::time::Second * 2;
    o.BodyTimeout = quorvin::base::time::Second * 2;
    o.WriteTimeout = quorvin::base::time::Second * 2;
    o.MaxBodyBytes = 1u << 20;
    o.BodyLimit = [](const Request& r) -> size_t { return r.Path.starts_with("/small") ? 16 : 1u << 20; };
    auto s = Server::Start(o, Handle);
    if (!s) std::abort();
    return s->release();
  }();
  std::string addr = srv->Addr();
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t port = Port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();  // the listener died
  size_t sent = 0;
  bool half_closed = false;
  char buf[16384];
  for (;;) {
    if (sent == size && !half_closed) {
      ::shutdown(fd, SHUT_WR);
      half_closed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (half_closed ? 0 : POLLOUT)), 0};
    // The server ends every connection within its time-outs; a minute of silence is a hang.
    int n = ::poll(&p, 1, 60000);
    if (n == 0) std::abort();
    if (n < 0) break;
    if (p.revents & POLLIN) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
    } else if (p.revents & POLLOUT) {
      ssize_t put = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0) break;  // the server closed: what is left is not read
      sent += static_cast<size_t>(put);
    } else {
      break;
    }
  }
  // No TIME_WAIT on this side: a long run would use up the local ports.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  return 0;
}
