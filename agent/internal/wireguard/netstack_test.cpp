#include "agent/internal/wireguard/netstack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "agent/internal/dnsmsg/dnsmsg.h"
#include "agent/internal/wireguard/endpoint.h"
#include "agent/internal/wireguard/newwireguard.h"

namespace quorvin::agent::wireguard {
namespace {

base::net::Addr A(std::string_view s) { return *base::net::ParseAddr(s); }

// The next packet the stack sends.
std::string Next(netStack& s) {
  std::string buf(2048, '\0');
  size_t size = 0;
  auto n = s.Read(std::span(&buf, 1), std::span(&size, 1), 0);
  EXPECT_TRUE(n);
  return buf.substr(0, size);
}

// An IPv4 header for body from src to dst (checksums filled in), with the transport checksum
// at csumAt in body computed over the pseudo header (UDP may leave it zero).
std::string IPv4(std::string_view src, std::string_view dst, int proto, std::string body, int csumAt) {
  if (csumAt >= 0) {
    std::string pseudo = A(src).Bytes() + A(dst).Bytes() + std::string(1, '\0') + std::string(1, char(proto));
    pseudo.push_back(char(body.size() >> 8));
    pseudo.push_back(char(body.size()));
    uint16_t c = internetChecksum(pseudo + body);
    body[csumAt] = char(c >> 8);
    body[csumAt + 1] = char(c);
  }
  std::string ip(20, '\0');
  ip[0] = 0x45;
  ip[2] = char((20 + body.size()) >> 8);
  ip[3] = char(20 + body.size());
  ip[8] = 64;
  ip[9] = char(proto);
  ip.replace(12, 4, A(src).Bytes());
  ip.replace(16, 4, A(dst).Bytes());
  uint16_t h = internetChecksum(ip);
  ip[10] = char(h >> 8);
  ip[11] = char(h);
  return ip + body;
}

TEST(NetStack, DeliversOnlyWhatIsAddressedToTheTunnel) {
  auto s = netStack::Create({A("fd00::2"), A("10.9.0.2")}, {}, 1420);
  ASSERT_TRUE(s) << s.error().text();
  auto sock = (*s)->DialUDP({A("10.9.0.1"), 53});
  ASSERT_TRUE(sock);
  ASSERT_FALSE((*sock)->Write(base::Context(), "query"));
  std::string out = Next(**s);
  ASSERT_EQ(out.size(), 20u + 8 + 5);
  EXPECT_EQ(out.substr(12, 4), A("10.9.0.2").Bytes());  // from the first IPv4 address
  EXPECT_EQ(out.substr(16, 4), A("10.9.0.1").Bytes());
  EXPECT_EQ(internetChecksum(out.substr(0, 20)), 0);
  // The answer, swapped ports; once for another address on the same port (not forwarded,
  // not delivered), once for ours, once from a stranger (the socket is connected).
  std::string udp = out.substr(22, 2) + out.substr(20, 2) + std::string("\0\x0d\0\0", 4) + "reply";
  std::vector<std::string> in = {IPv4("10.9.0.1", "10.9.0.3", 17, udp, 6), IPv4("10.9.0.7", "10.9.0.2", 17, udp, 6),
                                 IPv4("10.9.0.1", "10.9.0.2", 17, udp, 6)};
  ASSERT_TRUE((*s)->Write(in, 0));
  char buf[64];
  auto n = (*sock)->Read(base::Context(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "reply");
  (*sock)->SetReadDeadline(base::time::SteadyNanos() + 50'000'000);
  auto none = (*sock)->Read(base::Context(), buf);
  ASSERT_FALSE(none);
  EXPECT_TRUE(netio::IsTimeout(none.error())) << none.error().text();
}

TEST(NetStack, ResetAnswerIsARefusalAtTheTarget) {
  auto s = netStack::Create({A("10.9.0.2")}, {}, 1420);
  ASSERT_TRUE(s);
  auto dial = std::async(std::launch::async, [&] { return (*s)->DialTCP(base::Context(), {A("10.9.0.1"), 443}); });
  std::string syn = Next(**s);
  ASSERT_GE(syn.size(), 40u);
  EXPECT_EQ(syn[33] & 0x3f, 0x02);  // SYN alone
  // RST|ACK acknowledging the SYN.
  std::string rst(20, '\0');
  rst.replace(0, 2, syn.substr(22, 2));
  rst.replace(2, 2, syn.substr(20, 2));
  uint32_t seq = (uint8_t(syn[24]) << 24 | uint8_t(syn[25]) << 16 | uint8_t(syn[26]) << 8 | uint8_t(syn[27])) + 1;
  rst[8] = char(seq >> 24), rst[9] = char(seq >> 16), rst[10] = char(seq >> 8), rst[11] = char(seq);
  rst[12] = 0x50;
  rst[13] = 0x14;
  ASSERT_TRUE((*s)->Write(std::vector<std::string>{IPv4("10.9.0.1", "10.9.0.2", 6, rst, 16)}, 0));
  auto conn = dial.get();
  ASSERT_FALSE(conn);
  auto r = proxy::ProxyReason(classifyTunnelError(conn.error()));
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.at_target);

  // Silence until the caller's deadline: a time-out (81).
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Millisecond * 200);
  auto silent = (*s)->DialTCP(ctx, {A("10.9.0.1"), 443});
  ASSERT_FALSE(silent);
  EXPECT_EQ(proxy::ProxyReason(classifyTunnelError(silent.error())).code, 81);
  ASSERT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->DialUDP({A("10.9.0.1"), 53}));
}

