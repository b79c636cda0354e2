// Detection sensitivity and host thresholds of one monitor as the console reads and edits them:
// the detection settings with their target, the host-threshold view and its partial update
// (HostDetectionPatch), whose network rates keep "absent", null and a number apart. Server-side
// only: nothing here reaches an agent. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/time/time.h"
#include "server-core/fault/detection.h"

namespace quorvin::servercore::config {

// One target's availability-detection settings as the console reads them: its id and kind, the
// fault settings and, once an update is stored, the time of that update.
struct DetectionSettings {
  std::string TargetID;
  std::string Kind;
  fault::DetectionSettings Settings;  // its members stand beside the two above in the JSON
  std::optional<base::time::Time> UpdatedAt;

  bool operator==(const DetectionSettings&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = DetectionSettings;
    // The JSON reads target_id, kind, then the embedded settings' members through revision, as
    // DetectionTest.DefaultsWithoutARow shows; updated_at is left out while UpdatedAt is empty, so
    // a target with no stored row reports none.
    return base::json::Fields(Field("target_id", &T::TargetID), Field("kind", &T::Kind),
                              base::json::Embed(&T::Settings),
                              Field("updated_at", &T::UpdatedAt, base::json::kOmitEmpty));
  }
};

// A percent threshold held for DurationS seconds, shared by the cpu and mem families. These zero
// defaults are not the service's: a host with no stored row reads back enabled, 90 and 300.
struct HostFamilyPct {
  bool Enabled = false;
  double Pct = 0;
  int64_t DurationS = 0;
  bool operator==(const HostFamilyPct&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostFamilyPct;
    return base::json::Fields(Field("enabled", &T::Enabled), Field("pct", &T::Pct),
                              Field("duration_s", &T::DurationS));
  }
};

// Load is judged per core rather than as a percent; the service refuses a PerCore that is not
// greater than 0 and at most 100, and reports 2 when nothing is stored.
struct HostFamilyLoad {
  bool Enabled = false;
  double PerCore = 0;
  int64_t DurationS = 0;
  bool operator==(const HostFamilyLoad&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostFamilyLoad;
    return base::json::Fields(Field("enabled", &T::Enabled), Field("per_core", &T::PerCore),
                              Field("duration_s", &T::DurationS));
  }
};

// Each direction is watched on its own; while the family is enabled the service requires at least
// one of RxMbps and TxMbps to hold a number.
struct HostFamilyNet {
  bool Enabled = false;
  std::optional<double> RxMbps;  // null: not watched
  std::optional<double> TxMbps;
  int64_t DurationS = 0;
  bool operator==(const HostFamilyNet&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostFamilyNet;
    // The rates carry no kOmitEmpty, so an unwatched direction is written as null rather than left
    // out, as in the host defaults JSON.
    return base::json::Fields(Field("enabled", &T::Enabled), Field("rx_mbps", &T::RxMbps),
                              Field("tx_mbps", &T::TxMbps), Field("duration_s", &T::DurationS));
  }
};

struct HostFamilyDisk {
  bool Enabled = false;
  double Pct = 0;
  bool operator==(const HostFamilyDisk&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostFamilyDisk;
    return base::json::Fields(Field("enabled", &T::Enabled), Field("pct", &T::Pct));
  }
};

// The thresholds of one host monitor as the console sees them.
struct HostDetection {
  std::string TargetID;
  std::string SiteID;
  HostFamilyPct CPU;
  HostFamilyPct Mem;
  HostFamilyLoad Load;
  HostFamilyNet Net;
  HostFamilyDisk Disk;
  // Starts at 1 for a host with no stored row and grows by one on each accepted update.
  int64_t Revision = 0;
  std::optional<base::time::Time> UpdatedAt;

