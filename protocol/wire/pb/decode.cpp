// The second pass of DecodeFrame: the records, read from bytes the scan has checked. Each Get
// lists its message's fields by number, as the encoder's Put does; the Read overloads pick the
// wire rule from the record field's type and pass over a field whose wire type is not the
// schema's, as libprotobuf does. A message field met twice continues the same record, which is
// libprotobuf's merge; a Frame member replaces another, which is its one-of.
#include "protocol/wire/pb/decode.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/pb/convert_internal.h"
#include "protocol/wire/pb/decode_internal.h"

namespace quorvin::protocol::wire::pb {

namespace {

// A view of one message's bytes. The scan has checked every length and varint; the bounds are
// still kept, so that bytes the scan did not see could never be read past their end.
class Reader {
 public:
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  struct Field {
    uint32_t number = 0;
    uint32_t type = 0;
  };

  bool Next(Field& f) {
    if (p_ >= end_) return false;
    uint64_t tag = Varint();
    f.number = static_cast<uint32_t>(tag) >> 3;
    f.type = static_cast<uint32_t>(tag) & 7;
    return true;
  }

  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; p_ < end_ && shift < 70; shift += 7) {
      const auto b = static_cast<uint8_t>(*p_++);
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) break;
    }
    return v;
  }

  uint64_t Fixed64() {
    uint64_t v = 0;
    if (end_ - p_ < 8) {
      p_ = end_;
      return 0;
    }
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(p_[i])) << (8 * i);
    p_ += 8;
    return v;
  }

  // The bytes of a length-delimited field.
  std::string_view Bytes() {
    size_t n = static_cast<size_t>(Varint());
    if (n > static_cast<size_t>(end_ - p_)) n = static_cast<size_t>(end_ - p_);
    std::string_view s(p_, n);
    p_ += n;
    return s;
  }
  Reader Sub() {
    std::string_view s = Bytes();
    return Reader(s.data(), s.data() + s.size());
  }

  void Skip(const Field& f) {
    switch (f.type) {
      case 0: Varint(); break;
      case 1: Fixed64(); break;
      case 2: Bytes(); break;
      case 3:
        for (Field g; Next(g);) {
          if (g.type == 4) break;
          Skip(g);
        }
        break;
      case 5: p_ = end_ - p_ < 4 ? end_ : p_ + 4; break;
      default: p_ = end_; break;
    }
  }

  bool AtEnd() const { return p_ >= end_; }

  // How often each field number below 32 occurs length-delimited in the rest of the message:
  // the length of each list it holds.
  std::array<uint32_t, 32> CountFields() const {
    std::array<uint32_t, 32> counts{};
    Reader r = *this;
    for (Field f; r.Next(f);) {
      if (f.number < counts.size() && f.type == 2) counts[f.number]++;
      r.Skip(f);
    }
    return counts;
  }

 private:
  const char* p_;
  const char* end_;
};

using Field = Reader::Field;

// ---- scalars ----

