// The transport under the SMTP client: one TCP connection to a mail server, plain and then
// possibly upgraded to TLS, read line by line. Every wait (name lookup, connect, handshake,
// read, write) ends at the connection's deadline or as soon as the caller's Context ends, so no
// step of an exchange can outlast either. Belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quorvin::servercore::notification {

class SmtpConn {
 public:
  explicit SmtpConn(const base::Context& ctx);
  ~SmtpConn();
  SmtpConn(const SmtpConn&) = delete;
  SmtpConn& operator=(const SmtpConn&) = delete;

  // Steady-clock instant (time::SteadyNanos scale) at which every wait gives up.
  void SetDeadline(int64_t steady_ns) { deadline_ = steady_ns; }
  int64_t deadline() const { return deadline_; }

  // Resolves host and connects to the first of its addresses that answers.
  base::Error Dial(const std::string& host, const std::string& port);
  // Switches the connection to TLS 1.2 or later, verifying the server's certificate for host
  // against ca_file (empty: the system's store). Unread plain text is dropped.
  base::Error StartTLS(const std::string& host, const std::string& ca_file);
  bool tls() const { return ssl_ != nullptr; }

  base::Error WriteAll(std::string_view data);
  // One line without its line end; refuses a line longer than max bytes.
  base::Result<std::string> ReadLine(size_t max);

 private:
  // Waits until the socket is ready for events; fails at the deadline or when the Context ends.
  base::Error Wait(short events);
  base::Error Ended() const;
  base::Result<size_t> ReadSome(char* buf, size_t n);

  base::Context ctx_;
  int64_t deadline_ = 0;
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd written when the Context ends
  std::function<void()> stop_waking_;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;  // read but not yet returned
};

}  // namespace quorvin::servercore::notification
