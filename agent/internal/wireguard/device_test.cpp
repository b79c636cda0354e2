#include "agent/internal/wireguard/device.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"

namespace quorvin::agent::wireguard {
namespace {

using base::time::Second;

Key Fill(uint8_t b) {
  Key k{};
  k.fill(b);
  return ClampPrivate(k);
}
std::string Hex(const Key& k) { return base::crypto::HexEncode(View(k)); }

// An IPv4 packet of the given addresses with a payload of n bytes.
std::string Packet(std::string_view src, std::string_view dst, size_t n, char fill = 'x') {
  std::string p(20, '\0');
  p[0] = 0x45;
  p[2] = static_cast<char>((20 + n) >> 8);
  p[3] = static_cast<char>((20 + n) & 0xff);
  p[8] = 64;
  p[9] = 17;
  p.replace(12, 4, (*base::net::ParseAddr(src)).Bytes());
  p.replace(16, 4, (*base::net::ParseAddr(dst)).Bytes());
  return p + std::string(n, fill);
}

// Two devices on a fake clock: a (10.0.0.1) initiates toward b (10.0.0.2). Ephemeral keys and
// indices come from counters so every run is the same.
struct Pair : ::testing::Test {
  Time t = Time::Unix(1700000000);
  uint8_t eph = 0x40;
  uint32_t idx = 100;
  Key aPriv = Fill(1), bPriv = Fill(2), psk = Fill(3);
  std::unique_ptr<Device> a, b;

