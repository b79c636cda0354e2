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

// The TCP packet the stack sends in answer to what the test just fed it, or "" when it sends
// none: mark, a UDP socket of the same stack, is written after it, so what comes out first is
// either the answer or the mark.
std::string Reply(netStack& s, netio::Datagram& mark) {
  EXPECT_FALSE(mark.Write(base::Context(), "mark"));
  std::string p = Next(s);
  if (p.size() > 9 && p[9] == 17) return "";
  EXPECT_EQ(Next(s)[9], 17);
  return p;
}

// Reads the stream to its end.
std::string ReadAll(netio::Stream& st) {
  std::string got;
  char buf[64];
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 10);
  for (;;) {
    auto n = st.Read(ctx, buf);
    if (!n) {
      EXPECT_TRUE(base::errors::Is(n.error(), netio::ErrEOF())) << n.error().text();
      return got;
    }
    got.append(buf, *n);
  }
}

// Whatever the path does to the peer's segments (repeats them, overlaps a retransmission with
// new bytes, delivers them out of order, across the wrap of the sequence space), every byte
// reaches the reader once and in order, and the acknowledgement never goes back.
TEST(NetStack, ReceivedBytesReachTheReaderOnceAndInOrder) {
  struct Step {
    uint32_t at;  // offset of the segment from the peer's first byte
    std::string data;
    bool fin;
    uint32_t acked;  // the acknowledgement the stack answers with, as an offset
  };
  struct Case {
    std::string name;
    uint32_t irs;
    std::vector<Step> steps;
  } cases[] = {
      {"segments seen again after later ones",
       7000,
       {{0, "abc", false, 3}, {3, "def", false, 6}, {0, "abc", false, 6}, {3, "def", false, 6}, {6, "ghi", true, 10}}},
      {"a retransmission overlapping old and new bytes",
       7000,
       {{0, "abc", false, 3}, {3, "def", false, 6}, {1, "bcdefgh", false, 8}, {8, "i", true, 10}}},
      {"queued segments repeated and old ones late",
       7000,
       {{6, "ghi", true, 0}, {3, "def", false, 0}, {0, "abc", false, 10}, {3, "def", false, 10}, {6, "ghi", true, 10}}},
      {"out of order across the wrap of the sequence numbers",
       0xfffffffa,
       {{6, "ghi", true, 0}, {3, "def", false, 0}, {0, "abc", false, 10}}},
      {"a gap on each side of the wrap",
       0xfffffff9,
       {{7, "hi", true, 0}, {2, "cde", false, 0}, {0, "ab", false, 5}, {5, "fg", false, 10}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = netStack::Create({A("10.9.0.2")}, {}, 1420);
    ASSERT_TRUE(s);
    auto mark = (*s)->DialUDP({A("10.9.0.1"), 9});
    ASSERT_TRUE(mark);
    Conn c = Establish(**s, 65535, tc.irs);
    ASSERT_TRUE(c.stream);
    for (const auto& st : tc.steps) {
      SCOPED_TRACE(st.data);
      ASSERT_TRUE((*s)->Write(
          std::vector<std::string>{Tcp(c.syn, c.rcv + st.at, c.snd, kAck | (st.fin ? kFin : 0), st.data)}, 0));
      std::string ack = Reply(**s, **mark);
      ASSERT_GE(ack.size(), 40u) << "no acknowledgement";
      EXPECT_EQ(Be32(ack, 28) - c.rcv, st.acked);
    }
    EXPECT_EQ(ReadAll(*c.stream), "abcdefghi");
  }
}

// A handshake answer or a FIN the peer sends again (our acknowledgement was lost) is answered
// again; without that the peer would repeat it until it gives up.
TEST(NetStack, RepeatedSynAndFinAreAcknowledgedAgain) {
  auto s = netStack::Create({A("10.9.0.2")}, {}, 1420);
  ASSERT_TRUE(s);
  auto mark = (*s)->DialUDP({A("10.9.0.1"), 9});
  ASSERT_TRUE(mark);
  Conn c = Establish(**s, 65535, 7000);
  ASSERT_TRUE(c.stream);
  ASSERT_TRUE((*s)->Write(std::vector<std::string>{Tcp(c.syn, 7000, c.snd, kSyn | kAck)}, 0));
  std::string ack = Reply(**s, **mark);
  ASSERT_GE(ack.size(), 40u) << "the repeated SYN|ACK is not acknowledged";
  EXPECT_EQ(Be32(ack, 28), c.rcv);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*s)->Write(std::vector<std::string>{Tcp(c.syn, c.rcv, c.snd, kAck | kFin)}, 0));
    ack = Reply(**s, **mark);
    ASSERT_GE(ack.size(), 40u) << "FIN " << i << " is not acknowledged";
    EXPECT_EQ(Be32(ack, 28), c.rcv + 1);
  }
  EXPECT_EQ(ReadAll(*c.stream), "");

  // We close first; the peer acknowledges our FIN and sends its own, twice.
  Conn d = Establish(**s, 65535, 9000);
  ASSERT_TRUE(d.stream);
  ASSERT_FALSE(d.stream->Close());
  EXPECT_EQ(Next(**s)[33] & kFin, kFin);
  ASSERT_TRUE((*s)->Write(std::vector<std::string>{Tcp(d.syn, d.rcv, d.snd + 1, kAck)}, 0));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*s)->Write(std::vector<std::string>{Tcp(d.syn, d.rcv, d.snd + 1, kAck | kFin)}, 0));
    ack = Reply(**s, **mark);
    ASSERT_GE(ack.size(), 40u) << "FIN " << i << " after ours is not acknowledged";
    EXPECT_EQ(Be32(ack, 28), d.rcv + 1);
  }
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