// int32 fields: the low 32 bits of the varint, sign-extended into the record's integer.
int32_t Int32Of(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
double DoubleOf(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void Read(Reader& r, const Field& f, std::string& out) {
  if (f.type != 2) return r.Skip(f);
  out.assign(r.Bytes());
}
void Read(Reader& r, const Field& f, std::optional<std::string>& out) {
  if (f.type != 2) return r.Skip(f);
  out.emplace(r.Bytes());
}
void Read(Reader& r, const Field& f, int64_t& out) {
  if (f.type != 0) return r.Skip(f);
  out = Int32Of(r.Varint());
}
void Read(Reader& r, const Field& f, std::optional<int64_t>& out) {
  if (f.type != 0) return r.Skip(f);
  out = Int32Of(r.Varint());
}
void Read(Reader& r, const Field& f, int32_t& out) {
  if (f.type != 0) return r.Skip(f);
  out = Int32Of(r.Varint());
}
void Read(Reader& r, const Field& f, std::optional<int32_t>& out) {
  if (f.type != 0) return r.Skip(f);
  out = Int32Of(r.Varint());
}
void Read(Reader& r, const Field& f, uint64_t& out) {
  if (f.type != 0) return r.Skip(f);
  out = r.Varint();
}
void Read(Reader& r, const Field& f, std::optional<uint64_t>& out) {
  if (f.type != 0) return r.Skip(f);
  out = r.Varint();
}
void Read(Reader& r, const Field& f, bool& out) {
  if (f.type != 0) return r.Skip(f);
  out = r.Varint() != 0;
}
void Read(Reader& r, const Field& f, std::optional<bool>& out) {
  if (f.type != 0) return r.Skip(f);
  out = r.Varint() != 0;
}
void Read(Reader& r, const Field& f, double& out) {
  if (f.type != 1) return r.Skip(f);
  out = DoubleOf(r.Fixed64());
}
void Read(Reader& r, const Field& f, std::optional<double>& out) {
  if (f.type != 1) return r.Skip(f);
  out = DoubleOf(r.Fixed64());
}

// A Timestamp continues the time already read (a merge), so its fields start from that time's.
void Read(Reader& r, const Field& f, Time& out) {
  if (f.type != 2) return r.Skip(f);
  int64_t sec = out.IsZero() ? 0 : out.UnixSec();
  int64_t nanos = out.IsZero() ? 0 : out.Nanosecond();
  Reader m = r.Sub();
  for (Field g; m.Next(g);) {
    if (g.number == 1 && g.type == 0) {
      sec = static_cast<int64_t>(m.Varint());
    } else if (g.number == 2 && g.type == 0) {
      nanos = Int32Of(m.Varint());
    } else {
      m.Skip(g);
    }
  }
  out = TimeFromProto(sec, nanos);
}
void Read(Reader& r, const Field& f, std::optional<Time>& out) {
  if (f.type != 2) return r.Skip(f);
  if (!out) out.emplace();
  Read(r, f, *out);
}

void Read(Reader& r, const Field& f, std::vector<std::string>& out) {
  if (f.type != 2) return r.Skip(f);
  out.emplace_back(r.Bytes());
}
void Read(Reader& r, const Field& f, std::optional<std::vector<std::string>>& out) {
  if (f.type != 2) return r.Skip(f);
  if (!out) out.emplace();
  out->emplace_back(r.Bytes());
}

// A map entry carries key 1 and value 2, each possibly absent or repeated; the last entry of a
// key wins.
void Read(Reader& r, const Field& f, std::map<std::string, std::string>& out) {
  if (f.type != 2) return r.Skip(f);
  Reader e = r.Sub();
  std::string_view key;
  std::string_view value;
  for (Field g; e.Next(g);) {
    if (g.number == 1 && g.type == 2) {
      key = e.Bytes();
    } else if (g.number == 2 && g.type == 2) {
      value = e.Bytes();
    } else {
      e.Skip(g);
    }
  }
  out.insert_or_assign(std::string(key), std::string(value));
}

// Histogram counts, packed or one at a time; present once there is one.
void Read(Reader& r, const Field& f, std::optional<std::vector<uint32_t>>& out) {
  if (f.type == 0) {
    if (!out) out.emplace();
    out->push_back(static_cast<uint32_t>(r.Varint()));
  } else if (f.type == 2) {
    Reader packed = r.Sub();
    while (!packed.AtEnd()) {
      if (!out) out.emplace();
      out->push_back(static_cast<uint32_t>(packed.Varint()));
    }
  } else {
    r.Skip(f);
  }
}

// ---- records ----

// Declared ahead so that the list helpers below find every record.
void Get(Reader r, permission::PermissionReport& m);
void Get(Reader r, Hello& m);
void Get(Reader r, MonitorStatusEntry& m);
void Get(Reader r, MonitorStatus& m);
void Get(Reader r, Ack& m);
void Get(Reader r, tel::Metric& m);
void Get(Reader r, tel::Event& m);
void Get(Reader r, tel::InventoryItem& m);
void Get(Reader r, tel::SnapshotRoute& m);
void Get(Reader r, tel::WiFiInfo& m);
void Get(Reader r, tel::InterfaceState& m);
void Get(Reader r, tel::InterfaceSnapshot& m);
void Get(Reader r, tel::TraceAttempt& m);
void Get(Reader r, tel::TraceHop& m);
void Get(Reader r, tel::TraceResult& m);
void Get(Reader r, gs::Run& m);
void Get(Reader r, gs::Frames& m);
void Get(Reader r, gs::FrameTimes& m);
void Get(Reader r, gs::Histogram& m);
void Get(Reader r, gs::DispFT& m);
void Get(Reader r, gs::Present& m);
void Get(Reader r, gs::Stutter& m);
void Get(Reader r, gs::ProcRes& m);
void Get(Reader r, gs::CPUSplit& m);
void Get(Reader r, gs::GPUSplit& m);
void Get(Reader r, gs::Latency& m);
void Get(Reader r, gs::ProcVRAM& m);
void Get(Reader r, gs::Bucket& m);
void Get(Reader r, gs::Gap& m);
void Get(Reader r, gs::HostCPU& m);
void Get(Reader r, gs::HostMem& m);
void Get(Reader r, gs::GPUTel& m);
void Get(Reader r, gs::HostCPUClock& m);
void Get(Reader r, gs::HostSecond& m);
void Get(Reader r, tel::Packet& m);
void Get(Reader r, tel::SnapshotScopeResult& m);
void Get(Reader r, tel::ProcessInfo& m);
void Get(Reader r, tel::ConnectionInfo& m);
void Get(Reader r, tel::HostSnapshot& m);
void Get(Reader r, tel::SnapshotGroupResult& m);
void Get(Reader r, tel::SnapshotInterface& m);
void Get(Reader r, tel::SnapshotNetwork& m);
void Get(Reader r, tel::SnapshotAgentInfo& m);
void Get(Reader r, tel::SnapshotResources& m);
void Get(Reader r, tel::SnapshotTargetResult& m);
void Get(Reader r, tel::IncidentSnapshot& m);
void Get(Reader r, cfg::DiagPolicy& m);
void Get(Reader r, cfg::GameProfile& m);
void Get(Reader r, cfg::GameConfig& m);
void Get(Reader r, cfg::ProbeParams& m);
void Get(Reader r, cfg::ProbeTarget& m);
void Get(Reader r, cfg::ProxySpec& m);
void Get(Reader r, cfg::Intervals& m);
void Get(Reader r, cfg::DesiredState& m);
void Get(Reader r, cfg::SnapshotRequest& m);
void Get(Reader r, cfg::SnapshotTargetRef& m);
void Get(Reader r, cfg::IncidentSnapshotRequest& m);

// A sub-record held by value, optional, or in a list.
template <class R>
void Read(Reader& r, const Field& f, R& out) {
  if (f.type != 2) return r.Skip(f);
  Get(r.Sub(), out);
}
template <class R>
void Read(Reader& r, const Field& f, std::optional<R>& out) {
  if (f.type != 2) return r.Skip(f);
  if (!out) out.emplace();
  Get(r.Sub(), *out);
}
template <class R>
void Read(Reader& r, const Field& f, std::vector<R>& out) {
  if (f.type != 2) return r.Skip(f);
  Get(r.Sub(), out.emplace_back());
}
template <class R>
void Read(Reader& r, const Field& f, std::optional<std::vector<R>>& out) {
  if (f.type != 2) return r.Skip(f);
  if (!out) out.emplace();
  Get(r.Sub(), out->emplace_back());
}

// Lists are reserved at their exact length, counted from the message before it is read, so a
// list never holds more room than its elements need (the scan bounded those).
template <class T>
void Reserve(std::vector<T>& v, uint32_t more) {
  v.reserve(v.size() + more);
}
template <class T>
void Reserve(std::optional<std::vector<T>>& v, uint32_t more) {
  if (more == 0) return;
  if (!v) v.emplace();
  v->reserve(v->size() + more);
}

// ---- session records ----

void Get(Reader r, permission::PermissionReport& m) {
  const auto counts = r.CountFields();
  Reserve(m.Supported, counts[1]);
  Reserve(m.Granted, counts[2]);
  Reserve(m.Effective, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Supported); break;
      case 2: Read(r, f, m.Granted); break;
      case 3: Read(r, f, m.Effective); break;
      case 4: Read(r, f, m.Source); break;
      case 5: Read(r, f, m.PolicyHash); break;
      case 6: Read(r, f, m.UnsupportedReasons); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, Hello& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.SchemaVersion); break;
      case 2: Read(r, f, m.Hostname); break;
      case 3: Read(r, f, m.Platform); break;
      case 4: Read(r, f, m.AgentVersion); break;
      case 6: Read(r, f, m.ReportedConfigVersion); break;
      case 7: Read(r, f, m.Permissions); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, MonitorStatusEntry& m) {
  const auto counts = r.CountFields();
  Reserve(m.MissingPermissions, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.MonitorID); break;
      case 2: Read(r, f, m.Status); break;
      case 3: Read(r, f, m.MissingPermissions); break;
      case 4: Read(r, f, m.MatchedSelector); break;
      case 5: Read(r, f, m.Reason); break;
      case 6: Read(r, f, m.EffectiveIntervalSeconds); break;
      case 7: Read(r, f, m.CycleDeadlineMs); break;
      case 8: Read(r, f, m.TargetConfigSerial); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, MonitorStatus& m) {
  const auto counts = r.CountFields();
  Reserve(m.Statuses, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ConfigVersion); break;
      case 2: Read(r, f, m.PolicyHash); break;
      case 3: Read(r, f, m.Statuses); break;
      case 4: Read(r, f, m.UploadIntervalSeconds); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, Ack& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.HighestSequence); break;
      case 2: Read(r, f, m.ServerTime); break;
      default: r.Skip(f);
    }
  }
}

