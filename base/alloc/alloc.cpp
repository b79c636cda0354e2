#include "base/alloc/alloc.h"

#include <malloc.h>

namespace quorvin::base::alloc {

// A large read (a status view over a thousand targets) allocates some megabytes and frees them
// when it answers. By default malloc then gives that memory back to the kernel as soon as more
// than a few hundred KiB are free at the top of a heap, so the next such read takes it back page
// by page: some hundred page faults a call, the largest part of a read's slowest calls. Keeping
// up to kKeepFreed free per heap, and serving blocks below kOwnPages from the heaps, trades that
// much resident memory, reused by the next read, for those faults. Setting either threshold also
// stops malloc from moving them by itself. The number of heaps stays malloc's own: threads that
// share a heap wait for each other's allocations, and the hub's writer allocates on every packet.
void KeepFreedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPages));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeepFreed));
}

// A burst (a thousand uploads at once, a thousand agents leaving) frees far more than the heaps
// keep for reads, in blocks spread over every heap, and malloc gives none of it back on its own
// while anything above it in the heap lives. Trimming returns the free pages wherever they are; a
// read that follows faults back in only what it uses. Below the threshold the heaps hold about
// what the reads reuse, and trimming would only cost them those faults.
size_t GiveBackFreed() {
  struct mallinfo2 mi = ::mallinfo2();
  if (mi.fordblks <= kGiveBackAbove) return 0;
  ::malloc_trim(kKeepFreed);
  return mi.fordblks;
}

}  // namespace quorvin::base::alloc