// After a time-out the stack goes back to the first unacknowledged byte; an acknowledgement of
// everything sent before, the FIN included, still ends the retransmissions even when the window
// let only part of it go out again.
TEST(NetStack, AcknowledgementOfTheFinAfterAGoBack) {
  Timed tm;
  Conn c = Establish(*tm.s);  // RTO at its 1 s floor; no MSS option: segments of 536 bytes
  ASSERT_TRUE(c.stream);
  ASSERT_FALSE(c.stream->Write(base::Context(), std::string(1000, 'x')));
  ASSERT_FALSE(c.stream->Close());
  EXPECT_EQ(Next(*tm.s).size(), 40u + 536);
  EXPECT_EQ(Next(*tm.s).size(), 40u + 464);
  std::string fin = Next(*tm.s);
  EXPECT_EQ(fin[33] & kFin, kFin);
  // The peer narrows its window, then nothing comes back in time.
  ASSERT_TRUE(tm.s->Write(std::vector<std::string>{Tcp(c.syn, c.rcv, c.snd, kAck, {}, 500)}, 0));
  std::string again = tm.At(2 * kS);
  ASSERT_EQ(again.size(), 40u + 500);
  EXPECT_EQ(Be32(again, 24), c.snd);
  // The first transmission did arrive: all of it and the FIN are acknowledged.
  ASSERT_TRUE(tm.s->Write(std::vector<std::string>{Tcp(c.syn, c.rcv, c.snd + 1001, kAck)}, 0));
  EXPECT_EQ(tm.At(5 * kS), "");
  EXPECT_EQ(tm.At(20 * kS), "");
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

namespace quorvin::agent::wireguard {
namespace {

// IPv6 inside the tunnel. The peer is fd00::1, the stack fd00::2 (and 10.9.0.2).

uint16_t Be16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }

// The transport checksum over the IPv6 pseudo header (addresses, 32-bit length, zeros, next
// header) and body: 0 when body's checksum is right.
uint16_t Sum6(std::string_view src, std::string_view dst, int proto, std::string_view body) {
  std::string pseudo = std::string(src) + std::string(dst);
  pseudo.push_back(char(body.size() >> 24));
  pseudo.push_back(char(body.size() >> 16));
  pseudo.push_back(char(body.size() >> 8));
  pseudo.push_back(char(body.size()));
  pseudo += std::string(3, '\0') + char(proto);
  return internetChecksum(pseudo + std::string(body));
}

// An IPv6 packet from src to dst carrying body; the checksum at csumAt is filled in unless
// csumAt is negative.
std::string IPv6(std::string_view src, std::string_view dst, int proto, std::string body, int csumAt) {
  if (csumAt >= 0) {
    body[csumAt] = body[csumAt + 1] = 0;
    uint16_t c = Sum6(A(src).Bytes(), A(dst).Bytes(), proto, body);
    body[csumAt] = char(c >> 8);
    body[csumAt + 1] = char(c);
  }
  std::string ip(40, '\0');
  ip[0] = 0x60;
  ip[4] = char(body.size() >> 8);
  ip[5] = char(body.size());
  ip[6] = char(proto);
  ip[7] = 64;
  ip.replace(8, 16, A(src).Bytes());
  ip.replace(24, 16, A(dst).Bytes());
  return ip + body;
}

// Checks that p is an IPv6 packet from fd00::2 to fd00::1 carrying proto with a right checksum.
void ExpectIPv6(std::string_view p, int proto) {
  ASSERT_GE(p.size(), 48u);
  EXPECT_EQ(uint8_t(p[0]) >> 4, 6);
  EXPECT_EQ(Be16(p, 4), p.size() - 40);
  EXPECT_EQ(p[6], proto);
  EXPECT_GT(uint8_t(p[7]), 0);
  EXPECT_EQ(p.substr(8, 16), A("fd00::2").Bytes());
  EXPECT_EQ(p.substr(24, 16), A("fd00::1").Bytes());
  EXPECT_EQ(Sum6(p.substr(8, 16), p.substr(24, 16), proto, p.substr(40)), 0);
}

// A segment from fd00::1 on the connection of the stack's IPv6 packet `ours`.
std::string Tcp6(std::string_view ours, uint32_t seq, uint32_t ack, int flags, std::string_view data = {},
                 std::string_view to = "fd00::2") {
  std::string t(20, '\0');
  t.replace(0, 2, ours.substr(42, 2));
  t.replace(2, 2, ours.substr(40, 2));
  for (int i = 0; i < 4; ++i) t[4 + i] = char(seq >> (24 - 8 * i)), t[8 + i] = char(ack >> (24 - 8 * i));
  t[12] = 0x50;
  t[13] = char(flags);
  t[14] = t[15] = char(0xff);
  t.append(data);
  return IPv6("fd00::1", to, 6, t, 16);
}

std::shared_ptr<netStack> DualStack(std::vector<base::net::Addr> resolvers = {}) {
  auto s = netStack::Create({A("10.9.0.2"), A("fd00::2")}, std::move(resolvers), 1420);
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : nullptr;
}

// A TCP connection over IPv6: the handshake with an MSS that leaves room for the 40-byte IPv6
// header, data both ways, the peer's close.
TEST(NetStack6, TcpOverIPv6) {
  auto s = DualStack();
  ASSERT_TRUE(s);
  auto dial = std::async(std::launch::async, [&] { return s->DialTCP(base::Context(), {A("fd00::1"), 80}); });
  std::string syn = Next(*s);
  ExpectIPv6(syn, 6);
  ASSERT_GE(syn.size(), 64u);
  EXPECT_EQ(syn[53] & 0x3f, kSyn);
  EXPECT_EQ(syn.substr(60, 2), std::string("\x02\x04", 2));
  EXPECT_EQ(Be16(syn, 62), 1420 - 60);  // MSS: the MTU less the IPv6 and TCP headers
  uint32_t snd = Be32(syn, 44) + 1, rcv = 501;
  // A SYN|ACK for another address of the peer's prefix is not ours; then the real one.
  ASSERT_TRUE(s->Write(std::vector<std::string>{Tcp6(syn, 500, snd, kSyn | kAck, {}, "fd00::3"),
                                                Tcp6(syn, 500, snd, kSyn | kAck)},
                       0));
  auto conn = dial.get();
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->LocalAddr().addr, A("fd00::2"));
  std::string ack = Next(*s);
  ExpectIPv6(ack, 6);
  EXPECT_EQ(Be32(ack, 48), rcv);

  ASSERT_FALSE((*conn)->Write(base::Context(), "GET"));
  std::string data = Next(*s);
  ExpectIPv6(data, 6);
  EXPECT_EQ(data.substr(60), "GET");
  snd += 3;
  // A reply whose checksum is wrong is dropped; the right one is read, then the peer's FIN.
  std::string bad = Tcp6(syn, rcv, snd, kAck, "BAD");
  bad[56] = char(bad[56] ^ 0x40);
  ASSERT_TRUE(s->Write(std::vector<std::string>{bad, Tcp6(syn, rcv, snd, kAck | kFin, "OK")}, 0));
  EXPECT_EQ(Be32(Next(*s), 48), rcv + 2 + 1);
  std::string got;
  char buf[64];
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 10);
  for (;;) {
    auto n = (*conn)->Read(ctx, buf);
    if (!n) {
      EXPECT_TRUE(base::errors::Is(n.error(), netio::ErrEOF())) << n.error().text();
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "OK");
}

// UDP over IPv6 is sent from the tunnel's IPv6 address with the pseudo-header checksum; replies
// arrive only when addressed to that address, from the connected peer, with a valid checksum
// (over IPv6 a zero checksum is not "none").
TEST(NetStack6, UdpOverIPv6) {
  auto s = DualStack();
  ASSERT_TRUE(s);
  auto sock = s->DialUDP({A("fd00::1"), 53});
  ASSERT_TRUE(sock);
  ASSERT_FALSE((*sock)->Write(base::Context(), "query"));
  std::string out = Next(*s);
  ExpectIPv6(out, 17);
  ASSERT_EQ(out.size(), 40u + 8 + 5);
  EXPECT_EQ(Be16(out, 42), 53);
  EXPECT_EQ(out.substr(48), "query");
  std::string udp = out.substr(42, 2) + out.substr(40, 2) + std::string("\0\x0e\0\0", 4);
  std::vector<std::string> in = {
      IPv6("fd00::1", "fd00::2", 17, udp + "nosum!", -1),   // zero checksum
      IPv6("fd00::1", "fd00::9", 17, udp + "other!", 6),    // another address
      IPv6("fd00::7", "fd00::2", 17, udp + "strange", 6),   // a stranger
      IPv6("fd00::1", "fd00::2", 17, udp + "reply!", 6),
  };
  in[2][45] = 0x0f;  // its own length
  in[2] = IPv6("fd00::7", "fd00::2", 17, in[2].substr(40), 6);
  ASSERT_TRUE(s->Write(in, 0));
  char buf[64];
  auto n = (*sock)->Read(base::Context(), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "reply!");
  (*sock)->SetReadDeadline(base::time::SteadyNanos() + 50'000'000);
  EXPECT_FALSE((*sock)->Read(base::Context(), buf));

  // IPv4 on the same stack still goes out as IPv4.
  auto v4 = s->DialUDP({A("10.9.0.1"), 53});
  ASSERT_TRUE(v4);
  ASSERT_FALSE((*v4)->Write(base::Context(), "q"));
  EXPECT_EQ(uint8_t(Next(*s)[0]) >> 4, 4);
}

// A family the tunnel has no address of cannot be reached.
TEST(NetStack6, FamilyWithoutAnAddressIsUnreachable) {
  auto only4 = netStack::Create({A("10.9.0.2")}, {}, 1420);
  auto only6 = netStack::Create({A("fd00::2")}, {}, 1420);
  ASSERT_TRUE(only4);
  ASSERT_TRUE(only6);
  struct Case {
    std::shared_ptr<netStack> s;
    std::string to;
  } cases[] = {{*only4, "fd00::1"}, {*only6, "10.9.0.1"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.to);
    for (const Error& e : {tc.s->DialTCP(base::Context(), {A(tc.to), 80}).error(),
                           tc.s->DialUDP({A(tc.to), 53}).error(), tc.s->DialPing(A(tc.to)).error()}) {
      auto r = proxy::ProxyReason(classifyTunnelError(e));
      EXPECT_EQ(r.code, 81) << e.text();
      EXPECT_FALSE(r.at_target);
    }
  }
  // The IPv6-only stack dials IPv6.
  auto sock = (*only6)->DialUDP({A("fd00::1"), 53});
  ASSERT_TRUE(sock);
  ASSERT_FALSE((*sock)->Write(base::Context(), "q"));
  ExpectIPv6(Next(**only6), 17);
}

// An ICMPv6 echo endpoint: the request goes out with the endpoint's identifier and the
// pseudo-header checksum; replies with that identifier are read, others are not.
TEST(NetStack6, Ping6) {
  auto s = DualStack();
  ASSERT_TRUE(s);
  auto ping = s->DialPing(A("fd00::1"));
  ASSERT_TRUE(ping) << ping.error().text();
  std::string req = std::string("\x80\0\0\0\0\0\0\x07", 8) + "payload";
  ASSERT_FALSE((*ping)->Write(base::Context(), req));
  std::string out = Next(*s);
  ExpectIPv6(out, 58);
  std::string icmp = out.substr(40);
  ASSERT_EQ(icmp.size(), req.size());
  EXPECT_EQ(uint8_t(icmp[0]), 128);
  EXPECT_EQ(icmp.substr(6), req.substr(6));
  std::string reply = icmp;
  reply[0] = char(129);
  std::string stranger = reply;
  stranger[4] = char(stranger[4] ^ 0x55);  // another identifier
  ASSERT_TRUE(s->Write(std::vector<std::string>{IPv6("fd00::1", "fd00::2", 58, stranger, 2),
                                                IPv6("fd00::1", "fd00::2", 58, reply, 2)},
                       0));
  char buf[64];
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 10);
  auto n = (*ping)->Read(ctx, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(uint8_t(buf[0]), 129);
  EXPECT_EQ(std::string(buf + 6, *n - 6), req.substr(6));
  (*ping)->SetReadDeadline(base::time::SteadyNanos() + 50'000'000);
  EXPECT_FALSE((*ping)->Read(ctx, buf));
  // An ICMPv4 request is not an ICMPv6 one.
  EXPECT_TRUE((*ping)->Write(base::Context(), std::string("\x08\0\0\0\0\0\0\x01", 8)));
}

// An ICMPv6 destination unreachable ends the connection it quotes as the ICMP ones do: a
// closed port (code 4) is the target's refusal, the other codes 81.
TEST(NetStack6, UnreachableMessagesEndTheConnectionTheyQuote) {
  struct Case {
    std::string name;
    bool tcp;
    int code;
    int reason;
    bool atTarget;
  } cases[] = {
      {"tcp port unreachable", true, 4, 2, true},
      {"tcp no route", true, 0, 81, false},
      {"tcp admin prohibited", true, 1, 81, false},
      {"udp port unreachable", false, 4, 2, true},
      {"udp address unreachable", false, 3, 81, false},
  };
  auto unreachable = [](int code, std::string_view packet) {
    std::string icmp(8, '\0');
    icmp[0] = 1;
    icmp[1] = char(code);
    icmp.append(packet.substr(0, 48));
    return IPv6("fd00::1", "fd00::2", 58, icmp, 2);
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = DualStack();
    ASSERT_TRUE(s);
    auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 20);
    Error err;
    if (tc.tcp) {
      auto dial = std::async(std::launch::async, [&, ctx = ctx] { return s->DialTCP(ctx, {A("fd00::1"), 443}); });
      std::string syn = Next(*s);
      std::string other = syn;
      other[41] = char(other[41] ^ 1);  // another local port
      ASSERT_TRUE(s->Write(std::vector<std::string>{unreachable(tc.code, other), unreachable(tc.code, syn)}, 0));
      auto conn = dial.get();
      ASSERT_FALSE(conn);
      err = conn.error();
    } else {
      auto sock = s->DialUDP({A("fd00::1"), 5353});
      ASSERT_TRUE(sock);
      ASSERT_FALSE((*sock)->Write(ctx, "query"));
      ASSERT_TRUE(s->Write(std::vector<std::string>{unreachable(tc.code, Next(*s))}, 0));
      char buf[64];
      auto n = (*sock)->Read(ctx, buf);
      ASSERT_FALSE(n);
      err = n.error();
    }
    auto r = proxy::ProxyReason(classifyTunnelError(err));
    EXPECT_EQ(r.code, tc.reason) << err.text();
    EXPECT_EQ(r.at_target, tc.atTarget);
  }
}