// A destination unreachable message from `from` with code, quoting the start of packet.
std::string Unreachable(std::string_view from, int code, std::string_view packet) {
  std::string icmp(8, '\0');
  icmp[0] = 3;
  icmp[1] = char(code);
  icmp.append(packet.substr(0, 28));
  uint16_t c = internetChecksum(icmp);
  icmp[2] = char(c >> 8);
  icmp[3] = char(c);
  return IPv4(from, "10.9.0.2", 1, icmp, -1);
}

uint32_t Be32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

// A segment from the peer 10.9.0.1 on the connection of the stack's packet `ours` (ports swapped).
std::string Tcp(std::string_view ours, uint32_t seq, uint32_t ack, int flags, std::string_view data = {},
                uint16_t wnd = 65535) {
  std::string t(20, '\0');
  t.replace(0, 2, ours.substr(22, 2));
  t.replace(2, 2, ours.substr(20, 2));
  for (int i = 0; i < 4; ++i) t[4 + i] = char(seq >> (24 - 8 * i)), t[8 + i] = char(ack >> (24 - 8 * i));
  t[12] = 0x50;
  t[13] = char(flags);
  t[14] = char(wnd >> 8);
  t[15] = char(wnd);
  t.append(data);
  return IPv4("10.9.0.1", "10.9.0.2", 6, t, 16);
}

constexpr int kFin = 0x01, kSyn = 0x02, kAck = 0x10;

// An established connection to 10.9.0.1:80 whose peer starts at sequence number irs and
// opens with window wnd.
struct Conn {
  std::unique_ptr<netio::Stream> stream;
  std::string syn;   // the stack's SYN
  uint32_t snd = 0;  // the stack's next sequence number
  uint32_t rcv = 0;  // the peer's next sequence number
};
Conn Establish(netStack& s, uint16_t wnd = 65535, uint32_t irs = 7000, std::function<void()> beforeSynAck = {}) {
  auto dial = std::async(std::launch::async, [&] { return s.DialTCP(base::Context(), {A("10.9.0.1"), 80}); });
  Conn c;
  c.syn = Next(s);
  c.snd = Be32(c.syn, 24) + 1;
  c.rcv = irs + 1;
  if (beforeSynAck) beforeSynAck();
  EXPECT_TRUE(s.Write(std::vector<std::string>{Tcp(c.syn, irs, c.snd, kSyn | kAck, {}, wnd)}, 0));
  auto conn = dial.get();
  EXPECT_TRUE(conn);
  if (conn) c.stream = std::move(*conn);
  std::string ack = Next(s);
  EXPECT_EQ(Be32(ack, 28), c.rcv);
  return c;
}