  bool operator==(const HostDetection&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostDetection;
    return base::json::Fields(Field("target_id", &T::TargetID), Field("site_id", &T::SiteID),
                              Field("cpu", &T::CPU), Field("mem", &T::Mem), Field("load", &T::Load),
                              Field("net", &T::Net), Field("disk", &T::Disk), Field("revision", &T::Revision),
                              Field("updated_at", &T::UpdatedAt, base::json::kOmitEmpty));
  }
};

// A rate that may be absent (Set false: keep the stored one), null (stop watching) or a number.
// Any other JSON type fails the decoding of the whole patch.
struct NullableFloat {
  // A default-constructed value means the key was absent; the Codec below sets Set on every value
  // it decodes successfully, null included.
  bool Set = false;
  std::optional<double> Value;
  bool operator==(const NullableFloat&) const = default;
};

struct HostPctPatch {
  std::optional<bool> Enabled;
  std::optional<double> Pct;
  std::optional<int64_t> DurationS;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostPctPatch;
    return base::json::Fields(Field("enabled", &T::Enabled), Field("pct", &T::Pct),
                              Field("duration_s", &T::DurationS));
  }
};

struct HostLoadPatch {
  std::optional<bool> Enabled;
  std::optional<double> PerCore;
  std::optional<int64_t> DurationS;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostLoadPatch;
    return base::json::Fields(Field("enabled", &T::Enabled), Field("per_core", &T::PerCore),
                              Field("duration_s", &T::DurationS));
  }
};

struct HostNetPatch {
  std::optional<bool> Enabled;
  NullableFloat RxMbps;
  NullableFloat TxMbps;
  std::optional<int64_t> DurationS;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostNetPatch;
    // kOmitEmpty pairs with the Codec's IsEmpty, which counts an unset rate as empty, so encoding
    // a patch leaves an absent rate out instead of writing a null that would read back as stop
    // watching.
    return base::json::Fields(Field("enabled", &T::Enabled), Field("rx_mbps", &T::RxMbps, base::json::kOmitEmpty),
                              Field("tx_mbps", &T::TxMbps, base::json::kOmitEmpty),
                              Field("duration_s", &T::DurationS));
  }
};

struct HostDiskPatch {
  std::optional<bool> Enabled;
  std::optional<double> Pct;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostDiskPatch;
    return base::json::Fields(Field("enabled", &T::Enabled), Field("pct", &T::Pct));
  }
};

// A partial update: a missing object or member keeps the stored value.
struct HostDetectionPatch {
  // Unlike the rates, a family object here is a plain optional, so only absent and present are
  // told apart.
  std::optional<HostPctPatch> CPU;
  std::optional<HostPctPatch> Mem;
  std::optional<HostLoadPatch> Load;
  std::optional<HostNetPatch> Net;
  std::optional<HostDiskPatch> Disk;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = HostDetectionPatch;
    return base::json::Fields(Field("cpu", &T::CPU), Field("mem", &T::Mem), Field("load", &T::Load),
                              Field("net", &T::Net), Field("disk", &T::Disk));
  }
};

}  // namespace quorvin::servercore::config

// Reads and writes NullableFloat for base::json so the three states of a rate are kept apart.
template <>
struct quorvin::base::json::Codec<quorvin::servercore::config::NullableFloat> {
  static Error Encode(Writer& w, const servercore::config::NullableFloat& v) {
    // Only Value decides here: an unset rate and a null one both encode as null, so callers leave
    // unset ones out through IsEmpty.
    if (!v.Value) {
      w.Null();
      return Error();
    }
    // The writer's refusal of the number becomes an error instead of being dropped.
    return w.Float(*v.Value) ? Error() : base::errors::New("json: unsupported value");
  }
  static Error Decode(Node n, servercore::config::NullableFloat& v) {
    // Null asks to stop watching, so it counts as set with no value.
    if (n.is_null()) {
      v = {.Set = true, .Value = std::nullopt};
      return Error();
    }
    // Strings, booleans, arrays and objects are refused here, and the mismatch fails the whole
    // patch rather than leaving the rate unset.
    if (n.kind() != Node::Kind::kNumber) return MismatchError(n, "float64");
    double d = 0;
    if (Error err = json::Decode(n, d)) return err;
    v = {.Set = true, .Value = d};
    return Error();
  }
  // Unset means absent, so kOmitEmpty drops it on encode.
  static bool IsEmpty(const servercore::config::NullableFloat& v) { return !v.Set; }
};
