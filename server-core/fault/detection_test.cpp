/*
 * Table tests of the detection settings: defaults and presets, normalisation of every field, the
 * JSON shape and round trip, the sensitivity parameters, the round verdicts at their boundaries
 * and the configured echo count.
 */
#include "server-core/fault/detection_internal.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quorvin::servercore::fault {
namespace {

// NaN and infinity exercise the non-finite paths of Normalize and Classify.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DetectionSettingsTest, DefaultsAndPresets) {
  DetectionSettings d = DefaultDetection();
  EXPECT_EQ(d.Profile, "balanced");
  EXPECT_EQ(d.FailRounds, 3);
  EXPECT_EQ(d.RecoverRounds, 2);
  EXPECT_EQ(d.ICMPLossPct, 100);
  EXPECT_TRUE(d.SmartEnabled);
  EXPECT_EQ(d.SmartSensitivity, "standard");
  EXPECT_EQ(d.Revision, 1);
  // The defaults are already normal, so Normalize leaves them unchanged.
  EXPECT_EQ(d.Normalize(), d);

  // Preset words match exactly, so a capitalised or empty word is no preset.
  struct Case {
    const char* word;
    ProfilePair want;
  } cases[] = {
      {"fast", {2, 2, true}},   {"balanced", {3, 2, true}}, {"stable", {5, 3, true}},
      {"custom", {0, 0, false}}, {"Fast", {0, 0, false}},    {"", {0, 0, false}},
  };
  for (const Case& c : cases) {
    ProfilePair got = ProfileRounds(c.word);
    EXPECT_EQ(got.FailRounds, c.want.FailRounds) << c.word;
    EXPECT_EQ(got.RecoverRounds, c.want.RecoverRounds) << c.word;
    EXPECT_EQ(got.ok, c.want.ok) << c.word;
    if (got.ok) {
      // Mapping a preset's pair back gives the same word, so ProfileRounds and profileFor agree.
      EXPECT_EQ(profileFor(got.FailRounds, got.RecoverRounds), c.word);
    }
  }
}