// Segments that arrive past a gap are kept and handed to the reader in order once the gap is
// filled; until then every segment is answered with the acknowledgement of the gap.
TEST(NetStack, OutOfOrderSegmentsWaitForTheGap) {
  auto s = netStack::Create({A("10.9.0.2")}, {}, 1420);
  ASSERT_TRUE(s);
  Conn c = Establish(**s);
  ASSERT_TRUE(c.stream);
  uint32_t r = c.rcv;
  auto send = [&](uint32_t seq, int flags, std::string_view data) {
    ASSERT_TRUE((*s)->Write(std::vector<std::string>{Tcp(c.syn, seq, c.snd, flags, data)}, 0));
  };
  send(r + 6, kAck | kFin, "ghi");  // the last segment and the FIN first
  EXPECT_EQ(Be32(Next(**s), 28), r);
  send(r + 3, kAck, "def");
  EXPECT_EQ(Be32(Next(**s), 28), r);
  send(r + 3, kAck, "def");  // a duplicate changes nothing
  EXPECT_EQ(Be32(Next(**s), 28), r);
  send(r, kAck, "abcd");  // fills the gap and overlaps what is queued
  EXPECT_EQ(Be32(Next(**s), 28), r + 9 + 1);  // all data and the FIN
  std::string got;
  char buf[64];
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 10);
  for (;;) {
    auto n = c.stream->Read(ctx, buf);
    if (!n) {
      EXPECT_TRUE(base::errors::Is(n.error(), netio::ErrEOF())) << n.error().text();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdefghi");
}

constexpr int64_t kMs = 1'000'000, kS = 1'000'000'000;

// A stack on a clock the test moves, and a way to see what its timers send.
struct Timed {
  std::atomic<int64_t> clock{kS};
  std::shared_ptr<netStack> s;
  std::unique_ptr<netio::Datagram> mark;
  Timed() {
    s = *netStack::Create({A("10.9.0.2")}, {}, 1420, [this] { return clock.load(); });
    mark = std::move(*s->DialUDP({A("10.9.0.1"), 9}));
  }
  // Moves the clock to t and returns the packet the timers sent then ("" when none).
  std::string At(int64_t t) {
    clock = t;
    s->RunTimers();
    EXPECT_FALSE(mark->Write(base::Context(), "mark"));
    std::string p = Next(*s);
    if (p[9] == 17) return "";
    EXPECT_EQ(Next(*s)[9], 17);
    return p;
  }
};

// The retransmission time-out follows the measured round trip (RTO = SRTT + 4 RTTVAR, never
// below 1 s), doubles on each expiry, and an acknowledgement of bytes sent twice gives no
// measurement.
TEST(NetStack, RetransmissionTimingFollowsTheRoundTrip) {
  Timed tm;
  // The SYN is answered after 900 ms: SRTT 0.9 s, RTTVAR 0.45 s, RTO 2.7 s.
  Conn c = Establish(*tm.s, 65535, 7000, [&] { tm.clock += 900 * kMs; });
  ASSERT_TRUE(c.stream);
  ASSERT_FALSE(c.stream->Write(base::Context(), "a"));
  std::string first = Next(*tm.s);
  ASSERT_EQ(first.substr(40), "a");
  EXPECT_EQ(tm.At(1900 * kMs + 2700 * kMs - kMs), "");
  EXPECT_EQ(tm.At(4600 * kMs), first);  // the same segment again
  EXPECT_EQ(tm.At(4600 * kMs + 5400 * kMs - kMs), "");  // backed off to 5.4 s
  EXPECT_EQ(tm.At(10 * kS), first);
  tm.clock = 10'500 * kMs;
  auto ack = [&](uint32_t n) {
    c.snd += n;
    ASSERT_TRUE(tm.s->Write(std::vector<std::string>{Tcp(c.syn, c.rcv, c.snd, kAck)}, 0));
  };
  ack(1);  // sent three times: no measurement
  ASSERT_FALSE(c.stream->Write(base::Context(), "b"));
  ASSERT_EQ(Next(*tm.s).substr(40), "b");
  tm.clock += 100 * kMs;
  ack(1);  // a 100 ms round trip: RTTVAR 0.5375 s, SRTT 0.8 s, RTO 2.95 s
  int64_t sent = tm.clock;
  ASSERT_FALSE(c.stream->Write(base::Context(), "c"));
  std::string third = Next(*tm.s);
  ASSERT_EQ(third.substr(40), "c");
  EXPECT_EQ(tm.At(sent + 2950 * kMs - kMs), "");
  EXPECT_EQ(tm.At(sent + 2950 * kMs), third);
}

// A zero window with bytes waiting is probed after the retransmission time-out, then at
// doubling intervals, until the peer's answer opens it and the bytes go out.
TEST(NetStack, ZeroWindowIsProbed) {
  Timed tm;
  Conn c = Establish(*tm.s, 0);  // an immediate answer: RTO at its 1 s floor
  ASSERT_TRUE(c.stream);
  ASSERT_FALSE(c.stream->Write(base::Context(), "hello"));
  EXPECT_EQ(tm.At(kS), "");  // nothing may be sent into a zero window
  EXPECT_EQ(tm.At(2 * kS - kMs), "");
  for (int64_t at : {2 * kS, 4 * kS, 8 * kS}) {
    std::string probe = tm.At(at);
    ASSERT_GE(probe.size(), 40u) << at;
    EXPECT_EQ(probe[9], 6);
    EXPECT_EQ(probe.size(), 40u);  // a probe carries none of the waiting bytes past the window
    EXPECT_EQ(tm.At(2 * at - kMs), "") << "probe intervals double";
  }
  // The answer to the last probe opens the window.
  ASSERT_TRUE(tm.s->Write(std::vector<std::string>{Tcp(c.syn, c.rcv, c.snd, kAck, {}, 1000)}, 0));
  std::string data = Next(*tm.s);
  EXPECT_EQ(data.substr(40), "hello");
  EXPECT_EQ(Be32(data, 24), c.snd);
}

// An ICMP error for a dial's or a socket's packet ends it with the condition it reports: a
// closed port refuses at the target (2), an unreachable network or host is 81, not a time-out.
TEST(NetStack, UnreachableMessagesEndTheConnectionTheyQuote) {
  struct Case {
    std::string name;
    bool tcp;
    int code;
    int reason;
    bool atTarget;
    std::string text;
  } cases[] = {
      {"tcp port unreachable", true, 3, 2, true, "connection refused"},
      {"tcp host unreachable", true, 1, 81, false, "no route to host"},
      {"tcp admin prohibited", true, 13, 81, false, "no route to host"},
      {"udp port unreachable", false, 3, 2, true, "connection refused"},
      {"udp protocol unreachable", false, 2, 2, true, "connection refused"},
      {"udp net unreachable", false, 0, 81, false, "network is unreachable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = netStack::Create({A("10.9.0.2")}, {}, 1420);
    ASSERT_TRUE(s);
    auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 20);
    Error err;
    if (tc.tcp) {
      auto dial = std::async(std::launch::async, [&, ctx = ctx] { return (*s)->DialTCP(ctx, {A("10.9.0.1"), 443}); });
      std::string syn = Next(**s);
      // A message quoting another local port leaves the dial alone.
      std::string other = syn;
      other[21] = char(other[21] ^ 1);
      ASSERT_TRUE((*s)->Write(std::vector<std::string>{Unreachable("10.9.0.1", tc.code, other),
                                                       Unreachable("10.9.0.1", tc.code, syn)},
                              0));
      auto conn = dial.get();
      ASSERT_FALSE(conn);
      err = conn.error();
    } else {
      auto sock = (*s)->DialUDP({A("10.9.0.1"), 5353});
      ASSERT_TRUE(sock);
      ASSERT_FALSE((*sock)->Write(ctx, "query"));
      ASSERT_TRUE((*s)->Write(std::vector<std::string>{Unreachable("10.9.0.1", tc.code, Next(**s))}, 0));
      char buf[64];
      auto n = (*sock)->Read(ctx, buf);
      ASSERT_FALSE(n);
      err = n.error();
      // Reported once: the socket stays usable.
      ASSERT_FALSE((*sock)->Write(ctx, "again"));
      EXPECT_EQ(Next(**s).substr(28), "again");
    }
    EXPECT_NE(err.text().find(tc.text), std::string::npos) << err.text();
    auto r = proxy::ProxyReason(classifyTunnelError(err));
    EXPECT_EQ(r.code, tc.reason) << err.text();
    EXPECT_EQ(r.at_target, tc.atTarget);
  }
}

}  // namespace
}  // namespace quorvin::agent::wireguard

