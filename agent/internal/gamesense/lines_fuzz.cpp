// Fuzz target for the sensor's standard output, which comes from a separate program: any bytes,
// read in uneven pieces, go through the line reader into the recorder, and whatever the recorder
// then holds drains without fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/internal/gamesense/linereader.h"
#include "agent/internal/gamesense/output.h"
#include "agent/internal/gamesense/recorder.h"

namespace gamesense = quorvin::agent::gamesense;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  size_t piece = size > 0 ? data[0] % 97 + 1 : 1;
  gamesense::LineReader lines([&](char* buf, size_t n) -> quorvin::base::Result<size_t> {
    size_t take = std::min({n, piece, size - pos});
    std::copy(data + pos, data + pos + take, buf);
    pos += take;
    return take;
  });
  int64_t ids = 0;
  gamesense::Recorder rec([] { return quorvin::base::time::Time::Unix(1700000000); },
                          [&] { return std::to_string(++ids); }, [](std::string_view) {});
  (void)gamesense::consume(lines, rec);
  gamesense::Records r = rec.Drain();
  rec.Requeue(std::move(r));
  (void)rec.Drain();
  return 0;
}
