// The agent's network layer: byte streams and datagrams over kernel TCP and UDP (proxies and
// tunnels implement the same interfaces), and the dial loop that tries addresses one after
// another and calls a hook with each literal address just before connect().
// Every blocking call takes a Context (its cancellation wakes the call at once) and also honours
// the socket's read and write deadlines. A stream allows one reader and one writer at a time;
// Close and the deadline setters may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/net/net.h"

namespace quorvin::agent::netio {

using base::Context;
using base::Error;
using base::Result;
namespace net = base::net;

// Failures --------------------------------------------------------------------------------------
// A failed operation is an OpError ("dial tcp 192.0.2.1:80: connect: connection refused",
// "read tcp 127.0.0.1:4000->127.0.0.1:80: i/o timeout") wrapping its cause: an Errno, ErrTimeout
// (a socket deadline passed), or the scope's context::Canceled / context::DeadlineExceeded.

// The socket deadline passed: "i/o timeout".
const Error& ErrTimeout();
// The stream was closed by this side: "use of closed network connection".
const Error& ErrClosed();
// The peer closed its side: "EOF". Returned unwrapped, as a plain end of data.
const Error& ErrEOF();

// A system error from the kernel; its text is the lower-case errno text.
struct Errno {
  int value = 0;
};

struct OpError {
  std::string op;      // "dial", "read", "write", "close"
  std::string net;     // "tcp", "udp", ...
  std::string source;  // local address, may be empty
  std::string addr;    // remote address, may be empty
};

// The errno anywhere in err's chain, 0 when none.
int ErrnoOf(const Error& err);
// A deadline ended the operation: ErrTimeout, context::DeadlineExceeded or ETIMEDOUT.
bool IsTimeout(const Error& err);

// Streams and datagrams ---------------------------------------------------------------------------

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; ErrEOF when the peer has closed its side.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
  // Writes all of data or fails.
  virtual Error Write(const Context& ctx, std::string_view data) = 0;
  // Wakes blocked calls (they fail with ErrClosed) and releases the socket.
  virtual Error Close() = 0;
  virtual net::AddrPort LocalAddr() const = 0;
  virtual net::AddrPort RemoteAddr() const = 0;
  // Steady-clock instants (base::time::SteadyNanos scale); 0 clears. A passed deadline makes
  // the calls fail with ErrTimeout until it is moved; setting one wakes a blocked call.
  virtual void SetReadDeadline(int64_t steady_ns) = 0;
  virtual void SetWriteDeadline(int64_t steady_ns) = 0;
  void SetDeadline(int64_t steady_ns) {
    SetReadDeadline(steady_ns);
    SetWriteDeadline(steady_ns);
  }
};

// Reads exactly out.size() bytes from s.
Error ReadFull(const Context& ctx, Stream& s, std::span<char> out);

struct Packet {
  size_t n = 0;
  net::AddrPort from;
};

// A UDP socket. Read and Write use the connected peer; WriteTo and ReadFrom work unconnected
// (ReadFrom receives from any source).
class Datagram : public Stream {
 public:
  virtual Error WriteTo(const Context& ctx, std::string_view data, const net::AddrPort& to) = 0;
  virtual Result<Packet> ReadFrom(const Context& ctx, std::span<char> buf) = 0;
};

// Dialing ------------------------------------------------------------------------------------------

// Runs just before each connect() with the literal address about to be connected; an error
// aborts that attempt and becomes its failure.
using ConnectHook = std::function<Error(const net::AddrPort&)>;

struct DialOptions {
  ConnectHook before_connect;  // may be empty
};

// Dials addrs in order until one connects; network is "tcp", "tcp4", "tcp6", "udp", "udp4" or
// "udp6" (the digit limits the family). Each attempt gets its share of the time left before the
// scope's deadline: the remaining time divided by the addresses left, but at least 2 s (or all
// of it when less remains), so a silent first address cannot use up the budget. Returns the
// last attempt's error when all fail. A udp result is a Datagram.
Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view network,
                                     std::span<const net::AddrPort> addrs, const DialOptions& opts = {});
// Dial for one of "udp", "udp4", "udp6", typed as a Datagram.
Result<std::unique_ptr<Datagram>> DialUDP(const Context& ctx, std::string_view network,
                                          std::span<const net::AddrPort> addrs, const DialOptions& opts = {});
// An unconnected UDP socket bound to local (port 0 picks one).
Result<std::unique_ptr<Datagram>> ListenUDP(std::string_view network, const net::AddrPort& local);

}  // namespace quorvin::agent::netio
