/*
 * Exercises traceMux between a fake stack and the tunnel device: probe packets are read back with
 * Read as the device would, answers are fed in with Write, and each traceProbe call blocks on its
 * own thread until an answer matches, its timeout passes or the mux closes. The fixture reads the
 * mux's private state under its mutex, so these checks never race the pump or probe threads.
 */
#include "agent/internal/wireguard/tracemux.h"

#include "agent/internal/wireguard/fakestack_test.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

namespace quorvin::agent::wireguard {

namespace net = base::net;
using base::time::Millisecond;
using base::time::Second;

net::Addr A(std::string_view s) { return *net::ParseAddr(s); }

class TraceMuxTest : public ::testing::Test {
 protected:
  void SetUp() override { mux_ = std::make_unique<traceMux>(stack_, A("10.9.0.2")); }
  // Forcing the next sequence number lets wrap-around be tested without sending tens of thousands
  // of probes.
  void SetNextSeq(uint16_t v) {
    base::MutexLock l(mux_->mu_);
    mux_->nextSeq_ = v;
  }
  size_t Pending() {
    base::MutexLock l(mux_->mu_);
    return mux_->pending_.size();
  }
  bool StackPacketWaiting() {
    base::MutexLock l(mux_->mu_);
    return mux_->innerOut_.has_value();
  }
  // The next packet the device would encrypt, read at an offset as the device does.
  std::string ReadOne() {
    // Read places the packet at offset 16 and puts its length in n, so the substring is exactly
    // the packet.
    std::string buf(1600, '\0');
    size_t n = 0;
    auto r = mux_->Read(std::span<std::string>(&buf, 1), std::span<size_t>(&n, 1), 16);
    EXPECT_TRUE(r && *r == 1);
    return buf.substr(16, n);
  }
  void Deliver(const std::string& p) {
    // The 16 zero bytes are the headroom Write is told to skip, matching ReadOne's offset.
    std::string buf = std::string(16, '\0') + p;
    ASSERT_TRUE(mux_->Write(std::span<const std::string>(&buf, 1), 16));
  }
  std::future<Result<proxy::TraceProbeReply>> Probe(std::string_view dst, int ttl, base::time::Duration timeout) {
    net::Addr d = A(dst);
    // traceProbe blocks, so it runs on its own thread while the test reads and answers its packet.
    return std::async(std::launch::async, [this, d, ttl, timeout] {
      return mux_->traceProbe(Context(), d, ttl, timeout);
    });
  }

  std::shared_ptr<FakeStack> stack_ = std::make_shared<FakeStack>();
  std::unique_ptr<traceMux> mux_;
};

namespace {

// An ICMP message of the given type from src to dst with an 8-byte header and body.
std::string ICMP(std::string_view src, std::string_view dst, int type, std::string_view header4, std::string_view body) {
  // Only the 20-byte IPv4 header is kept; the ICMP part is rebuilt from the type, three zero
  // bytes, the four header bytes and the body.
  std::string p = buildEchoPacket(A(src), A(dst), 64, 0, 0, "");
  p.resize(20);
  p += std::string(1, static_cast<char>(type)) + std::string(3, '\0') + std::string(header4) + std::string(body);
  // Bytes 2 and 3 get the new total length, big-endian, since the body length varies by caller.
  p[2] = static_cast<char>(p.size() >> 8);
  p[3] = static_cast<char>(p.size());
  return p;
}

TEST_F(TraceMuxTest, ProbePacketAndEchoReply) {
  auto f = Probe("10.0.0.9", 7, Second * 5);
  std::string p = ReadOne();
  // 49 bytes: 20 of IPv4 header, 8 of ICMP header and a 21-byte payload starting with the 13-byte
  // marker.
  ASSERT_EQ(p.size(), 49u);
  // 0x45 is IPv4 with a five-word header; byte 8 is the requested TTL and byte 9 protocol 1, ICMP.
  EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x45);
  EXPECT_EQ(p.substr(2, 2), std::string("\0\x31", 2));
  EXPECT_EQ(p[8], 7);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(internetChecksum(std::string_view(p).substr(0, 20)), 0);  // header checksum verifies
  EXPECT_EQ(internetChecksum(std::string_view(p).substr(20)), 0);
  EXPECT_EQ(p.substr(12, 4), A("10.9.0.2").Bytes());
  EXPECT_EQ(p.substr(16, 4), A("10.0.0.9").Bytes());
  EXPECT_EQ(p[20], 8);
  EXPECT_EQ(p.substr(4, 2), p.substr(26, 2));  // identification is the sequence number
  EXPECT_EQ(p.substr(28, 13), "quorvin-trace");