TEST(DetectionSettingsTest, Normalize) {
  // Fields in declaration order: profile, fail and recover rounds, loss, enabled flag,
  // sensitivity, revision. The incoming word never survives. Bad counts fall back to 3 and 2 and
  // read balanced, while an in-range pair such as 1 and 20 that matches no preset reads custom.
  // The loss range is open at 0, so 0 is replaced but 0.5 is kept.
  struct Case {
    const char* name;
    DetectionSettings in;
    DetectionSettings want;
  } cases[] = {
      {"rounds out of range", {"stable", 0, 25, 100, true, "standard", 1},
       {"balanced", 3, 2, 100, true, "standard", 1}},
      {"rounds below and above", {"", -1, 21, 100, true, "standard", 1},
       {"balanced", 3, 2, 100, true, "standard", 1}},
      {"word follows the pair", {"fast", 3, 2, 100, true, "standard", 1},
       {"balanced", 3, 2, 100, true, "standard", 1}},
      {"fast pair", {"custom", 2, 2, 100, true, "standard", 1},
       {"fast", 2, 2, 100, true, "standard", 1}},
      {"stable pair", {"", 5, 3, 100, true, "standard", 1},
       {"stable", 5, 3, 100, true, "standard", 1}},
      {"custom pair", {"balanced", 4, 4, 100, true, "standard", 1},
       {"custom", 4, 4, 100, true, "standard", 1}},
      {"bounds kept", {"", 1, 20, 100, true, "standard", 1},
       {"custom", 1, 20, 100, true, "standard", 1}},
      {"loss 0", {"", 3, 2, 0, true, "standard", 1}, {"balanced", 3, 2, 100, true, "standard", 1}},
      {"loss 150", {"", 3, 2, 150, true, "standard", 1},
       {"balanced", 3, 2, 100, true, "standard", 1}},
      {"loss negative", {"", 3, 2, -5, true, "standard", 1},
       {"balanced", 3, 2, 100, true, "standard", 1}},
      {"loss NaN", {"", 3, 2, kNaN, true, "standard", 1},
       {"balanced", 3, 2, 100, true, "standard", 1}},
      {"loss 0.5 kept", {"", 3, 2, 0.5, true, "standard", 1},
       {"balanced", 3, 2, 0.5, true, "standard", 1}},
      {"sensitivity high", {"", 3, 2, 100, false, "high", 1},
       {"balanced", 3, 2, 100, false, "standard", 1}},
      {"sensitivity kept", {"", 3, 2, 100, true, "sensitive", 1},
       {"balanced", 3, 2, 100, true, "sensitive", 1}},
      {"revision 0", {"", 3, 2, 100, true, "loose", 0}, {"balanced", 3, 2, 100, true, "loose", 1}},
      {"revision kept", {"", 3, 2, 100, true, "loose", 7},
       {"balanced", 3, 2, 100, true, "loose", 7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.in.Normalize(), c.want) << c.name;
  }
}

TEST(DetectionSettingsTest, Json) {
  DetectionSettings s{"custom", 4, 1, 37.5, false, "loose", 9};
  auto text = base::json::Marshal(s);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // Keys appear in JsonFields order under their JSON names.
  EXPECT_EQ(*text,
            R"({"profile":"custom","fail_rounds":4,"recover_rounds":1,"icmp_loss_pct":37.5,)"
            R"("smart_enabled":false,"smart_sensitivity":"loose","revision":9})");

  DetectionSettings back;
  // Unmarshal returns an empty error on success, and decoding gives back an equal record.
  ASSERT_FALSE(base::json::Unmarshal(*text, back));
  EXPECT_EQ(back, s);

  // A stored row that lacks fields keeps the defaults for them.
  DetectionSettings partial = DefaultDetection();
  ASSERT_FALSE(base::json::Unmarshal(R"({"fail_rounds":5,"recover_rounds":3})", partial));
  // The two counts read back form the stable pair, so normalising names the profile stable while
  // the absent fields keep their defaults.
  EXPECT_EQ(partial.Normalize(), (DetectionSettings{"stable", 5, 3, 100, true, "standard", 1}));
}

TEST(SensitivityTest, Words) {
  // Unknown and empty words get the standard parameters.
  struct Case {
    const char* word;
    Sensitivity want;
  } cases[] = {
      {"loose", {2, 30, 20, 10, 5}},
      {"standard", {1.5, 15, 10, 6, 5}},
      {"sensitive", {1.25, 8, 5, 4, 5}},
      {"high", {1.5, 15, 10, 6, 5}},
      {"", {1.5, 15, 10, 6, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(SensitivityFor(c.word), c.want) << c.word;
}

TEST(ClassifyTest, Verdicts) {
  DetectionSettings def = DefaultDetection();
  DetectionSettings half = def;
  half.ICMPLossPct = 50;
  // Boundaries: a loss equal to the threshold fails, exactly 0.5 succeeds, and a non-finite value
  // or a kind without a primary metric is undetermined.
  struct Case {
    const char* kind;
    double value;
    const DetectionSettings* settings;
    RoundClass want;
  } cases[] = {
      {"icmp", 100, &def, ClassFail},  // only total loss fails by default
      {"icmp", 99.9, &def, ClassOK},
      {"icmp", 0, &def, ClassOK},
      {"gateway", 50, &half, ClassFail},  // equal to the threshold fails
      {"gateway", 49.99, &half, ClassOK},
      {"dns", 0.5, &def, ClassOK},
      {"dns", 0.49, &def, ClassFail},
      {"http", 1, &def, ClassOK},
      {"tcp", 0, &def, ClassFail},
      {"nat", 0.5, &def, ClassOK},
      {"nat", -1, &def, ClassFail},
      {"icmp", kNaN, &def, ClassUndetermined},
      {"dns", kInf, &def, ClassUndetermined},
      {"tcp", -kInf, &def, ClassUndetermined},
      {"host", 1, &def, ClassUndetermined},
      {"", 0, &def, ClassUndetermined},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.kind, c.value, *c.settings), c.want) << c.kind << " " << c.value;
  }
}

TEST(ConfiguredPingCountTest, Counts) {
  // Only icmp and gateway have a count. Text that does not decode, including a string where a
  // number belongs, gives 0 rather than the default 5, while an empty text or a missing or
  // non-positive count gives 5.
  struct Case {
    const char* kind;
    const char* params;
    int64_t want;
  } cases[] = {
      {"dns", R"({"packet_count":3})", 0},
      {"http", "", 0},
      {"icmp", "", 5},
      {"icmp", "{}", 5},
      {"icmp", R"({"packet_count":0})", 5},
      {"icmp", R"({"packet_count":-2})", 5},
      {"icmp", R"({"packet_count":3})", 3},
      {"gateway", R"({"packet_count":8,"interval_seconds":5})", 8},
      {"icmp", "not json", 0},
      {"icmp", R"({"packet_count":"three"})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfiguredPingCount(c.kind, c.params), c.want) << c.kind << " " << c.params;
  }
}

}  // namespace
}  // namespace quorvin::servercore::fault
