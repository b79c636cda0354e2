// Feeds arbitrary bytes to Decode; whatever decodes must encode, and that encoding must decode
// and encode again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/dnsmsg/dnsmsg.h"

using namespace quorvin::agent::dnsmsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto wire = Encode(*m);
  if (!wire) std::abort();
  auto again = Decode(*wire);
  if (!again) std::abort();
  auto wire2 = Encode(*again);
  if (!wire2 || *wire2 != *wire) std::abort();
  return 0;
}