  // Type 0 (echo reply) keeps the probe's identifier and sequence, ICMP bytes 4 to 7, and its
  // whole payload.
  std::string reply = p.substr(20, 8);
  reply[0] = 0;
  Deliver(ICMP("10.0.0.9", "10.9.0.2", 0, reply.substr(4, 4), p.substr(28)));
  auto r = f.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Reached);
  EXPECT_FALSE(r->Timeout);
  EXPECT_EQ(r->Responder, A("10.0.0.9"));
  EXPECT_GE(r->RTT.count(), 0);
  // Matching does not consume an answer: the delivered packet also reaches the fake stack.
  EXPECT_EQ(stack_->Written().size(), 1u);  // answers still reach the stack
}

TEST_F(TraceMuxTest, MatchingOfAnswers) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& probe)> answer;
    bool timeout;
    const char* responder;
    bool reached;
  };
  auto echo = [](std::string_view from, std::string_view data) {
    return [from = std::string(from), data = std::string(data)](const std::string& p) {
      return ICMP(from, "10.9.0.2", 0, p.substr(24, 4), data.empty() ? p.substr(28) : data);
    };
  };
  // An ICMP error from hop quoting the probe's IP header and first 8 ICMP bytes, with the quoted
  // destination replaced by dst.
  auto quote = [](std::string_view hop, int type, std::string_view dst) {
    return [hop = std::string(hop), type, dst = std::string(dst)](const std::string& p) {
      std::string q = p;
      q.replace(16, 4, A(dst).Bytes());
      return ICMP(hop, "10.9.0.2", type, std::string(4, '\0'), q.substr(0, 28));
    };
  };
  // Type 11 is time exceeded and 3 unreachable; neither an error from the target nor an echo from
  // another address sets Reached. A changed payload, one cut to the marker alone, or a quote
  // naming another destination matches nothing and times out.
  const Case cases[] = {
      {"time exceeded from a hop", quote("10.0.0.1", 11, "10.0.0.9"), false, "10.0.0.1", false},
      {"unreachable from the target", quote("10.0.0.9", 3, "10.0.0.9"), false, "10.0.0.9", false},
      {"echo reply from another address", echo("10.0.0.7", ""), false, "10.0.0.7", false},
      {"changed payload", echo("10.0.0.9", "quorvin-trace-changed"), true, "", false},
      {"cut payload", echo("10.0.0.9", "quorvin-trace"), true, "", false},
      {"error quoting another destination", quote("10.0.0.1", 11, "10.0.0.8"), true, "", false},
  };
  for (const Case& c : cases) {
    // Timeout cases get 200 ms to keep the loop quick; the others 5 s so they cannot expire before
    // the answer.
    auto f = Probe("10.0.0.9", 3, c.timeout ? Millisecond * 200 : Second * 5);
    Deliver(c.answer(ReadOne()));
    auto r = f.get();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Timeout, c.timeout) << c.name;
    if (!c.timeout) {
      EXPECT_EQ(r->Responder, A(c.responder)) << c.name;
      EXPECT_EQ(r->Reached, c.reached) << c.name;
    }
  }
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(TraceMuxTest, RefusedProbes) {
  EXPECT_EQ(mux_->traceProbe(Context(), A("10.0.0.9"), 0, Second).error().text(), "ttl 0 out of range");
  EXPECT_EQ(mux_->traceProbe(Context(), A("10.0.0.9"), 256, Second).error().text(), "ttl 256 out of range");
  EXPECT_EQ(mux_->traceProbe(Context(), A("fd00::9"), 5, Second).error().text(),
            "in-tunnel probing requires IPv4 on both ends");
  traceMux v6only(std::make_shared<FakeStack>(), A("fd00::2"));
  EXPECT_EQ(v6only.traceProbe(Context(), A("10.0.0.9"), 5, Second).error().text(),
            "in-tunnel probing requires IPv4 on both ends");
  // ttl 1 and 255 are fine; a context that has already ended gives a timeout, not an error.
  auto [ctx, cancel] = base::context::WithCancel(Context());
  cancel();
  for (int ttl : {1, 255}) {
    auto r = mux_->traceProbe(ctx, A("::ffff:10.0.0.9"), ttl, Second);
    ASSERT_TRUE(r) << ttl;
    EXPECT_TRUE(r->Timeout);
  }
}

