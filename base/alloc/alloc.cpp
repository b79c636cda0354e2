#include "base/alloc/alloc.h"

#include <malloc.h>

namespace quorvin::base::alloc {

// A large read (a status view over a thousand targets) allocates some megabytes and frees them
// when it answers. By default malloc then gives that memory back to the kernel, as soon as more
// than 128 KiB are free at the top of a heap (and maps each block of 128 KiB or more on its own),
// so the next such read takes it back page by page: thousands of page faults, the largest part of
// a read's slowest calls. Keeping up to kKeepFreed free per heap, and serving blocks below
// kOwnPages from the heaps, trades that much resident memory, reused by the next read, for those
// faults. Setting either threshold also stops malloc from moving them by itself. Each heap keeps
// its own freed memory, and malloc would make up to eight per core as threads meet in one: the
// server's threads share a few, which keep no more, all told, than malloc's own setting did.
void KeepFreedMemory() {
  ::mallopt(M_ARENA_MAX, kHeaps);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPages));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepFreed));
}

}  // namespace quorvin::base::alloc
