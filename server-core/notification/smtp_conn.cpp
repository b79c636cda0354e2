/*
 * Drives one SMTP connection over a non-blocking socket. Dial resolves the host on a detached
 * thread and connects; StartTLS puts OpenSSL over the same descriptor through a custom BIO;
 * WriteAll, ReadSome and ReadLine go through TLS once ssl_ is set and through plain send/recv
 * before that. Every blocking point goes through WaitFd, which polls the awaited descriptor
 * together with wake_fd_, an eventfd written when the Context ends, and gives up at deadline_.
 * Dial must come first, because the other steps use fd_. Bytes read past a line end stay in in_
 * for the next ReadLine.
 */
#include "server-core/notification/smtp_conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/time/time.h"

namespace quorvin::servercore::notification {
namespace {

using base::Error;
using base::Result;
namespace errors = base::errors;

Error SysError(std::string_view op, int errnum) {
  return errors::New(fmt::format("smtp: {}: {}", op, errors::ErrnoText(errnum)));
}

// The latest OpenSSL error of this thread, for a failed TLS step.
std::string TlsReason() {
  // ERR_get_error takes one entry from this thread's queue and the clear drops the rest, so an
  // older failure cannot surface in a later TLS step; an empty queue yields "failed".
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Socket I/O for OpenSSL that never raises SIGPIPE on a connection the server closed (OpenSSL's
// own socket BIO writes with write(2)).
int BioWrite(BIO* b, const char* data, int len) {
  // Retry flags are set only for EAGAIN, EWOULDBLOCK or EINTR, so OpenSSL reports
  // SSL_ERROR_WANT_WRITE and the caller polls; any other -1 is a hard error.
  BIO_clear_retry_flags(b);
  // The data slot holds the socket number itself, stored by StartTLS, not a pointer.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Same as BioWrite for reads: a would-block result makes OpenSSL report SSL_ERROR_WANT_READ, and a
// recv of 0 passes through as end of stream.
int BioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// Flush succeeds as a no-op because writes go straight to send; every other command is answered 0,
// unsupported.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  // Built once on first use by a static initialiser and shared by all connections;
  // BIO_get_new_index gives it a type number of its own.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvin smtp socket");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, BioCreate);
    return bm;
  }();
  return m;
}

// getaddrinfo has no time limit of its own, so it runs on a thread of its own; a caller that
// stops waiting leaves the thread to finish into the shared state.
struct Lookup {
  std::mutex mu;
  int done_fd = -1;
  int rc = 0;
  // Raw bytes are copied because freeaddrinfo releases the originals; families[i] belongs to
  // addrs[i].
  std::vector<std::vector<char>> addrs;  // sockaddr bytes, in the resolver's order
  std::vector<int> families;
  // Runs when the last of Dial and the lookup thread drops its shared_ptr, so done_fd stays open
  // for the thread's final write even after Dial gave up.
  ~Lookup() {
    if (done_fd >= 0) ::close(done_fd);
  }
};

// Host and port are taken by value so the detached thread owns its copies. AI_NUMERICSERV means no
// service-name lookup.
void RunLookup(std::shared_ptr<Lookup> l, std::string host, std::string port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  {
    std::lock_guard lock(l->mu);
    l->rc = rc;
    for (addrinfo* a = res; rc == 0 && a != nullptr; a = a->ai_next) {
      const char* p = reinterpret_cast<const char*>(a->ai_addr);
      l->addrs.emplace_back(p, p + a->ai_addrlen);
      l->families.push_back(a->ai_family);
    }
  }
  if (res != nullptr) ::freeaddrinfo(res);
  // Written after the results are stored and the lock released, so a readable done_fd means the
  // data is complete.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(l->done_fd, &one, sizeof one);
}

}  // namespace

SmtpConn::SmtpConn(const base::Context& ctx) : ctx_(ctx) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ >= 0) {
    stop_waking_ = ctx_.AfterFunc([fd = wake_fd_] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
}

SmtpConn::~SmtpConn() {
  // The Context callback is stopped before wake_fd_ is closed, because that callback writes to it.
  // SSL_free also frees the BIO given to SSL_set_bio; the socket is closed on its own.
  if (stop_waking_) stop_waking_();
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(ssl_ctx_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The Context is checked before the clock, so a cancelled call reports the Context's error even
// past the deadline.
Error SmtpConn::Ended() const {
  if (Error e = ctx_.Err()) return errors::Wrap(e, "smtp");
  if (base::time::SteadyNanos() >= deadline_)
    return errors::Make("smtp: i/o timeout", {base::context::DeadlineExceeded()});
  return Error();
}

// Waits on fd (the socket unless given) and on the Context's wake-up, at most until the deadline.
static Error WaitFd(int fd, short events, int wake_fd, int64_t deadline, const base::Context& ctx) {
  // A wake-up on wake_fd_ or an EINTR just loops back here, where the Context check turns it into
  // an error.
  for (;;) {
    if (Error e = ctx.Err()) return errors::Wrap(e, "smtp");
    const int64_t left = deadline - base::time::SteadyNanos();
    if (left <= 0) return errors::Make("smtp: i/o timeout", {base::context::DeadlineExceeded()});
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // Rounds up so a sub-millisecond remainder is not a zero-timeout busy poll: 1,500,000 ns left
    // gives 2 ms. The 60 s cap only forces a recheck.
    const int ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000));
    int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, ms);
    if (r < 0 && errno != EINTR) return SysError("poll", errno);
    // Any revents on the awaited descriptor, POLLERR or POLLHUP included, ends the wait; the next
    // call reports the real error.
    if (r > 0 && fds[0].revents != 0) return Error();
  }
}

Error SmtpConn::Wait(short events) { return WaitFd(fd_, events, wake_fd_, deadline_, ctx_); }

Error SmtpConn::Dial(const std::string& host, const std::string& port) {
  // Without the wake-up eventfd, waits could not end when the Context does.
  if (wake_fd_ < 0) return SysError("eventfd", errno);
  auto lookup = std::make_shared<Lookup>();
  lookup->done_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (lookup->done_fd < 0) return SysError("eventfd", errno);
  // Detached so a resolver that hangs cannot delay the return; the thread's shared_ptr keeps
  // Lookup alive.
  std::thread(RunLookup, lookup, host, port).detach();
  if (Error e = WaitFd(lookup->done_fd, POLLIN, wake_fd_, deadline_, ctx_)) return e;

  std::vector<std::vector<char>> addrs;
  std::vector<int> families;
  {
    std::lock_guard lock(lookup->mu);
    if (lookup->rc != 0)
      return errors::New(fmt::format("smtp: lookup {}: {}", host, ::gai_strerror(lookup->rc)));
    addrs = lookup->addrs;
    families = lookup->families;
  }
  const std::string where = fmt::format("dial tcp {}:{}", host, port);
  // Stays the result when the resolver returns no address; otherwise it holds the error of the
  // latest address tried.
  Error last = errors::New(fmt::format("smtp: {}: no address", where));
  for (size_t i = 0; i < addrs.size(); ++i) {
    int fd = ::socket(families[i], SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = SysError(where, errno);
      continue;
    }
    // Set before connecting so Wait polls this socket.
    fd_ = fd;
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(addrs[i].data()), static_cast<socklen_t>(addrs[i].size()));
    int err = r == 0 ? 0 : errno;
    // A non-blocking connect returns EINPROGRESS. Writability then marks completion, and SO_ERROR
    // holds the outcome, 0 for success.
    if (err == EINPROGRESS) {
      if (Error e = Wait(POLLOUT)) return e;  // the deadline or the caller ended it: no next address
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) return Error();
    last = SysError(where, err);
    ::close(fd);
    fd_ = -1;
  }
  return last;
}