// The answer to a DNS query the stack sent in packet q (either family), with addrs.
std::string Answer(std::string_view q, std::vector<base::net::Addr> addrs, int rcode = 0) {
  bool v6 = (uint8_t(q[0]) >> 4) == 6;
  size_t h = v6 ? 40 : 20;
  auto m = dnsmsg::Decode(q.substr(h + 8));
  EXPECT_TRUE(m);
  dnsmsg::Message r = *m;
  r.header.response = true;
  r.header.rcode = static_cast<decltype(r.header.rcode)>(rcode);
  for (const auto& a : addrs)
    r.answers.push_back({.name = m->questions[0].name, .type = a.Is4() ? dnsmsg::kTypeA : dnsmsg::kTypeAAAA, .addr = a});
  std::string body = *dnsmsg::Encode(r);
  std::string udp = std::string(q.substr(h + 2, 2)) + std::string(q.substr(h, 2));
  udp.push_back(char((8 + body.size()) >> 8));
  udp.push_back(char(8 + body.size()));
  udp += std::string("\0\0", 2) + body;
  if (v6) return IPv6("fd00::1", "fd00::2", 17, udp, 6);
  return IPv4("10.9.0.1", "10.9.0.2", 17, udp, 6);
}

uint16_t QType(std::string_view q) {
  size_t h = (uint8_t(q[0]) >> 4) == 6 ? 40 : 20;
  auto m = dnsmsg::Decode(q.substr(h + 8));
  EXPECT_TRUE(m);
  return m ? m->questions[0].type : 0;
}