// ---- telemetry ----

void Get(Reader r, tel::Metric& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TS); break;
      case 2: Read(r, f, m.Kind); break;
      case 3: Read(r, f, m.Target); break;
      case 4: Read(r, f, m.Layer); break;
      case 5: Read(r, f, m.Value); break;
      case 6: Read(r, f, m.Unit); break;
      case 7: Read(r, f, m.Labels); break;
      case 8: Read(r, f, m.MonitorID); break;
      case 9: Read(r, f, m.ConfigSerial); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::Event& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.TS); break;
      case 3: Read(r, f, m.Type); break;
      case 4: Read(r, f, m.Layer); break;
      case 5: Read(r, f, m.Severity); break;
      case 6: Read(r, f, m.Message); break;
      case 7: Read(r, f, m.Attrs); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::InventoryItem& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Kind); break;
      case 2: Read(r, f, m.Op); break;
      case 3: Read(r, f, m.ID); break;
      case 4: Read(r, f, m.MAC); break;
      case 5: Read(r, f, m.IP); break;
      case 6: Read(r, f, m.Hostname); break;
      case 7: Read(r, f, m.Vendor); break;
      case 8: Read(r, f, m.LastSeen); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotRoute& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Gateway); break;
      case 2: Read(r, f, m.Interface); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::WiFiInfo& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.State); break;
      case 2: Read(r, f, m.Reason); break;
      case 3: Read(r, f, m.SSID); break;
      case 4: Read(r, f, m.Band); break;
      case 5: Read(r, f, m.Channel); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::InterfaceState& m) {
  const auto counts = r.CountFields();
  Reserve(m.Addrs, counts[2]);
  Reserve(m.DNS, counts[4]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Name); break;
      case 2: Read(r, f, m.Addrs); break;
      case 3: Read(r, f, m.Gateway); break;
      case 4: Read(r, f, m.DNS); break;
      case 5: Read(r, f, m.Up); break;
      case 6: Read(r, f, m.IsWireless); break;
      case 7: Read(r, f, m.WiFi); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::InterfaceSnapshot& m) {
  // Present even when empty, as FromProto gives it.
  if (!m.Interfaces) m.Interfaces.emplace();
  const auto counts = r.CountFields();
  Reserve(m.Interfaces, counts[4]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.SampledAt); break;
      case 2: Read(r, f, m.WiFiState); break;
      case 3: Read(r, f, m.WiFiReason); break;
      case 4: Read(r, f, m.Interfaces); break;
      case 5: Read(r, f, m.DefaultRoute); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::TraceAttempt& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ResponderAddr); break;
      case 2: Read(r, f, m.Hostname); break;
      case 3: Read(r, f, m.RTTMs); break;
      case 4: Read(r, f, m.Timeout); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::TraceHop& m) {
  const auto counts = r.CountFields();
  Reserve(m.Attempts, counts[2]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TTL); break;
      case 2: Read(r, f, m.Attempts); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::TraceResult& m) {
  const auto counts = r.CountFields();
  Reserve(m.Hops, counts[10]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ReportID); break;
      case 2: Read(r, f, m.Mode); break;
      case 3: Read(r, f, m.Status); break;
      case 4: Read(r, f, m.Reason); break;
      case 5: Read(r, f, m.DestinationIP); break;
      case 6: Read(r, f, m.Reached); break;
      case 7: Read(r, f, m.ReachedTTL); break;
      case 8: Read(r, f, m.StartedAt); break;
      case 9: Read(r, f, m.CompletedAt); break;
      case 10: Read(r, f, m.Hops); break;
      case 11: Read(r, f, m.PathScope); break;
      case 12: Read(r, f, m.EgressProxyID); break;
      case 13: Read(r, f, m.EgressConfigSerial); break;
      case 14: Read(r, f, m.DestKey); break;
      case 15: Read(r, f, m.DestHost); break;
      case 16: Read(r, f, m.Port); break;
      case 17: Read(r, f, m.SubjectKind); break;
      case 18: Read(r, f, m.SubjectReason); break;
      case 19: Read(r, f, m.FallbackFrom); break;
      case 20: Read(r, f, m.FallbackReason); break;
      case 21: Read(r, f, m.TriggerReason); break;
      case 22: Read(r, f, m.TriggerStreak); break;
      case 23: Read(r, f, m.FirstFailedAt); break;
      case 24: Read(r, f, m.MaxHops); break;
      case 25: Read(r, f, m.AttemptsPerHop); break;
      default: r.Skip(f);
    }
  }
}

