// The receive counter window of one session: a counter is accepted once, and only while it is
// not older than the window below the highest accepted. Not thread-safe; the device's lock guards it.
#pragma once

#include <array>
#include <cstdint>

namespace quorvin::agent::wireguard {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlocks = 32;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;

  // Accepts counter (below limit) and records it; false for a replay or a counter too old.
  bool Accept(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    uint64_t block = counter >> 6;
    if (counter > last_) {
      uint64_t cur = last_ >> 6;
      uint64_t diff = block - cur;
      if (diff > kBlocks) diff = kBlocks;
      for (uint64_t i = 1; i <= diff; ++i) bits_[(cur + i) % kBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    uint64_t& word = bits_[block % kBlocks];
    uint64_t bit = uint64_t{1} << (counter & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> bits_{};
};

}  // namespace quorvin::agent::wireguard