// A dual-stack tunnel asks for both families; the IPv4 addresses come first, as elsewhere in
// the probes, whatever order the answers arrive in. A tunnel with one family asks for it only.
TEST(NetStack6, ResolveAsksForBothFamilies) {
  struct Case {
    std::string name;
    std::vector<base::net::Addr> locals;
    base::net::Addr resolver;
    std::vector<uint16_t> asked;
  } cases[] = {
      {"dual stack over IPv4", {A("10.9.0.2"), A("fd00::2")}, A("10.9.0.1"), {dnsmsg::kTypeA, dnsmsg::kTypeAAAA}},
      {"dual stack over IPv6", {A("fd00::2"), A("10.9.0.2")}, A("fd00::1"), {dnsmsg::kTypeA, dnsmsg::kTypeAAAA}},
      {"IPv6 only", {A("fd00::2")}, A("fd00::1"), {dnsmsg::kTypeAAAA}},
  };
  const std::vector<base::net::Addr> v4 = {A("192.0.2.1"), A("192.0.2.2")}, v6 = {A("2001:db8::1")};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = netStack::Create(tc.locals, {tc.resolver}, 1420);
    ASSERT_TRUE(s);
    auto res = std::async(std::launch::async, [&] { return (*s)->Resolve(base::Context(), "both.example"); });
    std::vector<std::string> queries;
    for (size_t i = 0; i < tc.asked.size(); ++i) queries.push_back(Next(**s));
    std::vector<uint16_t> asked;
    for (const auto& q : queries) asked.push_back(QType(q));
    EXPECT_EQ(asked, tc.asked);
    // Answered in the reverse order.
    for (auto q = queries.rbegin(); q != queries.rend(); ++q)
      ASSERT_TRUE((*s)->Write(std::vector<std::string>{Answer(*q, QType(*q) == dnsmsg::kTypeA ? v4 : v6)}, 0));
    auto got = res.get();
    ASSERT_TRUE(got) << got.error().text();
    std::vector<base::net::Addr> want;
    if (tc.asked.front() == dnsmsg::kTypeA) want = v4;
    if (tc.asked.back() == dnsmsg::kTypeAAAA) want.insert(want.end(), v6.begin(), v6.end());
    EXPECT_EQ(*got, want);
  }

  // A name unknown to the resolver is no such host (83), whichever family says so.
  auto s = DualStack({A("10.9.0.1")});
  ASSERT_TRUE(s);
  auto res = std::async(std::launch::async, [&] { return s->Resolve(base::Context(), "none.example"); });
  std::string q1 = Next(*s);
  Next(*s);
  ASSERT_TRUE(s->Write(std::vector<std::string>{Answer(q1, {}, dnsmsg::kRcodeNXDomain)}, 0));
  auto got = res.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(proxy::ProxyReason(classifyTunnelError(got.error())).code, 83);
}

}  // namespace
}  // namespace quorvin::agent::wireguard
