/*
 * Tests the STUN codec and the Exchange client. Decode is checked against the RFC 5769 sample
 * responses and against a table of malformed messages, and Encode is round-tripped through Decode.
 * The address helpers are checked on both plain and XOR-ed attributes. The two Exchange tests run
 * a real UDP peer on loopback: one answers only a resent request and sends a decoy reply first,
 * and the other never answers.
 */
#include "agent/internal/stun/stun.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/netio/testing.h"

namespace quorvin::agent::stun {
namespace {

using netio::testing::Loopback;

// Builds a byte string from a brace list, so test vectors can hold zero bytes and values above 127
// without escape sequences.
std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// The sample responses of RFC 5769 (2.2 IPv4, 2.3 IPv6): SOFTWARE with padding, then
// XOR-MAPPED-ADDRESS of 192.0.2.1:32853 / [2001:db8:1234:5678:11:2233:4455:6677]:32853, then
// MESSAGE-INTEGRITY and FINGERPRINT (not checked here).
const std::string kHeadAndSoftware4 =
    Bytes({0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
           0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
           0x74, 0x6f, 0x72, 0x20});
const std::string kRFC5769IPv4 =
    kHeadAndSoftware4 +
    Bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14,
           0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53,
           0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96});
// The IPv6 sample shares the cookie, transaction ID and SOFTWARE attribute with the IPv4 one. Only
// the first four header bytes (type and body length) are replaced before the IPv6 attributes are
// appended.
const std::string kRFC5769IPv6 =
    Bytes({0x01, 0x01, 0x00, 0x48}) + kHeadAndSoftware4.substr(4) +
    Bytes({0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,
           0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e,
           0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,
           0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c});

TEST(Decode, RFC5769Responses) {
  struct Case {
    const std::string* wire;
    std::string mapped;
  } cases[] = {{&kRFC5769IPv4, "192.0.2.1:32853"},
               {&kRFC5769IPv6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const Case& c : cases) {
    Result<Message> m = Decode(*c.wire);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->type, kBindingSuccess);
    // The count includes MESSAGE-INTEGRITY and FINGERPRINT even though their contents are not
    // checked.
    EXPECT_EQ(m->attributes.size(), 4u);
    // The value must equal the 11-character text alone; the padding that rounds the attribute up
    // to a multiple of four bytes is not part of it.
    EXPECT_EQ(m->Find(0x8022)->value, "test vector");
    Result<std::optional<net::AddrPort>> a = XorMappedAddress(*m);
    ASSERT_TRUE(a && *a) << c.mapped;
    EXPECT_EQ((*a)->String(), c.mapped);
    // Neither sample carries OTHER-ADDRESS, so the helper succeeds with an empty optional, which
    // the dereference unwraps before EXPECT_FALSE.
    EXPECT_FALSE(*OtherAddress(*m));
  }
}

TEST(Encode, BindingRequestWithChangeRequestRoundTrips) {
  Message a = NewBindingRequest();
  Message b = NewBindingRequest();
  // Fresh requests must carry distinct transaction IDs; the Exchange test below depends on telling
  // replies apart by them.
  EXPECT_NE(a.transaction_id, b.transaction_id);
  AddChangeRequest(a, kChangeIP | kChangePort);
  const std::string wire = a.Encode();
  // 28 bytes is the 20-byte header plus one attribute: a 4-byte attribute header and a 4-byte
  // value, matching the two slices checked below.
  ASSERT_EQ(wire.size(), 28u);
  EXPECT_EQ(wire.substr(0, 8), Bytes({0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42}));
  EXPECT_EQ(wire.substr(20), Bytes({0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06}));
  Result<Message> back = Decode(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->transaction_id, a.transaction_id);
  EXPECT_EQ(back->Find(kAttrChangeRequest)->value, Bytes({0, 0, 0, 6}));
}

TEST(Decode, AddressAttributesInBothForms) {
  Message m = NewBindingRequest();
  m.type = kBindingSuccess;
  // Plain address values hold a family word, a port word and the address bytes, with no XOR
  // applied, as the expected strings show.
  m.Add(kAttrMappedAddress, Bytes({0x00, 0x01, 0x0d, 0x96, 198, 51, 100, 7}));  // 198.51.100.7:3478
  m.Add(kAttrOtherAddress, Bytes({0x00, 0x01, 0x0d, 0x97, 127, 0, 0, 2}));
  Result<Message> back = Decode(m.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ((*MappedAddress(*back))->String(), "198.51.100.7:3478");
  EXPECT_EQ((*OtherAddress(*back))->String(), "127.0.0.2:3479");
  // An absent XOR-MAPPED-ADDRESS is an empty optional, not an error.
  EXPECT_FALSE(*XorMappedAddress(*back));
}

TEST(Decode, RejectsMalformedInput) {
  const std::string good = kRFC5769IPv4;
  std::string bad_cookie = good;
  // Zeroing byte 4 breaks the cookie that follows the type and length fields.
  bad_cookie[4] = 0;
  std::string long_len = good;
  // Raising the low length byte makes the header claim more body than the buffer holds.
  long_len[3] = 0x40;
  // A 20-byte header plus 6 bytes of body, with the length set to match, so only the 4-byte
  // alignment rule fails.
  std::string odd_len = good.substr(0, 20) + Bytes({0, 1, 0, 0, 0, 0});
  odd_len[3] = 6;
  std::string overrun = good.substr(0, 24);  // SOFTWARE header claims 11 bytes, none follow
  overrun[3] = 4;
  std::string top_bits = good;
  // Setting the top bits of the first type byte leaves the cookie intact but marks the data as not
  // STUN.
  top_bits[0] = static_cast<char>(0x81);
  struct Case {
    std::string name, wire, err;
  } cases[] = {
      {"short", good.substr(0, 19), "stun: message too short"},
      {"cookie", bad_cookie, "stun: bad magic cookie"},
      {"length beyond data", long_len, "stun: message length does not match"},
      {"length not aligned", odd_len, "stun: message length not a multiple of 4"},
      {"attribute overrun", overrun, "stun: attribute overruns message"},
      {"not stun", top_bits, "stun: not a STUN message"},
  };
  // Each wire must fail with exactly its own message, so each check inside Decode has to keep
  // producing these texts for these inputs.
  for (const Case& c : cases) {
    Result<Message> m = Decode(c.wire);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().text(), c.err) << c.name;
  }

  // Address values are checked on a bare Message without a wire round trip; after the family and
  // port words the length must fit the family exactly, 4 or 16 address bytes.
  struct AddrCase {
    std::string name, value, err;
  } addr_cases[] = {
      {"short", Bytes({0, 1, 0}), "stun: OTHER-ADDRESS too short"},
      {"family", Bytes({0, 3, 0, 1, 1, 2, 3, 4}), "stun: OTHER-ADDRESS has unknown address family"},
      {"v4 with v6 length", Bytes({0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}), "stun: OTHER-ADDRESS has a bad length"},
      {"v6 cut", Bytes({0, 2, 0, 1, 1, 2, 3, 4}), "stun: OTHER-ADDRESS has a bad length"},
  };
  for (const AddrCase& c : addr_cases) {
    Message m;
    m.Add(kAttrOtherAddress, c.value);
    Result<std::optional<net::AddrPort>> a = OtherAddress(m);
    ASSERT_FALSE(a) << c.name;
    EXPECT_EQ(a.error().text(), c.err) << c.name;
  }
}

