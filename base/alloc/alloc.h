// How the process's malloc keeps the memory it frees. KeepFreedMemory is called once at the start
// of main, before any thread, by the executable and by the benchmarks that time the server's
// reads, so that both run alike; GiveBackFreed by the server now and then.
#pragma once

#include <cstddef>

namespace quorvin::base::alloc {

// Memory freed at the top of a heap that malloc keeps for reuse instead of giving it back.
constexpr size_t kKeepFreed = size_t(4) << 20;
// Blocks from this size on get pages of their own, returned to the kernel when freed.
constexpr size_t kOwnPages = size_t(2) << 20;

// Sets malloc's trim and mmap thresholds to the values above; calling it again changes nothing.
void KeepFreedMemory();

// Freed memory held by malloc past which GiveBackFreed returns it to the kernel.
constexpr size_t kGiveBackAbove = size_t(32) << 20;

// When malloc holds more than kGiveBackAbove freed, gives the free pages back to the kernel
// (keeping kKeepFreed at the top of the main heap) and returns the bytes it held; 0 otherwise.
// Thread-safe; costs a walk over malloc's free lists.
size_t GiveBackFreed();

}  // namespace quorvin::base::alloc
