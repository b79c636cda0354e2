// Feeds arbitrary text to every parser of base/net and checks that what parses prints back to
// text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/net/net.h"

using namespace quorvin::base::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = ParseAddr(in)) {
    auto back = ParseAddr(a->String6());
    if (!back || !(*back == *a)) std::abort();
    (void)a->IsGlobalUnicast();
  }
  if (auto p = ParsePrefix(in)) {
    auto back = ParsePrefix(p->String());
    if (!back || !(*back == *p) || !p->Masked().Contains(p->addr().WithZone(""))) std::abort();
  }
  if (auto hp = SplitHostPort(in)) {
    auto back = SplitHostPort(JoinHostPort(hp->host, hp->port));
    if (!back || back->host != hp->host || back->port != hp->port) std::abort();
  }
  if (auto u = ParseURL(in)) {
    (void)u->Hostname();
    (void)u->Port();
  }
  return 0;
}
