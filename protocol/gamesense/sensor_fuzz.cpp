// Fuzz target for the sensor's output, which comes from a separate program: every line must either
// be refused or decode to a record that encodes again and reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "protocol/gamesense/sensor.h"

namespace gs = quorvin::protocol::gamesense;
namespace json = quorvin::base::json;

namespace {

template <class T>
void RoundTrip(std::string_view line) {
  T v;
  if (json::Unmarshal(line, v)) return;
  auto text = json::Marshal(v);
  if (!text) std::abort();
  T back;
  if (json::Unmarshal(*text, back) || !(back == v)) std::abort();
}

void Line(std::string_view line) {
  gs::Envelope env;
  if (json::Unmarshal(line, env)) return;
  if (env.Type == gs::kLineHello) RoundTrip<gs::Hello>(line);
  else if (env.Type == gs::kLineProbe) RoundTrip<gs::Probe>(line);
  else if (env.Type == gs::kLineStatus) RoundTrip<gs::Status>(line);
  else if (env.Type == gs::kLineSec) RoundTrip<gs::Sec>(line);
  else if (env.Type == gs::kLineGap) RoundTrip<gs::GapSec>(line);
  else if (env.Type == gs::kLineHost) RoundTrip<gs::HostSec>(line);
  else if (env.Type == gs::kLineConfig) RoundTrip<gs::Config>(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t nl = in.find('\n');
    Line(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
