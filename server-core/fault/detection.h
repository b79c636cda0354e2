// Per-monitor detection settings and the verdict of one probe value: the settings record with its
// defaults, normalisation, round-count presets and sensitivity words, the classification of a
// primary metric value, and the echo count of an ICMP round. Plain values and pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace quorvin::servercore::fault {

// The verdict of one round.
enum class RoundClass : int {
  ClassUndetermined = 0,  // the value is not finite, or the kind has no primary metric
  ClassOK = 1,
  ClassFail = 2,
};
inline constexpr RoundClass ClassUndetermined = RoundClass::ClassUndetermined;
inline constexpr RoundClass ClassOK = RoundClass::ClassOK;
inline constexpr RoundClass ClassFail = RoundClass::ClassFail;

// Profile words: the presets of the two round counts, and "custom" for any other pair.
inline constexpr char kProfileBalanced[] = "balanced";
inline constexpr char kProfileFast[] = "fast";
inline constexpr char kProfileStable[] = "stable";
inline constexpr char kProfileCustom[] = "custom";

// Sensitivity words of baseline detection.
inline constexpr char kSensitivityLoose[] = "loose";
inline constexpr char kSensitivityStandard[] = "standard";
inline constexpr char kSensitivitySensitive[] = "sensitive";

// Availability and baseline detection configuration of one monitor.
struct DetectionSettings {
  std::string Profile = kProfileBalanced;
  int64_t FailRounds = 3;      // consecutive failed rounds that confirm a fault, 1..20
  int64_t RecoverRounds = 2;   // consecutive succeeded rounds that end it, 1..20
  double ICMPLossPct = 100;    // loss at or above which an icmp/gateway round fails, (0, 100]
  bool SmartEnabled = true;    // baseline (degradation) detection
  std::string SmartSensitivity = kSensitivityStandard;
  int64_t Revision = 1;        // moves on every stored update; detectors reset their streaks then

  // Every field brought into range and the profile word derived from the round counts; the
  // incoming profile word plays no part.
  DetectionSettings Normalize() const;

  bool operator==(const DetectionSettings&) const = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = DetectionSettings;
    return base::json::Fields(Field("profile", &T::Profile), Field("fail_rounds", &T::FailRounds),
                              Field("recover_rounds", &T::RecoverRounds),
                              Field("icmp_loss_pct", &T::ICMPLossPct),
                              Field("smart_enabled", &T::SmartEnabled),
                              Field("smart_sensitivity", &T::SmartSensitivity),
                              Field("revision", &T::Revision));
  }
};

// balanced, 3 and 2 rounds, loss 100, baseline detection on and standard, revision 1.
DetectionSettings DefaultDetection();

// The round counts of a preset word. "custom" and unknown words are not presets (ok false).
struct ProfilePair {
  int64_t FailRounds = 0;
  int64_t RecoverRounds = 0;
  bool ok = false;
};
ProfilePair ProfileRounds(std::string_view profile);


// How a sensitivity word tunes baseline detection: a round's threshold is the larger of
// P95 x P95Multiplier and P50 + the margin of its metric; ConfirmRounds consecutive rounds at or
// above it confirm a degradation and RecoverRounds below it end one.
struct Sensitivity {
  double P95Multiplier = 0;
  double LatencyMarginMs = 0;
  double LossMarginPct = 0;
  int64_t ConfirmRounds = 0;
  int64_t RecoverRounds = 0;
  bool operator==(const Sensitivity&) const = default;
};

// The parameters of a word; unknown words get those of "standard".
Sensitivity SensitivityFor(std::string_view word);

// The verdict on a primary value of a probe kind: icmp and gateway fail at or above the loss
// threshold; dns, nat, tcp and http succeed at 0.5 and above; a non-finite value or another kind
// gives ClassUndetermined.
RoundClass Classify(std::string_view kind, double value, const DetectionSettings& settings);

// Echo requests per round of an icmp or gateway monitor given its parameters as JSON text: the
// packet count (5 when absent or not positive; an empty text means defaults); 0 for other kinds
// and for a text that does not decode.
int64_t ConfiguredPingCount(std::string_view kind, std::string_view params_json);

}  // namespace quorvin::servercore::fault