namespace quorvin::agent::wireguard {
namespace {

// A name the tunnel's resolver maps to an address the policy refuses is never dialled.
TEST(NetStack, TunnelResolvedAddressesAreVetted) {
  auto s = netStack::Create({A("10.9.0.2")}, {A("10.9.0.1")}, 1420);
  ASSERT_TRUE(s);
  guard::Guard strict = guard::Guard::New(probepolicy::Default(), false);
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 3);
  auto dial = std::async(std::launch::async, [&, ctx = ctx] {
    return vettedTunnelDial(ctx, strict, **s, "tcp", "inside.example:80");
  });
  std::string query = Next(**s);  // the A query to 10.9.0.1
  ASSERT_GE(query.size(), 28u + 12);
  auto q = dnsmsg::Decode(query.substr(28));
  ASSERT_TRUE(q) << q.error().text();
  dnsmsg::Message r = *q;
  r.header.response = true;
  r.answers.push_back({.name = q->questions[0].name, .type = dnsmsg::kTypeA, .addr = A("127.0.0.1")});
  std::string body = *dnsmsg::Encode(r);
  std::string udp = query.substr(22, 2) + query.substr(20, 2);
  udp.push_back(char((8 + body.size()) >> 8));
  udp.push_back(char(8 + body.size()));
  udp += std::string("\0\0", 2) + body;
  ASSERT_TRUE((*s)->Write(std::vector<std::string>{IPv4("10.9.0.1", "10.9.0.2", 17, udp, -1)}, 0));
  auto conn = dial.get();
  ASSERT_FALSE(conn);
  const auto* b = base::errors::As<guard::BlockedError>(conn.error());
  ASSERT_NE(b, nullptr) << conn.error().text();
  EXPECT_TRUE(b->FromResolve);
}

}  // namespace
}  // namespace quorvin::agent::wireguard
