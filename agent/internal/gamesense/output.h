// The sensor's standard output handed to the recorder, one JSON line at a time, and the sensor's
// one-line answer to a capability probe. Lines that do not parse, and types nobody reads, are
// skipped. Pure functions over the caller's reader and recorder; for one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/gamesense/linereader.h"
#include "agent/internal/gamesense/recorder.h"
#include "base/context/context.h"

namespace quorvin::agent::gamesense {

using base::Context;

// The sensor protocol this agent speaks.
inline constexpr int64_t kSensorProto = 4;

// Reads lines until the end of the stream (no error) or a reader error (returned). set_reason,
// when set, receives the non-empty reason of every "error" status before the recorder sees it.
Error consume(LineReader& lines, Recorder& rec,
              const std::function<void(const std::string&)>& set_reason = {});

// What a capability probe found.
struct ProbeAnswer {
  bool OK = false;
  bool GPUOK = false;
  int64_t Proto = 0;
  std::string Reason = "probe_failed";
  std::string SensorVersion;
  std::string PMVersion;
  bool operator==(const ProbeAnswer&) const = default;
};

// Starts the sensor at path with "--probe" (and "--gpu" when gpu) and reads its first line within
// 30 s (or ctx's earlier deadline); every failure is the "probe_failed" answer.
ProbeAnswer Probe(const Context& ctx, const std::string& path, bool gpu);

// Logs the first 50 lines of a sensor's error output as "game sensor: <line>", then one
// suppression line, and reads the rest to its end.
void logDiagnostics(LineReader& lines, const std::function<void(std::string_view)>& logf = {});

// The answer in one line of probe output; anything but a "probe" line is the failure answer.
ProbeAnswer parseProbeLine(std::string_view line);

}  // namespace quorvin::agent::gamesense