// ---- game records ----

void Get(Reader r, gs::Run& m) {
  const auto counts = r.CountFields();
  Reserve(m.Caps, counts[8]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.Proc); break;
      case 3: Read(r, f, m.Title); break;
      case 4: Read(r, f, m.StartedAt); break;
      case 5: Read(r, f, m.LastSeenAt); break;
      case 6: Read(r, f, m.EndedAt); break;
      case 7: Read(r, f, m.Source); break;
      case 8: Read(r, f, m.Caps); break;
      case 9: Read(r, f, m.ProfileID); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Frames& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Presented); break;
      case 2: Read(r, f, m.Displayed); break;
      case 3: Read(r, f, m.Dropped); break;
      case 4: Read(r, f, m.App); break;
      case 5: Read(r, f, m.Generated); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::FrameTimes& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Avg); break;
      case 2: Read(r, f, m.P50); break;
      case 3: Read(r, f, m.P95); break;
      case 4: Read(r, f, m.P99); break;
      case 5: Read(r, f, m.Max); break;
      case 6: Read(r, f, m.SD); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Histogram& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Layout); break;
      case 2: Read(r, f, m.Counts); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::DispFT& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Avg); break;
      case 2: Read(r, f, m.P95); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Present& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Mode); break;
      case 2: Read(r, f, m.Sync); break;
      case 3: Read(r, f, m.Tearing); break;
      case 4: Read(r, f, m.API); break;
      case 5: Read(r, f, m.Changed); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Stutter& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Count); break;
      case 2: Read(r, f, m.ExcessMs); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::ProcRes& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.CPUPct); break;
      case 2: Read(r, f, m.WSBytes); break;
      case 3: Read(r, f, m.PrivBytes); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::CPUSplit& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.BusyAvg); break;
      case 2: Read(r, f, m.BusyP95); break;
      case 3: Read(r, f, m.WaitAvg); break;
      case 4: Read(r, f, m.WaitP95); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::GPUSplit& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.LatencyAvg); break;
      case 2: Read(r, f, m.TimeAvg); break;
      case 3: Read(r, f, m.TimeP95); break;
      case 4: Read(r, f, m.BusyAvg); break;
      case 5: Read(r, f, m.BusyP95); break;
      case 6: Read(r, f, m.WaitAvg); break;
      case 7: Read(r, f, m.InPresentAvg); break;
      case 8: Read(r, f, m.RenderLatencyAvg); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Latency& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.DisplayAvg); break;
      case 2: Read(r, f, m.AnimErrAvg); break;
      case 3: Read(r, f, m.AnimErrP95); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::ProcVRAM& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Used); break;
      case 2: Read(r, f, m.Budget); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Bucket& m) {
  gs::Sample& s = m.Sample;
  const auto counts = r.CountFields();
  Reserve(s.Quality, counts[8]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.RunID); break;
      case 2: Read(r, f, m.TS); break;
      case 3: Read(r, f, s.Frames); break;
      case 4: Read(r, f, s.FT); break;
      case 5: Read(r, f, s.Hist); break;
      case 6: Read(r, f, s.DispFT); break;
      case 7: Read(r, f, s.Present); break;
      case 8: Read(r, f, s.Quality); break;
      case 9: Read(r, f, s.Stutter); break;
      case 10: Read(r, f, s.ProcRes); break;
      case 11: Read(r, f, s.CPUSplit); break;
      case 12: Read(r, f, s.GPUSplit); break;
      case 13: Read(r, f, s.Latency); break;
      case 15: Read(r, f, s.ProcVRAM); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::Gap& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.RunID); break;
      case 3: Read(r, f, m.Reason); break;
      case 4: Read(r, f, m.StartedAt); break;
      case 5: Read(r, f, m.EndedAt); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::HostCPU& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TotalPct); break;
      case 2: Read(r, f, m.BusiestPct); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::HostMem& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Used); break;
      case 2: Read(r, f, m.Total); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::GPUTel& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.UtilPct); break;
      case 2: Read(r, f, m.MemUsed); break;
      case 3: Read(r, f, m.MemSize); break;
      case 4: Read(r, f, m.CoreMHz); break;
      case 5: Read(r, f, m.MemMHz); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::HostCPUClock& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.CurrentMHz); break;
      case 2: Read(r, f, m.MaxMHz); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, gs::HostSecond& m) {
  gs::HostSample& s = m.HostSample;
  const auto counts = r.CountFields();
  Reserve(s.Quality, counts[5]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TS); break;
      case 2: Read(r, f, s.CPU); break;
      case 3: Read(r, f, s.Mem); break;
      case 4: Read(r, f, s.GPU); break;
      case 5: Read(r, f, s.Quality); break;
      case 6: Read(r, f, s.CPUClock); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::Packet& m) {
  const auto counts = r.CountFields();
  Reserve(m.Metrics, counts[6]);
  Reserve(m.Events, counts[7]);
  Reserve(m.InventoryDelta, counts[8]);
  Reserve(m.InterfaceSnapshots, counts[11]);
  Reserve(m.GameRuns, counts[12]);
  Reserve(m.GameBuckets, counts[13]);
  Reserve(m.GameGaps, counts[14]);
  Reserve(m.GameHostSeconds, counts[15]);
  Reserve(m.TraceResults, counts[16]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.SchemaVersion); break;
      case 2: Read(r, f, m.AgentID); break;
      case 3: Read(r, f, m.SiteID); break;
      case 4: Read(r, f, m.Sequence); break;
      case 5: Read(r, f, m.SentAt); break;
      case 6: Read(r, f, m.Metrics); break;
      case 7: Read(r, f, m.Events); break;
      case 8: Read(r, f, m.InventoryDelta); break;
      case 9: Read(r, f, m.ReportedConfigVersion); break;
      case 11: Read(r, f, m.InterfaceSnapshots); break;
      case 12: Read(r, f, m.GameRuns); break;
      case 13: Read(r, f, m.GameBuckets); break;
      case 14: Read(r, f, m.GameGaps); break;
      case 15: Read(r, f, m.GameHostSeconds); break;
      case 16: Read(r, f, m.TraceResults); break;
      default: r.Skip(f);
    }
  }
}