Error SmtpConn::StartTLS(const std::string& host, const std::string& ca_file) {
  in_.clear();  // nothing the server sent before the handshake may count as sent under TLS
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  if (ssl_ctx_ == nullptr) return errors::New("smtp: tls: " + TlsReason());
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER and no callback, an unverified chain fails the handshake; the verify
  // result below names the reason.
  SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ssl_ctx_)
                                     : SSL_CTX_load_verify_locations(ssl_ctx_, ca_file.c_str(), nullptr);
  if (loaded != 1) return errors::New("smtp: tls: trusted certificates: " + TlsReason());

  ssl_ = SSL_new(ssl_ctx_);
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) return errors::New("smtp: tls: " + TlsReason());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl_, bio, bio);

  // The certificate must name the host we were told: an address literal by IP, a name by DNS.
  in6_addr probe;
  // in6_addr is large enough for either family's parse, so one buffer serves both probes.
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), &probe) == 1;
  if (literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1)
      return errors::New("smtp: tls: " + TlsReason());
  } else {
    // SNI carries names, not address literals, so it is set only here; SSL_set1_host makes the
    // handshake check the certificate against host.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    if (SSL_set1_host(ssl_, host.c_str()) != 1) return errors::New("smtp: tls: " + TlsReason());
  }

  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return Error();
    int e = SSL_get_error(ssl_, r);
    // The handshake pauses whenever the socket would block and resumes after polling in the
    // direction OpenSSL asks for.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error w = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return w;
      continue;
    }
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return errors::New(fmt::format("smtp: tls: certificate of {}: {}", host, X509_verify_cert_error_string(verify)));
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0) return SysError("tls", errno);
    return errors::New("smtp: tls: " + TlsReason());
  }
}

Error SmtpConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (Error e = Ended()) return e;
    if (ssl_ != nullptr) {
      // At most 1 MiB per call, so the length fits SSL_write's int.
      int r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (r > 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (Error w = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return w;
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && errno != 0) return SysError("write", errno);
      return errors::New("smtp: write: " + TlsReason());
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error w = Wait(POLLOUT)) return w;
    } else if (errno != EINTR) {
      return SysError("write", errno);
    }
  }
  return Error();
}

Result<size_t> SmtpConn::ReadSome(char* buf, size_t n) {
  for (;;) {
    if (Error e = Ended()) return e;
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      if (r > 0) return static_cast<size_t>(r);
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (Error w = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return w;
        continue;
      }
      // A TLS close, or an end of stream with no errno set, counts as the server closing.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0))
        return errors::New("smtp: connection closed by the server");
      if (e == SSL_ERROR_SYSCALL) return SysError("read", errno);
      return errors::New("smtp: read: " + TlsReason());
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return errors::New("smtp: connection closed by the server");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error w = Wait(POLLIN)) return w;
    } else if (errno != EINTR) {
      return SysError("read", errno);
    }
  }
}

// A line already buffered is returned without reading, so a multi-line answer from one recv needs
// no further reads; "250 OK\r\n" gives "250 OK".
Result<std::string> SmtpConn::ReadLine(size_t max) {
  for (;;) {
    size_t nl = in_.find('\n');
    if (nl != std::string::npos) {
      std::string line = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked only while no line end is buffered, before each read, so in_ holds at most max plus
    // one 4096-byte read.
    if (in_.size() > max) return errors::New("smtp: answer line too long");
    char buf[4096];
    Result<size_t> n = ReadSome(buf, sizeof buf);
    if (!n) return n.error();
    in_.append(buf, *n);
  }
}

}  // namespace quorvin::servercore::notification