TEST_F(TraceMuxTest, SequenceWrapsPastPendingKeys) {
  // a takes 0; after forcing 65535, b takes 65535 and the next would wrap to 0, which a still
  // holds, so c gets 1.
  SetNextSeq(0);
  auto a = Probe("10.0.0.9", 5, Second * 30);
  std::string pa = ReadOne();
  SetNextSeq(65535);
  auto b = Probe("10.0.0.9", 5, Second * 30);
  std::string pb = ReadOne();
  auto c = Probe("10.0.0.9", 5, Second * 30);
  std::string pc = ReadOne();
  EXPECT_EQ(pa.substr(26, 2), std::string("\0\0", 2));
  EXPECT_EQ(pb.substr(26, 2), std::string("\xff\xff", 2));
  EXPECT_EQ(pc.substr(26, 2), std::string("\0\x01", 2));  // 0 is still pending
  // An empty error means Close succeeded; every waiting probe then fails with the device-closed
  // text.
  ASSERT_FALSE(mux_->Close());
  for (auto* f : {&a, &b, &c}) EXPECT_EQ(f->get().error().text(), "tunnel device closed");
}

TEST_F(TraceMuxTest, LimitAndClose) {
  std::vector<std::future<Result<proxy::TraceProbeReply>>> probes;
  for (size_t i = 0; i < traceMux::kMaxPending; ++i) probes.push_back(Probe("10.0.0.9", 5, Second * 60));
  while (Pending() < traceMux::kMaxPending) std::this_thread::yield();
  EXPECT_EQ(mux_->traceProbe(Context(), A("10.0.0.9"), 5, Second).error().text(), "too many in-flight probes (64)");
  // The stack's own packets still pass while probes wait.
  stack_->Send("stack packet");
  while (!StackPacketWaiting()) std::this_thread::yield();  // the pump thread has taken it over
  std::set<std::string> seen;
  // The stack's packet must appear within kInjectQueue + 1 reads, so queued probe packets do not
  // hold it back indefinitely.
  for (size_t i = 0; i < traceMux::kInjectQueue + 1; ++i) seen.insert(ReadOne());
  EXPECT_TRUE(seen.count("stack packet"));

  ASSERT_FALSE(mux_->Close());
  for (auto& f : probes) EXPECT_EQ(f.get().error().text(), "tunnel device closed");
  EXPECT_EQ(mux_->traceProbe(Context(), A("10.0.0.9"), 5, Second).error().text(), "tunnel device closed");
  EXPECT_FALSE(mux_->Close());  // a second close reports nothing
  // Once the stack's device is closed, Read reports the end (after any probe packets queued).
  for (;;) {
    std::string buf(100, '\0');
    size_t n = 0;
    auto r = mux_->Read(std::span<std::string>(&buf, 1), std::span<size_t>(&n, 1), 0);
    if (!r) {
      EXPECT_EQ(r.error().text(), "file already closed");
      break;
    }
  }
}

}  // namespace
}  // namespace quorvin::agent::wireguard