// ---- snapshots ----

void Get(Reader r, tel::SnapshotScopeResult& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Scope); break;
      case 2: Read(r, f, m.Status); break;
      case 3: Read(r, f, m.Reason); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::ProcessInfo& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.PID); break;
      case 2: Read(r, f, m.Name); break;
      case 3: Read(r, f, m.User); break;
      case 4: Read(r, f, m.Status); break;
      case 5: Read(r, f, m.CPUPct); break;
      case 6: Read(r, f, m.RSSBytes); break;
      case 7: Read(r, f, m.VirtBytes); break;
      case 8: Read(r, f, m.DiskReadBytes); break;
      case 9: Read(r, f, m.DiskWriteBytes); break;
      case 10: Read(r, f, m.RunTimeSeconds); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::ConnectionInfo& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Proto); break;
      case 2: Read(r, f, m.LocalAddr); break;
      case 3: Read(r, f, m.RemoteAddr); break;
      case 4: Read(r, f, m.State); break;
      case 5: Read(r, f, m.PID); break;
      case 6: Read(r, f, m.ProcessName); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::HostSnapshot& m) {
  const auto counts = r.CountFields();
  Reserve(m.Processes, counts[4]);
  Reserve(m.Connections, counts[5]);
  Reserve(m.Scopes, counts[6]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.TS); break;
      case 2: Read(r, f, m.RequestID); break;
      case 3: Read(r, f, m.ProcessTotal); break;
      case 4: Read(r, f, m.Processes); break;
      case 5: Read(r, f, m.Connections); break;
      case 6: Read(r, f, m.Scopes); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotGroupResult& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Group); break;
      case 2: Read(r, f, m.Status); break;
      case 3: Read(r, f, m.Reason); break;
      case 4: Read(r, f, m.CollectedAt); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotInterface& m) {
  const auto counts = r.CountFields();
  Reserve(m.Addrs, counts[2]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Name); break;
      case 2: Read(r, f, m.Addrs); break;
      case 3: Read(r, f, m.Up); break;
      case 4: Read(r, f, m.IsWireless); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotNetwork& m) {
  const auto counts = r.CountFields();
  Reserve(m.DNSServers, counts[3]);
  Reserve(m.Interfaces, counts[1]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Interfaces); break;
      case 2: Read(r, f, m.DefaultRoute); break;
      case 3: Read(r, f, m.DNSServers); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotAgentInfo& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.AgentID); break;
      case 2: Read(r, f, m.Hostname); break;
      case 3: Read(r, f, m.Platform); break;
      case 4: Read(r, f, m.AgentVersion); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotResources& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.CPUPercent); break;
      case 2: Read(r, f, m.MemoryTotalBytes); break;
      case 3: Read(r, f, m.MemoryUsedBytes); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::SnapshotTargetResult& m) {
  const auto counts = r.CountFields();
  Reserve(m.ResolvedIPs, counts[4]);
  Reserve(m.Endpoints, counts[5]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.MonitorID); break;
      case 2: Read(r, f, m.Kind); break;
      case 3: Read(r, f, m.Target); break;
      case 4: Read(r, f, m.ResolvedIPs); break;
      case 5: Read(r, f, m.Endpoints); break;
      case 6: Read(r, f, m.ErrorClass); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, tel::IncidentSnapshot& m) {
  const auto counts = r.CountFields();
  Reserve(m.Groups, counts[4]);
  Reserve(m.Targets, counts[8]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.RequestID); break;
      case 2: Read(r, f, m.IncidentID); break;
      case 3: Read(r, f, m.CollectedAt); break;
      case 4: Read(r, f, m.Groups); break;
      case 5: Read(r, f, m.Network); break;
      case 6: Read(r, f, m.Agent); break;
      case 7: Read(r, f, m.Resources); break;
      case 8: Read(r, f, m.Targets); break;
      default: r.Skip(f);
    }
  }
}

