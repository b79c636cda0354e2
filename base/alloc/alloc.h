// How the process's malloc keeps the memory it frees. KeepFreedMemory is called once at the start
// of main, before any thread, by the executable and by the benchmarks that time the server's
// reads, so that both run alike; a GiveBack by the server now and then.
#pragma once

#include <cstddef>

namespace quorvin::base::alloc {

// Memory freed at the top of a heap that malloc keeps for reuse instead of giving it back.
constexpr size_t kKeepFreed = size_t(4) << 20;
// Blocks from this size on get pages of their own, returned to the kernel when freed.
constexpr size_t kOwnPages = size_t(2) << 20;

// Sets malloc's trim and mmap thresholds to the values above; calling it again changes nothing.
void KeepFreedMemory();

// Freed memory, resident, past which a GiveBack runs malloc's trim.
constexpr size_t kGiveBackAbove = size_t(32) << 20;

// Gives the freed memory malloc holds back to the kernel after a burst (a thousand uploads, a
// thousand agents leaving). One per process, run now and then from one thread; not thread-safe.
class GiveBack {
 public:
  // Trims when malloc holds more than kGiveBackAbove freed and still resident beyond what was left
  // after the last trim (what trimming cannot return, such as the tops of the other heaps).
  // Returns the resident bytes that went back; 0 when it did not trim.
  size_t Run();

 private:
  size_t floor_ = 0;  // freed and resident after the last trim
};

}  // namespace quorvin::base::alloc
