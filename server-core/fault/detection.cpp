/*
 * Implements the detection settings. Normalize replaces each out-of-range field with its default
 * and then derives the profile word from the round counts through profileFor, which matches the
 * pair against the presets of ProfileRounds. SensitivityFor supplies the baseline parameters,
 * Classify the round verdicts, and ConfiguredPingCount the echo count of icmp and gateway
 * monitors.
 */
#include "server-core/fault/detection_internal.h"

#include <cmath>

#include "protocol/config/config.h"
#include "protocol/config/timing.h"

namespace quorvin::servercore::fault {

namespace config = protocol::config;

namespace {

// Both ends count: 1 and 20 are kept, while 0 or 21 are replaced by the default rather than
// clamped.
bool InRounds(int64_t n) { return n >= 1 && n <= 20; }

bool KnownSensitivity(std::string_view w) {
  return w == kSensitivityLoose || w == kSensitivityStandard || w == kSensitivitySensitive;
}

}  // namespace

DetectionSettings DefaultDetection() { return DetectionSettings{}; }

DetectionSettings DetectionSettings::Normalize() const {
  DetectionSettings out = *this;
  if (!InRounds(out.FailRounds)) out.FailRounds = 3;
  if (!InRounds(out.RecoverRounds)) out.RecoverRounds = 2;
  // Written so that NaN fails the test and is replaced too.
  if (!(out.ICMPLossPct > 0 && out.ICMPLossPct <= 100)) out.ICMPLossPct = 100;
  if (!KnownSensitivity(out.SmartSensitivity)) out.SmartSensitivity = kSensitivityStandard;
  if (out.Revision < 1) out.Revision = 1;
  out.Profile = profileFor(out.FailRounds, out.RecoverRounds);
  return out;
}

ProfilePair ProfileRounds(std::string_view profile) {
  if (profile == kProfileFast) return {2, 2, true};
  if (profile == kProfileBalanced) return {3, 2, true};
  if (profile == kProfileStable) return {5, 3, true};
  return {};
}

std::string profileFor(int64_t fail_rounds, int64_t recover_rounds) {
  // The preset pairs are distinct, so the order tried does not change the word. A pair such as 4
  // and 4 falls through to custom.
  for (const char* word : {kProfileBalanced, kProfileFast, kProfileStable}) {
    ProfilePair p = ProfileRounds(word);
    if (p.FailRounds == fail_rounds && p.RecoverRounds == recover_rounds) return word;
  }
  return kProfileCustom;
}

Sensitivity SensitivityFor(std::string_view word) {
  // Fields in order: P95 multiplier, latency margin in ms, loss margin in points, confirm rounds,
  // recover rounds. Standard and every unknown word share the last line.
  if (word == kSensitivityLoose) return {2, 30, 20, 10, 5};
  if (word == kSensitivitySensitive) return {1.25, 8, 5, 4, 5};
  return {1.5, 15, 10, 6, 5};
}

RoundClass Classify(std::string_view kind, double value, const DetectionSettings& settings) {
  // Checked before the kind, so NaN and infinities never reach a threshold comparison.
  if (!std::isfinite(value)) return ClassUndetermined;
  if (kind == config::kKindICMP || kind == config::kKindGateway) {
    return value >= settings.ICMPLossPct ? ClassFail : ClassOK;
  }
  if (kind == config::kKindDNS || kind == config::kKindNAT || kind == config::kKindTCP ||
      kind == config::kKindHTTP) {
    return value >= 0.5 ? ClassOK : ClassFail;
  }
  return ClassUndetermined;
}

int64_t ConfiguredPingCount(std::string_view kind, std::string_view params_json) {
  if (kind != config::kKindICMP && kind != config::kKindGateway) return 0;
  config::ProbeParams params;
  // Unmarshal returns an error on failure, which yields 0. An empty text skips decoding and keeps
  // the default parameters.
  if (!params_json.empty() && base::json::Unmarshal(params_json, params)) return 0;
  return config::PingCount(params);
}

}  // namespace quorvin::servercore::fault
