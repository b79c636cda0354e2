// CPU of the WireGuard device: one full handshake (both sides, with MACs) and one 1400-byte
// packet sealed by one device and opened by the other.
#include <benchmark/benchmark.h>

#include "agent/internal/wireguard/device.h"
#include "agent/internal/wireguard/handshake.h"

namespace wg = quorvin::agent::wireguard;

namespace {

// Builds a key with every byte set to b and passes it through wg::ClampPrivate, so a given b
// always yields the same key and Fill(1) and Fill(2) serve as two fixed identities.
wg::Key Fill(uint8_t b) {
  wg::Key k{};
  k.fill(b);
  return wg::ClampPrivate(k);
}

void BM_Handshake(benchmark::State& state) {
  wg::Identity a{Fill(1), wg::PublicKey(Fill(1))}, b{Fill(2), wg::PublicKey(Fill(2))};
  auto aPeer = *wg::MakePeerKeys(a, b.pub, {});
  auto bPeer = *wg::MakePeerKeys(b, a.pub, {});
  wg::Key bMac1 = wg::Hash({"mac1----", wg::View(b.pub)});
  // Bumped twice per iteration so each handshake gets new ephemeral keys; being uint8_t it wraps
  // after 256 values.
  uint8_t eph = 3;
  for (auto _ : state) {
    wg::HandshakeState hs;
    auto init = *wg::CreateInitiation(hs, a, aPeer, Fill(eph++), 1, {});
    wg::StampMacs(init, aPeer.mac1Key, nullptr);
    benchmark::DoNotOptimize(wg::CheckMac1(init, bMac1));
    // The lookup ignores the key it is given and always returns b's entry for a.
    auto c = *wg::ConsumeInitiation(init, b, [&](const wg::Key&) { return &bPeer; });
    auto resp = *wg::CreateResponse(c.hs, bPeer, Fill(eph++), 2);
    wg::StampMacs(resp, bPeer.mac1Key, nullptr);
    benchmark::DoNotOptimize(wg::ConsumeResponse(hs, resp, a, aPeer).ok());
    benchmark::DoNotOptimize(wg::TransportKeys(hs, true));
    benchmark::DoNotOptimize(wg::TransportKeys(c.hs, false));
  }
}
BENCHMARK(BM_Handshake);

std::string Packet(size_t n) {
  std::string p(20, '\0');
  p[0] = 0x45;
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n & 0xff);
  p[12] = 10, p[15] = 1;
  p[16] = 10, p[19] = 2;
  return p + std::string(n - 20, 'x');
}

void BM_TransportPacket(benchmark::State& state) {
  wg::Device a{wg::DeviceOptions{}}, b{wg::DeviceOptions{}};
  // Writes each key byte as two lower-case hex digits, high nibble first, so 0x1f becomes "1f".
  auto hex = [](const wg::Key& k) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : k) s += {d[c >> 4], d[c & 15]};
    return s;
  };
  (void)a.IpcSet("private_key=" + hex(Fill(1)) + "\npublic_key=" + hex(wg::PublicKey(Fill(2))) +
                 "\nendpoint=192.0.2.1:1\nallowed_ip=10.0.0.0/8\n");
  (void)b.IpcSet("private_key=" + hex(Fill(2)) + "\npublic_key=" + hex(wg::PublicKey(Fill(1))) +
                 "\nendpoint=192.0.2.2:1\nallowed_ip=10.0.0.0/8\n");
  // The handshake and its first data exchange run before timing, so the loop measures only sealing
  // and opening.
  std::string p = Packet(1400);
  auto init = a.Send(p);
  auto resp = b.Receive(init.datagrams.at(0));
  auto data = a.Receive(resp.datagrams.at(0));
  for (auto& d : data.datagrams) (void)b.Receive(d);
  for (auto _ : state) {
    auto o = a.Send(p);
    auto r = b.Receive(o.datagrams.at(0));
    benchmark::DoNotOptimize(r.packets.size());
  }
  // Counts the 1400 plaintext bytes per packet, not the larger datagram size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_TransportPacket);

}  // namespace
