/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds a port the kernel picks and
 * starts an accept thread, which starts one thread per connection running Serve. Serve parses each
 * request's head and its Content-Length body, records the request under mu_, then writes the
 * handler's reply and keeps reading the same connection for the next request. Stop writes one byte
 * to the wake pipe, which makes every poll in the acceptor and connection threads return; it then
 * joins all the threads and closes the descriptors.
 */
#include "server-core/notification/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace quorvin::servercore::notification::testing {

namespace {

// ASCII case-insensitive equality for header names, so "content-length" matches "Content-Length";
// the unsigned char cast keeps tolower defined for bytes above 127.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (SameName(h.name, name)) return h.value;
  // A missing header and one sent with an empty value both yield an empty string.
  return "";
}

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
  if (pipe(wake_) != 0) std::abort();
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address has port zero, so the kernel picks a free port, which getsockname then
  // reads back into port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0)
    std::abort();
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

std::string HttpTestServer::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpTestServer::Stop() {
  // The exchange makes any later call, such as the destructor after an explicit Stop, return at
  // once.
  if (stopping_.exchange(true)) return;
  char b = 0;
  (void)!write(wake_[1], &b, 1);
  // The wake byte is never read, so the pipe stays readable and wakes every current and later
  // poll. The acceptor is joined before threads_ is taken, so no connection thread can be added
  // after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  // Descriptors are closed only after every thread has returned, so no poll still waits on them.
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried. The wake pipe is checked
    // before accept, so Stop wins over a pending connection.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  std::string in;
  auto fill = [&]() -> bool {  // false when the peer closed or the server stops
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return (void)close(fd);
    ReceivedRequest req;
    std::string_view head(in.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // For "GET /ok HTTP/1.1", sp1 is 3 and sp2 is 7, so the target is the 3 characters from offset
    // 4: "/ok".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // Without a Content-Length header the body is empty.
    size_t length = 0;
    while (eol != std::string_view::npos) {
      size_t next = head.find("\r\n", eol + 2);
      std::string_view h = head.substr(eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
      size_t colon = h.find(':');
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
      if (SameName(h.substr(0, colon), "Content-Length")) length = std::strtoul(std::string(value).c_str(), nullptr, 10);
      eol = next;
    }
    in.erase(0, end + 4);
    while (in.size() < length)
      if (!fill()) return (void)close(fd);
    req.body = in.substr(0, length);
    // Bytes past the body stay in the buffer as the start of the next request on this connection.
    in.erase(0, length);
    {
      std::lock_guard lock(mu_);
      // The request is recorded before the handler runs, so requests() shows it even when no reply
      // ever comes.
      requests_.push_back(req);
    }
    CannedReply reply = handler_(req);
    if (reply.never_answer) {
      // Keeps reading until the peer closes or Stop wakes the pipe, then drops the connection
      // without any response.
      while (fill()) {
      }
      return (void)close(fd);
    }
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, Reason(reply.status));
    for (const HttpHeader& h : reply.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    // Content-Length is always appended from the body's size, after the handler's own headers.
    out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
    out += reply.body;
    size_t off = 0;
    while (off < out.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE.
      ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return (void)close(fd);
      off += static_cast<size_t>(n);
    }
  }
}

}  // namespace quorvin::servercore::notification::testing
