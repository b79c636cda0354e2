// A small HTTP/1.1 client over a plain socket for this package's tests: whole replies
// (Content-Length, chunked, or read to the end) and a stream reader that decodes a chunked body
// as it arrives. Waits are bounded. Test-only; one thread per object.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/net/net.h"
#include "base/text/text.h"

namespace quorvin::server::testhttp {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::text::EqualFold(k, name)) return v;
    return "";
  }
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (base::text::EqualFold(k, name)) out.push_back(v);
    return out;
  }
};

class Conn {
 public:
  // hostport: "127.0.0.1:41234".
  explicit Conn(const std::string& hostport) {
    auto hp = base::net::SplitHostPort(hostport);
    if (!hp) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hp->port)));
    ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& method, const std::string& target,
            const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
            bool close = true) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    for (const auto& [k, v] : headers) {
      req += k + ": " + v + "\r\n";
      host = host || base::text::EqualFold(k, "Host");
    }
    if (!host) req += "Host: 127.0.0.1\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) req += "Connection: close\r\n";
    req += "\r\n" + body;
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }

  // Sends bytes as they stand (a request of the test's own making, or more of its body).
  bool sendRaw(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads the status line and headers; false on time-out or end.
  bool readHead(Reply& r, int timeoutMs = 5000) {
    size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeoutMs)) return false;
    std::string head = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    if (status.size() < 12) return false;
    r.status = std::stoi(status.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos)
        r.headers.emplace_back(line.substr(0, colon), std::string(base::text::TrimSpace(line.substr(colon + 1))));
      pos = e + 2;
    }
    chunked_ = base::text::EqualFold(r.header("Transfer-Encoding"), "chunked");
    return true;
  }

  // Body bytes decoded so far (chunked framing removed).
  const std::string& body() const { return body_; }

  // Reads until the decoded body holds marker after position from; false on time-out or end.
  bool readUntil(const std::string& marker, size_t from = 0, int timeoutMs = 5000) {
    for (;;) {
      decode();
      if (body_.find(marker, from) != std::string::npos) return true;
      if (ended_ || !fill(timeoutMs)) return false;
    }
  }

  // Reads until the peer ends the body (last chunk, or the connection closes).
  bool readToEnd(int timeoutMs = 5000) {
    for (;;) {
      decode();
      if (ended_) return true;
      if (!fill(timeoutMs)) return eof_;
    }
  }

  // A whole reply on a "Connection: close" request.
  bool readReply(Reply& r, int timeoutMs = 5000) {
    if (!readHead(r, timeoutMs)) return false;
    std::string cl = r.header("Content-Length");
    if (!chunked_ && !cl.empty()) {
      size_t n = std::stoul(cl);
      while (raw_.size() < n)
        if (!fill(timeoutMs)) return false;
      r.body = raw_.substr(0, n);
      return true;
    }
    if (!readToEnd(timeoutMs)) return false;
    r.body = body_;
    return true;
  }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      if (!chunked_) ended_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }

  void decode() {
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      size_t e = raw_.find("\r\n");
      if (e == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, e), nullptr, 16);
      if (raw_.size() < e + 2 + size + 2) return;
      if (size == 0) {
        ended_ = true;
        raw_.clear();
        return;
      }
      body_ += raw_.substr(e + 2, size);
      raw_.erase(0, e + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_;
  std::string body_;
  bool chunked_ = false;
  bool ended_ = false;
  bool eof_ = false;
};

// One request on a fresh connection.
inline Reply Do(const std::string& hostport, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
  Reply r;
  Conn c(hostport);
  if (!c.ok() || !c.send(method, target, headers, body)) return r;
  if (!c.readReply(r)) r.status = -1;
  return r;
}

}  // namespace quorvin::server::testhttp