// ---- configuration ----

void Get(Reader r, cfg::DiagPolicy& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Enabled); break;
      case 2: Read(r, f, m.ConsecutiveFailures); break;
      case 3: Read(r, f, m.CooldownSeconds); break;
      case 4: Read(r, f, m.MaxHops); break;
      case 5: Read(r, f, m.Attempts); break;
      case 6: Read(r, f, m.PerHopTimeoutMs); break;
      case 7: Read(r, f, m.BudgetMs); break;
      case 8: Read(r, f, m.Serial); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::GameProfile& m) {
  const auto counts = r.CountFields();
  Reserve(m.Exe, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.Name); break;
      case 3: Read(r, f, m.Exe); break;
      case 4: Read(r, f, m.TargetFPS); break;
      case 5: Read(r, f, m.Tier); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::GameConfig& m) {
  const auto counts = r.CountFields();
  Reserve(m.Profiles, counts[3]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Version); break;
      case 2: Read(r, f, m.RecordUnmatched); break;
      case 3: Read(r, f, m.Profiles); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::ProbeParams& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.IntervalSeconds); break;
      case 2: Read(r, f, m.TimeoutMs); break;
      case 3: Read(r, f, m.PacketSize); break;
      case 5: Read(r, f, m.RecordType); break;
      case 6: Read(r, f, m.Method); break;
      case 8: Read(r, f, m.Keyword); break;
      case 9: Read(r, f, m.KeywordInvert); break;
      case 10: Read(r, f, m.AcceptedStatuses); break;
      case 11: Read(r, f, m.Headers); break;
      case 12: Read(r, f, m.Body); break;
      case 13: Read(r, f, m.MaxRedirects); break;
      case 14: Read(r, f, m.IgnoreTLS); break;
      case 15: Read(r, f, m.MaxResponseBytes); break;
      case 16: Read(r, f, m.Port); break;
      case 17: Read(r, f, m.TLS); break;
      case 18: Read(r, f, m.PacketCount); break;
      case 19: Read(r, f, m.GlobalTimeoutMs); break;
      case 20: Read(r, f, m.ResolverServer); break;
      case 21: Read(r, f, m.ResolverPort); break;
      case 22: Read(r, f, m.ResolverProtocol); break;
      case 23: Read(r, f, m.NATTransport); break;
      case 24: Read(r, f, m.STUNServer2); break;
      case 25: Read(r, f, m.Interface); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::ProbeTarget& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.Kind); break;
      case 2: Read(r, f, m.Target); break;
      case 4: Read(r, f, m.Params); break;
      case 5: Read(r, f, m.Name); break;
      case 6: Read(r, f, m.MonitorID); break;
      case 7: Read(r, f, m.ConfigSerial); break;
      case 8: Read(r, f, m.ProxyID); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::ProxySpec& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ID); break;
      case 2: Read(r, f, m.Name); break;
      case 3: Read(r, f, m.Type); break;
      case 4: Read(r, f, m.ConfigSerial); break;
      case 5: Read(r, f, m.Host); break;
      case 6: Read(r, f, m.Port); break;
      case 7: Read(r, f, m.Username); break;
      case 8: Read(r, f, m.Password); break;
      case 9: Read(r, f, m.DNSMode); break;
      case 10: Read(r, f, m.ConnectTimeoutMs); break;
      case 11: Read(r, f, m.WGPrivateKey); break;
      case 12: Read(r, f, m.WGPeerPublicKey); break;
      case 13: Read(r, f, m.WGPresharedKey); break;
      case 14: Read(r, f, m.WGEndpoint); break;
      case 15: Read(r, f, m.WGAllowedIPs); break;
      case 16: Read(r, f, m.WGLocalAddrs); break;
      case 17: Read(r, f, m.WGDNS); break;
      case 18: Read(r, f, m.WGMTU); break;
      case 19: Read(r, f, m.WGKeepaliveSeconds); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::Intervals& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.BaseSeconds); break;
      case 2: Read(r, f, m.RegularSeconds); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::DesiredState& m) {
  const auto counts = r.CountFields();
  Reserve(m.ProbeTargets, counts[2]);
  Reserve(m.Proxies, counts[5]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.ConfigVersion); break;
      case 2: Read(r, f, m.ProbeTargets); break;
      case 3: Read(r, f, m.Intervals); break;
      case 5: Read(r, f, m.Proxies); break;
      case 6: Read(r, f, m.Game); break;
      case 7: Read(r, f, m.Diag); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::SnapshotRequest& m) {
  const auto counts = r.CountFields();
  Reserve(m.Scopes, counts[4]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.RequestID); break;
      case 4: Read(r, f, m.Scopes); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::SnapshotTargetRef& m) {
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.MonitorID); break;
      case 2: Read(r, f, m.Kind); break;
      case 3: Read(r, f, m.Target); break;
      case 4: Read(r, f, m.Port); break;
      case 5: Read(r, f, m.Iface); break;
      default: r.Skip(f);
    }
  }
}