  DeviceOptions Opts() {
    DeviceOptions o;
    o.clock = [this] { return t; };
    o.ephemeral = [this] { return Fill(eph++); };
    o.index = [this] { return idx++; };
    return o;
  }
  std::string Conf(const Key& priv, const Key& peerPriv, std::string_view allowed, int keepalive = 0) {
    std::string s = "private_key=" + Hex(priv) + "\npublic_key=" + Hex(PublicKey(peerPriv)) +
                    "\nendpoint=192.0.2.1:51820\npreshared_key=" + Hex(psk) + "\nallowed_ip=" + std::string(allowed) +
                    "\n";
    if (keepalive) s += "persistent_keepalive_interval=" + std::to_string(keepalive) + "\n";
    return s;
  }
  void SetUp() override {
    a = std::make_unique<Device>(Opts());
    b = std::make_unique<Device>(Opts());
    ASSERT_FALSE(a->IpcSet(Conf(aPriv, bPriv, "10.0.0.0/24")));
    ASSERT_FALSE(b->IpcSet(Conf(bPriv, aPriv, "10.0.0.1/32")));
  }
  // Delivers datagrams back and forth until both sides are quiet; returns the packets each
  // stack received.
  std::pair<std::vector<std::string>, std::vector<std::string>> Pump(Output fromA, Output fromB = {}) {
    std::vector<std::string> toA = fromB.packets, toB = fromA.packets;
    std::vector<std::string> aOut = fromA.datagrams, bOut = fromB.datagrams;
    for (int round = 0; round < 10 && (!aOut.empty() || !bOut.empty()); ++round) {
      std::vector<std::string> na, nb;
      for (auto& d : aOut) {
        Output o = b->Receive(d);
        nb.insert(nb.end(), o.datagrams.begin(), o.datagrams.end());
        toB.insert(toB.end(), o.packets.begin(), o.packets.end());
      }
      for (auto& d : bOut) {
        Output o = a->Receive(d);
        na.insert(na.end(), o.datagrams.begin(), o.datagrams.end());
        toA.insert(toA.end(), o.packets.begin(), o.packets.end());
      }
      aOut = std::move(na);
      bOut = std::move(nb);
    }
    return {toA, toB};
  }
};

TEST_F(Pair, HandshakeThenDataBothWays) {
  std::string up = Packet("10.0.0.1", "10.0.0.2", 33);
  Output o = a->Send(up);
  ASSERT_EQ(o.datagrams.size(), 1u);
  EXPECT_EQ(o.datagrams[0].size(), kInitiationSize);
  auto [toA, toB] = Pump(o);
  ASSERT_EQ(toB.size(), 1u);
  EXPECT_EQ(toB[0], up);  // padding removed
  EXPECT_TRUE(toA.empty());
  EXPECT_NE(a->CurrentIndex(), 0u);
  EXPECT_NE(b->CurrentIndex(), 0u);  // promoted by the first data packet

  std::string down = Packet("10.0.0.2", "10.0.0.1", 1);
  Output r = b->Send(down);
  ASSERT_EQ(r.datagrams.size(), 1u);
  EXPECT_EQ(r.datagrams[0].size(), kTransportHeaderSize + 32u + 16u);  // 21 bytes padded to 32
  auto [toA2, toB2] = Pump({}, r);
  ASSERT_EQ(toA2.size(), 1u);
  EXPECT_EQ(toA2[0], down);
  EXPECT_EQ(a->HandshakesSent(), 1);
}

TEST_F(Pair, ReplayedAndForgedDatagramsAreDropped) {
  Pump(a->Send(Packet("10.0.0.1", "10.0.0.2", 10)));
  Output o = a->Send(Packet("10.0.0.1", "10.0.0.2", 10, 'y'));
  ASSERT_EQ(o.datagrams.size(), 1u);
  std::string d = o.datagrams[0];
  EXPECT_EQ(b->Receive(d).packets.size(), 1u);
  EXPECT_TRUE(b->Receive(d).packets.empty());  // replay
  std::string forged = a->Send(Packet("10.0.0.1", "10.0.0.2", 10)).datagrams[0];
  forged.back() ^= 1;
  EXPECT_TRUE(b->Receive(forged).packets.empty());
}

TEST_F(Pair, ReplayedInitiationIsIgnored) {
  Output o = a->Send(Packet("10.0.0.1", "10.0.0.2", 10));
  std::string init = o.datagrams[0];
  EXPECT_EQ(b->Receive(init).datagrams.size(), 1u);
  EXPECT_TRUE(b->Receive(init).datagrams.empty());
  // An initiation toward another key fails MAC1 and gets no answer.
  Device c(Opts());
  ASSERT_FALSE(c.IpcSet(Conf(Fill(9), aPriv, "10.0.0.1/32")));
  EXPECT_TRUE(c.Receive(init).datagrams.empty());
}

TEST_F(Pair, AllowedIPsBothWays) {
  // Outbound: a routes only 10.0.0.0/24 to b.
  EXPECT_TRUE(a->Send(Packet("10.0.0.1", "192.168.1.1", 10)).datagrams.empty());
  Pump(a->Send(Packet("10.0.0.1", "10.0.0.2", 10)));
  // Inbound: b takes from a only 10.0.0.1.
  auto [toA, toB] = Pump(a->Send(Packet("10.0.0.9", "10.0.0.2", 10)));
  EXPECT_TRUE(toB.empty());
  auto [toA2, toB2] = Pump(a->Send(Packet("10.0.0.1", "10.0.0.2", 10)));
  EXPECT_EQ(toB2.size(), 1u);
}

TEST_F(Pair, RetryThenGiveUp) {
  Output o = a->Send(Packet("10.0.0.1", "10.0.0.2", 10));  // b never answers
  ASSERT_EQ(o.datagrams.size(), 1u);
  EXPECT_TRUE(a->Send(Packet("10.0.0.1", "10.0.0.2", 10)).datagrams.empty());  // one in flight
  t = t.Add(Second * 4);
  EXPECT_TRUE(a->Tick().datagrams.empty());
  int sent = 1;
  for (int i = 0; i < 30; ++i) {
    t = t.Add(Second * 5);
    sent += static_cast<int>(a->Tick().datagrams.size());
  }
  EXPECT_EQ(a->HandshakesSent(), sent);
  EXPECT_EQ(sent, 18);  // the first at 0 s, retries from 9 s to 89 s, none once 90 s have passed
  EXPECT_EQ(a->CurrentIndex(), 0u);
  // A new packet starts a new run of attempts.
  EXPECT_EQ(a->Send(Packet("10.0.0.1", "10.0.0.2", 10)).datagrams.size(), 1u);
}

TEST_F(Pair, RekeyAndExpiry) {
  Pump(a->Send(Packet("10.0.0.1", "10.0.0.2", 10)));
  uint32_t first = a->CurrentIndex();
  t = t.Add(Second * 121);
  Output o = a->Send(Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_EQ(o.datagrams.size(), 2u);  // the data, then a new initiation
  EXPECT_EQ(o.datagrams[1].size(), kInitiationSize);
  auto [toA, toB] = Pump(o);
  EXPECT_EQ(toB.size(), 1u);
  EXPECT_NE(a->CurrentIndex(), first);
  // Past the reject time nothing is sent on the old session: the packet waits for a handshake.
  t = t.Add(Second * 181);
  Output late = a->Send(Packet("10.0.0.1", "10.0.0.2", 10));
  ASSERT_EQ(late.datagrams.size(), 1u);
  EXPECT_EQ(late.datagrams[0].size(), kInitiationSize);
  auto [toA2, toB2] = Pump(late);
  EXPECT_EQ(toB2.size(), 1u);
}

TEST_F(Pair, Keepalives) {
  Pump(a->Send(Packet("10.0.0.1", "10.0.0.2", 10)));
  // b got data and said nothing back: after 10 s it sends a keepalive.
  t = t.Add(Second * 9);
  EXPECT_TRUE(b->Tick().datagrams.empty());
  t = t.Add(Second * 1);
  Output k = b->Tick();
  ASSERT_EQ(k.datagrams.size(), 1u);
  EXPECT_EQ(k.datagrams[0].size(), kTransportHeaderSize + 16u);
  EXPECT_TRUE(a->Receive(k.datagrams[0]).packets.empty());
  EXPECT_TRUE(b->Tick().datagrams.empty());

  // Persistent keepalive every 25 s of silence.
  ASSERT_FALSE(a->IpcSet("persistent_keepalive_interval=25\n"));
  t = t.Add(Second * 14);
  EXPECT_TRUE(a->Tick().datagrams.empty());  // a last sent 24 s ago
  t = t.Add(Second * 1);
  EXPECT_EQ(a->Tick().datagrams.size(), 1u);
  t = t.Add(Second * 24);
  EXPECT_TRUE(a->Tick().datagrams.empty());
  t = t.Add(Second * 1);
  Output p = a->Tick();
  ASSERT_EQ(p.datagrams.size(), 1u);
  EXPECT_TRUE(b->Receive(p.datagrams[0]).packets.empty());
}

TEST_F(Pair, SilentPeerTriggersNewHandshake) {
  Pump(a->Send(Packet("10.0.0.1", "10.0.0.2", 10)));
  a->Send(Packet("10.0.0.1", "10.0.0.2", 10));  // lost: b never answers
  t = t.Add(Second * 15);
  Output o = a->Tick();
  ASSERT_EQ(o.datagrams.size(), 1u);
  EXPECT_EQ(o.datagrams[0].size(), kInitiationSize);
}

TEST_F(Pair, CookieReplyAddsMac2) {
  Output o = a->Send(Packet("10.0.0.1", "10.0.0.2", 10));
  std::string init = o.datagrams[0];
  EXPECT_EQ(init.substr(132), std::string(16, '\0'));
  // b is under load and answers with a cookie sealed to the initiation's MAC1.
  std::string cookie = "0123456789abcdef";
  std::string nonce(24, 'N');
  std::string reply(8, '\0');
  reply[0] = kMsgCookieReply;
  reply.replace(4, 4, init.substr(4, 4));
  reply += nonce + XSeal(Hash({"cookie--", View(PublicKey(bPriv))}), nonce, cookie, init.substr(116, 16));
  ASSERT_EQ(reply.size(), kCookieReplySize);
  EXPECT_TRUE(a->Receive(reply).datagrams.empty());
  t = t.Add(Second * 5);
  Output retry = a->Tick();
  ASSERT_EQ(retry.datagrams.size(), 1u);
  const std::string& r = retry.datagrams[0];
  auto mac2 = Mac(cookie, std::string_view(r).substr(0, 132));
  EXPECT_EQ(r.substr(132), std::string(reinterpret_cast<const char*>(mac2.data()), 16));
  auto [toA, toB] = Pump(retry);
  EXPECT_EQ(toB.size(), 1u);
}

TEST(DeviceConfig, BadTextChangesNothing) {
  Device d(DeviceOptions{});
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"private_key=zz\n", false},
      {"private_key=0101\n", false},
      {"endpoint=host:1\n", false},
      {"allowed_ip=10.0.0.0/33\n", false},
      {"persistent_keepalive_interval=-1\n", false},
      {"listen_port=1\n", false},
      {"no equals sign\n", false},
      {"public_key=0101010101010101010101010101010101010101010101010101010101010101\n", false},  // no private key
      {"endpoint=[fd00::1]:51820\nallowed_ip=::/0\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(d.IpcSet(c.text).ok(), c.ok) << c.text;
  EXPECT_EQ(d.Endpoint(), "[fd00::1]:51820");
}

}  // namespace
}  // namespace quorvin::agent::wireguard