// A STUN responder on 127.0.0.1 that ignores the first request (so the client must resend),
// sends a stray answer with a foreign transaction ID, then answers with the sender's address
// as XOR-MAPPED-ADDRESS and an OTHER-ADDRESS.
TEST(Exchange, ResendsAndMatchesTransaction) {
  Result<std::unique_ptr<netio::Datagram>> server = netio::ListenUDP("udp4", Loopback(0));
  ASSERT_TRUE(server) << server.error().text();
  const net::AddrPort server_addr = (*server)->LocalAddr();
  std::atomic<int> requests{0};
  // The responder handles exactly two datagrams and returns early on a read error or on anything
  // but a binding request; in either case the count checked below falls short.
  std::thread responder([&] {
    std::array<char, 1500> buf;
    for (int i = 0; i < 2; ++i) {
      Result<netio::Packet> p = (*server)->ReadFrom(Context(), buf);
      if (!p) return;
      Result<Message> req = Decode(std::string_view(buf.data(), p->n));
      if (!req || req->type != kBindingRequest) return;
      ++requests;
      // The first request is counted but left unanswered, so a reply comes only after the client
      // resends.
      if (i == 0) continue;
      // A success reply with a new random transaction ID, sent before the real one; Exchange must
      // skip it and keep waiting.
      Message stray = NewBindingRequest();
      stray.type = kBindingSuccess;
      (void)(*server)->WriteTo(Context(), stray.Encode(), p->from);
      Message resp;
      resp.type = kBindingSuccess;
      resp.transaction_id = req->transaction_id;
      std::string xma = Bytes({0, 1});
      // The port is XOR-ed with the cookie's high 16 bits and each IPv4 byte with the matching
      // cookie byte, the encoding XorMappedAddress reverses at the end of the test.
      const uint16_t port = p->from.port ^ 0x2112;
      xma += Bytes({static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
      const std::array<uint8_t, 4> ip = p->from.addr.As4();
      for (int k = 0; k < 4; ++k) xma.push_back(static_cast<char>(ip[k] ^ (kMagicCookie >> (24 - 8 * k))));
      resp.Add(kAttrXorMappedAddress, xma);
      resp.Add(kAttrOtherAddress, Bytes({0, 1, 0x0d, 0x97, 127, 0, 0, 2}));
      (void)(*server)->WriteTo(Context(), resp.Encode(), p->from);
    }
  });

  Result<std::unique_ptr<netio::Datagram>> client = netio::ListenUDP("udp4", Loopback(0));
  ASSERT_TRUE(client);
  // The call must outlast the unanswered first request, resend, ignore the stray reply and return
  // the matching answer within the given limit.
  Result<Answer> ans = Exchange(Context(), **client, server_addr, NewBindingRequest(), 1'500'000'000);
  // Joining before any assertion keeps the responder, which captures server by reference, from
  // outliving it.
  responder.join();
  ASSERT_TRUE(ans) << ans.error().text();
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(ans->from, server_addr);
  // The decoded mapped address equals the client's own socket address, proving the XOR encoding
  // above and the decoder agree.
  EXPECT_EQ((*XorMappedAddress(ans->message))->String(), (*client)->LocalAddr().String());
  EXPECT_EQ((*OtherAddress(ans->message))->String(), "127.0.0.2:3479");
}

// The silent socket is bound but never read, so every request goes unanswered until the limit
// passes.
TEST(Exchange, SilentServerIsNoResponse) {
  Result<std::unique_ptr<netio::Datagram>> silent = netio::ListenUDP("udp4", Loopback(0));
  Result<std::unique_ptr<netio::Datagram>> client = netio::ListenUDP("udp4", Loopback(0));
  ASSERT_TRUE(silent && client);
  Result<Answer> ans = Exchange(Context(), **client, (*silent)->LocalAddr(), NewBindingRequest(), 600'000'000);
  ASSERT_FALSE(ans);
  EXPECT_EQ(ans.error().text(), "stun: no response");
}

}  // namespace
}  // namespace quorvin::agent::stun