void Get(Reader r, cfg::IncidentSnapshotRequest& m) {
  const auto counts = r.CountFields();
  Reserve(m.Targets, counts[4]);
  for (Field f; r.Next(f);) {
    switch (f.number) {
      case 1: Read(r, f, m.RequestID); break;
      case 2: Read(r, f, m.IncidentID); break;
      case 4: Read(r, f, m.Targets); break;
      case 5: Read(r, f, m.BudgetMs); break;
      default: r.Skip(f);
    }
  }
}

// ---- frame ----

// The payloads being read. A member met again continues its record; another member replaces it.
class FrameReader {
 public:
  void Read(Reader& r, const Field& f) {
    if (f.type != 2) return r.Skip(f);
    switch (f.number) {
      case 1: return Get(r.Sub(), Member(1, hello_));
      case 2: return Get(r.Sub(), Member(2, packet_));
      case 3: return Get(r.Sub(), Member(3, host_snapshot_));
      case 4: return Get(r.Sub(), Member(4, ack_));
      case 5: return Get(r.Sub(), Member(5, desired_state_));
      case 6: return Get(r.Sub(), Member(6, snapshot_request_));
      case 7: return Get(r.Sub(), Member(7, monitor_status_));
      case 8: return Get(r.Sub(), Member(8, incident_snapshot_request_));
      case 10: return Get(r.Sub(), Member(10, incident_snapshot_));
      default: return r.Skip(f);
    }
  }

