/*
 * Every line is decoded twice: first as an Envelope for its type, then as that type's struct,
 * which goes to the matching Recorder method. Decode failures and unknown types are skipped. The
 * loop ends only when the reader stops, so consume's result is exactly the reader's error.
 */
#include "agent/internal/gamesense/output.h"

#include "base/json/json.h"
#include "protocol/gamesense/sensor.h"

namespace quorvin::agent::gamesense {

namespace json = base::json;

namespace {

template <class T>
bool parse(std::string_view line, T& out) {
  // Unmarshal returns an Error that is false on success, so parse is true when decoding worked.
  return !json::Unmarshal(line, out);
}

}  // namespace

Error consume(LineReader& lines, Recorder& rec,
              const std::function<void(const std::string&)>& set_reason) {
  std::string line;
  while (lines.Next(line)) {
    gs::Envelope env;
    if (!parse(line, env)) continue;
    if (env.Type == gs::kLineGap) {
      gs::GapSec g;
      // A gap without a reason is dropped.
      if (parse(line, g) && !g.Reason.empty()) rec.gapSec(g);
    } else if (env.Type == gs::kLineSec) {
      gs::Sec s;
      if (parse(line, s)) rec.sec(s);
    } else if (env.Type == gs::kLineHost) {
      gs::HostSec h;
      if (parse(line, h)) rec.hostSec(h);
    } else if (env.Type == gs::kLineHello) {
      gs::Hello h;
      if (parse(line, h)) rec.hello(h);
    } else if (env.Type == gs::kLineStatus) {
      gs::Status st;
      if (!parse(line, st)) continue;
      if (st.State == "error" && !st.Reason.empty() && set_reason) set_reason(st.Reason);
      rec.status(st);
    }
  }
  return lines.Err();
}

ProbeAnswer parseProbeLine(std::string_view line) {
  const ProbeAnswer failed;
  gs::Envelope env;
  if (!parse(line, env) || env.Type != gs::kLineProbe) return failed;
  gs::Probe p;
  if (!parse(line, p)) return failed;
  if (p.Proto != kSensorProto) {
    return ProbeAnswer{.Proto = p.Proto, .Reason = "proto_mismatch", .SensorVersion = p.SensorVersion};
  }
  // GPUOK requires OK; a failed probe without its own reason becomes probe_failed, while a
  // successful one keeps the sensor's reason, possibly empty.
  ProbeAnswer a{.OK = p.OK, .GPUOK = p.OK && p.GPUOK, .Proto = p.Proto, .Reason = p.Reason,
                .SensorVersion = p.SensorVersion, .PMVersion = p.PMVersion};
  if (!a.OK && a.Reason.empty()) a.Reason = "probe_failed";
  return a;
}

}  // namespace quorvin::agent::gamesense
