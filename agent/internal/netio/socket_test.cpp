/*
 * Exercises the socket layer over loopback. It covers dial errors and their text, byte exchange up
 * to EOF, deadlines, cancellation and Close waking blocked calls, address order and filtering, the
 * deadline split, and UDP sending and receiving. SilentListener fills the queue of a listener that
 * never accepts, so later connects hang. That gives the tests a peer whose handshake never
 * completes.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/netio/netio.h"
#include "agent/internal/netio/netio_internal.h"
#include "agent/internal/netio/testing.h"
#include "base/time/time.h"

namespace quorvin::agent::netio {
namespace {

using base::context::Canceled;
using base::context::WithCancel;
using base::context::WithTimeout;
using base::errors::Is;
using testing::Listener;
using testing::Loopback;

// An unused port refuses the connection. The test checks that ECONNREFUSED survives as an Errno,
// inside the OpError payload and in the full text.
TEST(Dial, RefusedIsTypedErrno) {
  const uint16_t port = testing::UnusedPort();
  const net::AddrPort to = Loopback(port);
  Result<std::unique_ptr<Stream>> s = Dial(Context(), "tcp", {&to, 1});
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), ECONNREFUSED);
  EXPECT_EQ(s.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  const OpError* op = base::errors::As<OpError>(s.error());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "dial");
}

TEST(Dial, ExchangesBytesAndReportsEOF) {
  Listener l;
  std::thread peer([&] {
    int c = l.Accept();
    char buf[5];
    ASSERT_EQ(::recv(c, buf, 5, MSG_WAITALL), 5);
    ASSERT_EQ(::send(c, buf, 5, 0), 5);
    ::close(c);
  });
  const net::AddrPort to = l.addr();
  Result<std::unique_ptr<Stream>> s = Dial(Context(), "tcp", {&to, 1});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->RemoteAddr(), to);
  EXPECT_TRUE((*s)->LocalAddr().addr.IsLoopback());
  ASSERT_FALSE((*s)->Write(Context(), "hello"));
  std::string got;
  char buf[16];
  for (;;) {
    Result<size_t> n = (*s)->Read(Context(), buf);
    if (!n) {
      // EOF comes back as the very sentinel, so same() matches.
      EXPECT_TRUE(n.error().same(ErrEOF())) << n.error().text();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  peer.join();
  EXPECT_FALSE((*s)->Close());
  // After Close, Read fails at Begin, with ErrClosed inside the wrapped error.
  EXPECT_TRUE(Is((*s)->Read(Context(), buf).error(), ErrClosed()));
}

TEST(Dial, ReadDeadlineTimesOutAndCanBeMoved) {
  Listener l;
  const net::AddrPort to = l.addr();
  Result<std::unique_ptr<Stream>> s = Dial(Context(), "tcp", {&to, 1});
  ASSERT_TRUE(s);
  int c = l.Accept();
  char buf[4];
  (*s)->SetReadDeadline(base::time::SteadyNanos() + 50'000'000);
  Result<size_t> n = (*s)->Read(Context(), buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrTimeout()));
  EXPECT_TRUE(IsTimeout(n.error()));
  EXPECT_TRUE(n.error().text().ends_with(": i/o timeout")) << n.error().text();
  // A passed deadline fails even with data waiting; clearing it lets the read through.
  ASSERT_EQ(::send(c, "x", 1, 0), 1);
  // Fails because the deadline is checked before recv, even though a byte is waiting.
  EXPECT_FALSE((*s)->Read(Context(), buf));
  (*s)->SetReadDeadline(0);
  EXPECT_EQ((*s)->Read(Context(), buf).value_or(0), 1u);
  ::close(c);
}

// A listener that never accepts: once its queue is full, new connects hang in SYN-SENT.
class SilentListener {
 public:
  // Each dial gets 200 ms. Dials that succeed stay open in fill_ so they keep their place in the
  // queue. The first timeout marks the listener as hung; there are at most 16 attempts.
  SilentListener() {
    const net::AddrPort to = l_.addr();
    for (int i = 0; i < 16 && !hung_; ++i) {
      auto [ctx, cancel] = WithTimeout(Context(), base::time::Millisecond * 200);
      Result<std::unique_ptr<Stream>> s = Dial(ctx, "tcp", {&to, 1});
      cancel();
      if (s) fill_.push_back(std::move(*s));
      else hung_ = IsTimeout(s.error());
    }
  }
  bool hung() const { return hung_; }
  net::AddrPort addr() const { return l_.addr(); }

 private:
  Listener l_{0};
  std::vector<std::unique_ptr<Stream>> fill_;
  bool hung_ = false;
};

TEST(Dial, SilentFirstAddressLeavesTimeForTheNext) {
  SilentListener silent;
  ASSERT_TRUE(silent.hung()) << "the listen queue never filled";
  Listener good;
  const std::vector<net::AddrPort> addrs = {silent.addr(), good.addr()};
  // 2.5 s for two addresses: the first gets the 2 s minimum, the second what is left.
  auto [ctx, cancel] = WithTimeout(Context(), base::time::Millisecond * 2500);
  // The silent address gets 2 s and times out; the good address gets the remaining half second.
  Result<std::unique_ptr<Stream>> s = Dial(ctx, "tcp", addrs);
  cancel();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->RemoteAddr(), good.addr());
}

TEST(Dial, CancelWakesBlockedConnectAndRead) {
  SilentListener full;
  ASSERT_TRUE(full.hung()) << "the listen queue never filled";
  const net::AddrPort to = full.addr();

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // The cancel after 50 ms fires WaitConnect's shutdown. The error must be Canceled and must not
  // count as a timeout.
  Result<std::unique_ptr<Stream>> s = Dial(ctx, "tcp", {&to, 1});
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), Canceled())) << s.error().text();
  EXPECT_FALSE(IsTimeout(s.error()));

  // A read blocked on a silent peer wakes on cancel, and on Close from another thread.
  Listener l;
  const net::AddrPort good = l.addr();
  Result<std::unique_ptr<Stream>> c = Dial(Context(), "tcp", {&good, 1});
  ASSERT_TRUE(c);
  auto [rctx, rcancel] = WithCancel(Context());
  std::thread t([rcancel = rcancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rcancel();
  });
  char buf[4];
  // The peer never sends, so only the cancel can end this read.
  Result<size_t> n = (*c)->Read(rctx, buf);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), Canceled()));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)(*c)->Close();  // what the blocked read returns is under test
  });
  // Close from the other thread writes to the read eventfd, and the blocked Wait returns
  // ErrClosed.
  n = (*c)->Read(Context(), buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrClosed()));
}

TEST(Dial, TriesAddressesInOrderThroughTheHook) {
  Listener l;
  const uint16_t dead = testing::UnusedPort();
  // The unused port refuses, port 1 is vetoed by the hook, and the listener accepts. seen records
  // that the hook ran for all three, in order.
  const std::vector<net::AddrPort> addrs = {Loopback(dead), Loopback(1), l.addr()};
  std::vector<std::string> seen;
  DialOptions opts{.before_connect = [&](const net::AddrPort& a) -> Error {
    seen.push_back(a.String());
    if (a.port == 1) return base::errors::New("refused by hook");
    return Error();
  }};
  Result<std::unique_ptr<Stream>> s = Dial(Context(), "tcp", addrs, opts);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->RemoteAddr(), l.addr());
  EXPECT_EQ(seen, (std::vector<std::string>{addrs[0].String(), addrs[1].String(), addrs[2].String()}));

  // All failing: the last attempt's error, here the hook's.
  Result<std::unique_ptr<Stream>> f = Dial(Context(), "tcp", std::span(addrs).first(2), opts);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "dial tcp 127.0.0.1:1: refused by hook");

  // The family digit filters addresses.
  Result<std::unique_ptr<Stream>> six = Dial(Context(), "tcp6", std::span(addrs).first(1), opts);
  ASSERT_FALSE(six);
  // The only IPv4 address is filtered out, so no attempt is made and the hook is never called.
  EXPECT_EQ(six.error().text(), "dial tcp6: no suitable address found");
}

TEST(Dial, PartialDeadline) {
  constexpr int64_t s = 1'000'000'000;
  struct Case {
    int64_t now, deadline;
    size_t remaining;
    int64_t want;
  };
  const Case cases[] = {
      {10 * s, 0, 3, 0},              // no deadline
      {10 * s, 10 * s, 1, -1},        // passed
      {10 * s, 40 * s, 3, 20 * s},    // 30 s over 3 addresses
      {10 * s, 13 * s, 3, 12 * s},    // 1 s each is too short: 2 s
      {10 * s, 11 * s, 3, 11 * s},    // less than 2 s left: all of it
      {10 * s, 20 * s, 1, 20 * s},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::PartialDeadline(c.now, c.deadline, c.remaining), c.want) << c.deadline << "/" << c.remaining;
}

// srv is unbound from any peer, a is connected to srv through DialUDP, and b is another
// unconnected socket.
TEST(Datagram, UnconnectedReceivesFromAnySource) {
  Result<std::unique_ptr<Datagram>> srv = ListenUDP("udp", Loopback(0));
  ASSERT_TRUE(srv) << srv.error().text();
  const net::AddrPort at = (*srv)->LocalAddr();
  ASSERT_NE(at.port, 0);
  Result<std::unique_ptr<Datagram>> a = DialUDP(Context(), "udp", {&at, 1});
  Result<std::unique_ptr<Datagram>> b = ListenUDP("udp4", Loopback(0));
  ASSERT_TRUE(a && b);
  ASSERT_FALSE((*a)->Write(Context(), "from-a"));
  ASSERT_FALSE((*b)->WriteTo(Context(), "from-b", at));
  char buf[64];
  std::vector<std::pair<std::string, net::AddrPort>> got;
  // Relies on loopback delivering the two datagrams in the order they were sent.
  for (int i = 0; i < 2; ++i) {
    Result<Packet> p = (*srv)->ReadFrom(Context(), buf);
    ASSERT_TRUE(p) << p.error().text();
    got.emplace_back(std::string(buf, p->n), p->from);
  }
  EXPECT_EQ(got[0], std::make_pair(std::string("from-a"), (*a)->LocalAddr()));
  EXPECT_EQ(got[1], std::make_pair(std::string("from-b"), (*b)->LocalAddr()));
  // Replies reach the connected socket.
  ASSERT_FALSE((*srv)->WriteTo(Context(), "back", (*a)->LocalAddr()));
  // The connected socket accepts the reply because it comes from the address it dialed.
  EXPECT_EQ((*a)->Read(Context(), buf).value_or(0), 4u);
  // A datagram read honours the deadline too.
  (*srv)->SetReadDeadline(base::time::SteadyNanos() + 20'000'000);
  // A 20 ms deadline ends ReadFrom with an error that IsTimeout recognizes.
  EXPECT_TRUE(IsTimeout((*srv)->ReadFrom(Context(), buf).error()));
}

}  // namespace
}  // namespace quorvin::agent::netio
