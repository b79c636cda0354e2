#include "base/alloc/alloc.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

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

namespace {

// The process's resident anonymous memory, in bytes; 0 when unreadable.
size_t ResidentAnon() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return size_t(std::strtoull(line.c_str() + 8, nullptr, 10)) << 10;
  return 0;
}

}  // namespace

// A burst frees far more than the heaps keep for reads, in blocks spread over every heap, and
// malloc gives none of it back on its own while anything above it in the heap lives. Trimming
// returns the free pages wherever they are; a read that follows faults back in only what it uses.
// Freed blocks stay in malloc's lists after their pages went back, so what is freed and still
// resident is told from the resident memory less what is in use, not from the lists alone.
size_t GiveBack::Run() {
  struct mallinfo2 mi = ::mallinfo2();
  if (mi.fordblks <= kGiveBackAbove) return 0;
  size_t in_use = mi.uordblks + mi.hblkhd;
  size_t anon = ResidentAnon();
  size_t idle = anon > in_use ? anon - in_use : 0;
  if (idle <= floor_ + kGiveBackAbove) {
    floor_ = std::min(floor_, idle);
    return 0;
  }
  ::malloc_trim(kKeepFreed);
  size_t after = ResidentAnon();
  floor_ = after > in_use ? after - in_use : 0;
  return anon > after ? anon - after : 0;
}

}  // namespace quorvin::base::alloc
