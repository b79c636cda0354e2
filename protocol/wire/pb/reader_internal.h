// The reading half of the protobuf codec's second pass, shared by the files that read each
// message family: Reader, a view of one message's checked bytes, and the Read overloads that pick
// the wire rule from the type of the record field they fill. Each family's file defines the Get
// of its records; all are declared here so that the list helpers find every one.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/pb/convert_internal.h"

namespace quorvin::protocol::wire::pb {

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
inline int32_t Int32Of(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
inline double DoubleOf(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void Read(Reader& r, const Field& f, std::string& out) {
  if (f.type != 2) return r.Skip(f);
  out.assign(r.Bytes());
}
inline void Read(Reader& r, const Field& f, std::optional<std::string>& out) {
  if (f.type != 2) return r.Skip(f);
  out.emplace(r.Bytes());
}
inline void Read(Reader& r, const Field& f, int64_t& out) {
  if (f.type != 0) return r.Skip(f);
  out = Int32Of(r.Varint());
}
inline void Read(Reader& r, const Field& f, std::optional<int64_t>& out) {
  if (f.type != 0) return r.Skip(f);
  out = Int32Of(r.Varint());
}
inline void Read(Reader& r, const Field& f, int32_t& out) {
  if (f.type != 0) return r.Skip(f);
  out = Int32Of(r.Varint());
}
inline void Read(Reader& r, const Field& f, std::optional<int32_t>& out) {
  if (f.type != 0) return r.Skip(f);
  out = Int32Of(r.Varint());
}
inline void Read(Reader& r, const Field& f, uint64_t& out) {
  if (f.type != 0) return r.Skip(f);
  out = r.Varint();
}
inline void Read(Reader& r, const Field& f, std::optional<uint64_t>& out) {
  if (f.type != 0) return r.Skip(f);
  out = r.Varint();
}
inline void Read(Reader& r, const Field& f, bool& out) {
  if (f.type != 0) return r.Skip(f);
  out = r.Varint() != 0;
}
inline void Read(Reader& r, const Field& f, std::optional<bool>& out) {
  if (f.type != 0) return r.Skip(f);
  out = r.Varint() != 0;
}
inline void Read(Reader& r, const Field& f, double& out) {
  if (f.type != 1) return r.Skip(f);
  out = DoubleOf(r.Fixed64());
}
inline void Read(Reader& r, const Field& f, std::optional<double>& out) {
  if (f.type != 1) return r.Skip(f);
  out = DoubleOf(r.Fixed64());
}

// A Timestamp continues the time already read (a merge), so its fields start from that time's.
inline void Read(Reader& r, const Field& f, Time& out) {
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
inline void Read(Reader& r, const Field& f, std::optional<Time>& out) {
  if (f.type != 2) return r.Skip(f);
  if (!out) out.emplace();
  Read(r, f, *out);
}

inline void Read(Reader& r, const Field& f, std::vector<std::string>& out) {
  if (f.type != 2) return r.Skip(f);
  out.emplace_back(r.Bytes());
}
inline void Read(Reader& r, const Field& f, std::optional<std::vector<std::string>>& out) {
  if (f.type != 2) return r.Skip(f);
  if (!out) out.emplace();
  out->emplace_back(r.Bytes());
}

// A map entry carries key 1 and value 2, each possibly absent or repeated; the last entry of a
// key wins.
inline void Read(Reader& r, const Field& f, std::map<std::string, std::string>& out) {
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
inline void Read(Reader& r, const Field& f, std::optional<std::vector<uint32_t>>& out) {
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
inline void Read(Reader& r, const Field& f, R& out) {
  if (f.type != 2) return r.Skip(f);
  Get(r.Sub(), out);
}
template <class R>
inline void Read(Reader& r, const Field& f, std::optional<R>& out) {
  if (f.type != 2) return r.Skip(f);
  if (!out) out.emplace();
  Get(r.Sub(), *out);
}
template <class R>
inline void Read(Reader& r, const Field& f, std::vector<R>& out) {
  if (f.type != 2) return r.Skip(f);
  Get(r.Sub(), out.emplace_back());
}
template <class R>
inline void Read(Reader& r, const Field& f, std::optional<std::vector<R>>& out) {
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

}  // namespace quorvin::protocol::wire::pb