  Frame Take() && {
    Frame f;
    f.Hello = std::move(hello_);
    f.Packet = std::move(packet_);
    f.HostSnapshot = std::move(host_snapshot_);
    f.MonitorStatus = std::move(monitor_status_);
    f.IncidentSnapshot = std::move(incident_snapshot_);
    f.Ack = std::move(ack_);
    f.DesiredState = std::move(desired_state_);
    f.SnapshotRequest = std::move(snapshot_request_);
    f.IncidentSnapshotRequest = std::move(incident_snapshot_request_);
    return f;
  }

 private:
  template <class R>
  R& Member(uint32_t number, std::shared_ptr<R>& slot) {
    if (current_ != number) {
      *this = FrameReader();
      current_ = number;
      slot = std::make_shared<R>();
    }
    return *slot;
  }

  uint32_t current_ = 0;
  std::shared_ptr<Hello> hello_;
  std::shared_ptr<tel::Packet> packet_;
  std::shared_ptr<tel::HostSnapshot> host_snapshot_;
  std::shared_ptr<MonitorStatus> monitor_status_;
  std::shared_ptr<tel::IncidentSnapshot> incident_snapshot_;
  std::shared_ptr<Ack> ack_;
  std::shared_ptr<cfg::DesiredState> desired_state_;
  std::shared_ptr<cfg::SnapshotRequest> snapshot_request_;
  std::shared_ptr<cfg::IncidentSnapshotRequest> incident_snapshot_request_;
};

const base::Error& ErrInvalid() {
  static const base::Error err = base::errors::New("wire: invalid protobuf Frame message");
  return err;
}

}  // namespace

const base::Error& ErrFrameTooLarge() {
  static const base::Error err = base::errors::New("wire: frame too large to decode");
  return err;
}

base::Result<Frame> DecodeFrame(std::string_view data) {
  const ScanResult scan = ScanFrame(data, kMaxElements);
  if (scan.too_many) {
    return base::errors::Make(
        fmt::format("wire: frame too large to decode: more than {} list elements", kMaxElements),
        {ErrFrameTooLarge()});
  }
  if (!scan.ok) return ErrInvalid();
  const size_t budget = kMaxExpansion * data.size() + kExpansionSlack;
  if (scan.cost > budget) {
    return base::errors::Make(
        fmt::format("wire: frame too large to decode: {} bytes would take about {} bytes as "
                    "records, more than {}",
                    data.size(), scan.cost, budget),
        {ErrFrameTooLarge()});
  }
  // Merging times field by field from decoded times is exact unless a time was odd; such a
  // frame (no encoder writes one) goes through libprotobuf's message, within the same bounds.
  if (scan.merged && scan.odd_time) {
    v1::Frame m;
    if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) return ErrInvalid();
    return FromProto(m);
  }
  Reader r(data.data(), data.data() + data.size());
  FrameReader frame;
  for (Field f; r.Next(f);) frame.Read(r, f);
  return std::move(frame).Take();
}

}  // namespace quorvin::protocol::wire::pb
