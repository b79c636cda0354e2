// How the process's malloc keeps the memory it frees. Called once at the start of main, before
// any thread, by the executable and by the benchmarks that time the server's reads, so that both
// run alike.
#pragma once

#include <cstddef>

namespace quorvin::base::alloc {

// Memory freed at the top of a heap that malloc keeps for reuse instead of giving it back.
constexpr size_t kKeepFreed = size_t(4) << 20;
// Blocks from this size on get pages of their own, returned to the kernel when freed.
constexpr size_t kOwnPages = size_t(2) << 20;

// Sets malloc's trim and mmap thresholds to the values above; calling it again changes nothing.
void KeepFreedMemory();

}  // namespace quorvin::base::alloc
