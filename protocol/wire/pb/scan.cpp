// The first pass of DecodeFrame: the bytes against the schema, as libprotobuf's parser checks
// them. The shape of each message comes from the compiled schema's descriptors, so the pass
// cannot drift from telemetry.proto; record sizes come from the records.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "base/time/time.h"
#include "protocol/config/config.h"
#include "protocol/frame/frame.h"
#include "protocol/gamesense/records.h"
#include "protocol/telemetry/records.h"
#include "protocol/telemetry/snapshot.h"
#include "protocol/telemetry/trace.h"
#include "protocol/wire/pb/decode_internal.h"
#include "protocol/wire/pb/telemetry.pb.h"
#include "protocol/wire/pb/utf8.h"

namespace quorvin::protocol::wire::pb {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// libprotobuf's default nesting limit: messages and groups within the top-level message.
constexpr int kMaxDepth = 100;
// One node of a std::map<std::string, std::string> with its allocation overhead.
constexpr size_t kMapNode = 112;
// Strings this long or longer leave the string's own storage and take a heap block.
constexpr size_t kLongString = 16;
constexpr size_t kHeapBlock = 16;

enum class Kind : uint8_t { kNone, kVarint, kFixed64, kText, kMessage, kCounts };

struct MsgInfo;
struct FieldInfo {
  Kind kind = Kind::kNone;
  bool repeated = false;
  const MsgInfo* msg = nullptr;
};

// Field numbers of the schema stay below 32 (the schema test holds that); others are unknown.
struct MsgInfo {
  std::array<FieldInfo, 32> fields{};
  size_t element_cost = 0;  // as one element of a list
  bool timestamp = false;
};

class Schema {
 public:
  static const Schema& Get() {
    static const Schema schema;
    return schema;
  }
  const MsgInfo& frame() const { return *frame_; }

 private:
  Schema() { frame_ = Build(::quorvin::wire::v1::Frame::descriptor()); }

  const MsgInfo* Build(const Descriptor* d) {
    if (auto it = built_.find(d); it != built_.end()) return it->second;
    MsgInfo* m = infos_.emplace_back(std::make_unique<MsgInfo>()).get();
    built_[d] = m;
    m->timestamp = d->full_name() == "google.protobuf.Timestamp";
    m->element_cost = d->options().map_entry() ? kMapNode : RecordSize(d->name());
    for (int i = 0; i < d->field_count(); i++) {
      const FieldDescriptor* f = d->field(i);
      if (f->number() >= static_cast<int>(m->fields.size())) continue;
      FieldInfo& fi = m->fields[f->number()];
      fi.repeated = f->is_repeated();
      switch (f->type()) {
        case FieldDescriptor::TYPE_DOUBLE: fi.kind = Kind::kFixed64; break;
        case FieldDescriptor::TYPE_STRING: fi.kind = Kind::kText; break;
        case FieldDescriptor::TYPE_MESSAGE:
          fi.kind = Kind::kMessage;
          fi.msg = Build(f->message_type());
          break;
        case FieldDescriptor::TYPE_UINT32:
          fi.kind = fi.repeated ? Kind::kCounts : Kind::kVarint;
          break;
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_BOOL: fi.kind = Kind::kVarint; break;
        default: break;  // no other type in the schema
      }
    }
    return m;
  }

  const MsgInfo* frame_ = nullptr;
  std::map<const Descriptor*, const MsgInfo*> built_;
  std::vector<std::unique_ptr<MsgInfo>> infos_;
};

// Tags are read as libprotobuf reads them: at most five bytes, the value kept to 32 bits.
bool ReadTag(const uint8_t*& p, const uint8_t* end, uint32_t& tag) {
  uint32_t v = 0;
  for (int i = 0; i < 5 && p < end; i++) {
    uint8_t b = *p++;
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      tag = v;
      return true;
    }
  }
  return false;
}

// At most ten bytes; bits past the 64th are dropped.
bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10 && p < end; i++) {
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return false;
}

// A length: at most five bytes, below 2 GiB, and within the enclosing message.
bool ReadSize(const uint8_t*& p, const uint8_t* end, size_t& n) {
  uint32_t v = 0;
  for (int i = 0; i < 5 && p < end; i++) {
    uint8_t b = *p++;
    if (i == 4 && b >= 8) return false;
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      if (v > static_cast<size_t>(end - p)) return false;
      n = v;
      return true;
    }
  }
  return false;
}

class Scanner {
 public:
  explicit Scanner(size_t max_elements) : max_elements_(max_elements) {}

  // The fields of one message between p and end.
  bool Message(const uint8_t* p, const uint8_t* end, const MsgInfo& m) {
    uint32_t seen = 0;  // message fields met so far, by number
    int64_t sec = 0;
    int64_t nanos = 0;
    while (p < end) {
      uint32_t tag;
      if (!ReadTag(p, end, tag)) return false;
      const uint32_t number = tag >> 3;
      const uint32_t type = tag & 7;
      if (number == 0 || type == 4) return false;  // also tag 0; an end-group outside a group
      const FieldInfo& f = number < m.fields.size() ? m.fields[number] : kUnknown;
      // A known field with another wire type is an unknown field to libprotobuf.
      if (f.kind == Kind::kVarint && type == 0) {
        uint64_t v;
        if (!ReadVarint(p, end, v)) return false;
        if (m.timestamp && number == 1) sec = static_cast<int64_t>(v);
        if (m.timestamp && number == 2) nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
      } else if (f.kind == Kind::kFixed64 && type == 1) {
        if (end - p < 8) return false;
        p += 8;
      } else if (f.kind == Kind::kText && type == 2) {
        size_t n;
        if (!ReadSize(p, end, n)) return false;
        if (!ValidText(std::string_view(reinterpret_cast<const char*>(p), n))) return false;
        if (f.repeated && !Element(sizeof(std::string))) return false;
        if (n >= kLongString) result_.cost += n + 1 + kHeapBlock;
        p += n;
      } else if (f.kind == Kind::kMessage && type == 2) {
        size_t n;
        if (!ReadSize(p, end, n)) return false;
        if (--depth_ < 0 || !Message(p, p + n, *f.msg)) return false;
        depth_++;
        p += n;
        if (f.repeated) {
          if (!Element(f.msg->element_cost)) return false;
        } else {
          if (seen & (uint32_t{1} << number)) result_.merged = true;
          seen |= uint32_t{1} << number;
        }
      } else if (f.kind == Kind::kCounts && type == 2) {
        size_t n;
        if (!ReadSize(p, end, n)) return false;
        const uint8_t* packed_end = p + n;
        while (p < packed_end) {
          uint64_t v;
          if (!ReadVarint(p, packed_end, v) || !Element(sizeof(uint32_t))) return false;
        }
      } else if (f.kind == Kind::kCounts && type == 0) {
        uint64_t v;
        if (!ReadVarint(p, end, v) || !Element(sizeof(uint32_t))) return false;
      } else if (!Skip(p, end, number, type)) {
        return false;
      }
    }
    if (m.timestamp && (nanos < 0 || nanos >= 1'000'000'000 || sec == base::time::Time::kZeroUnix)) {
      result_.odd_time = true;
    }
    return true;
  }

  ScanResult& result() { return result_; }
  bool too_many() const { return too_many_; }

 private:
  static constexpr FieldInfo kUnknown{};

  bool Element(size_t cost) {
    result_.elements++;
    result_.cost += cost;
    if (result_.elements > max_elements_) too_many_ = true;
    return !too_many_;
  }

  // An unknown field; a group is read to its matching end.
  bool Skip(const uint8_t*& p, const uint8_t* end, uint32_t number, uint32_t type) {
    switch (type) {
      case 0: {
        uint64_t v;
        return ReadVarint(p, end, v);
      }
      case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
      case 2: {
        size_t n;
        if (!ReadSize(p, end, n)) return false;
        p += n;
        return true;
      }
      case 3: {
        if (--depth_ < 0) return false;
        while (p < end) {
          uint32_t tag;
          if (!ReadTag(p, end, tag)) return false;
          if ((tag >> 3) == 0) return false;
          if ((tag & 7) == 4) {
            if ((tag >> 3) != number) return false;
            depth_++;
            return true;
          }
          if (!Skip(p, end, tag >> 3, tag & 7)) return false;
        }
        return false;  // no end-group before the end
      }
      case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
      default: return false;
    }
  }

  size_t max_elements_;
  int depth_ = kMaxDepth;
  bool too_many_ = false;
  ScanResult result_;
};

}  // namespace

ScanResult ScanFrame(std::string_view data, size_t max_elements) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  Scanner s(max_elements);
  bool ok = s.Message(p, p + data.size(), Schema::Get().frame());
  ScanResult r = s.result();
  r.too_many = s.too_many();
  r.ok = ok && !r.too_many;
  return r;
}

size_t RecordSize(std::string_view message) {
  namespace tel = telemetry;
  namespace gs = gamesense;
  namespace cfg = config;
  static const std::map<std::string_view, size_t> sizes = {
      {"MonitorStatusEntry", sizeof(frame::MonitorStatusEntry)},
      {"Metric", sizeof(tel::Metric)},
      {"Event", sizeof(tel::Event)},
      {"InventoryItem", sizeof(tel::InventoryItem)},
      {"InterfaceSnapshot", sizeof(tel::InterfaceSnapshot)},
      {"InterfaceState", sizeof(tel::InterfaceState)},
      {"TraceResult", sizeof(tel::TraceResult)},
      {"TraceHop", sizeof(tel::TraceHop)},
      {"TraceAttempt", sizeof(tel::TraceAttempt)},
      {"GameRun", sizeof(gs::Run)},
      {"GameBucket", sizeof(gs::Bucket)},
      {"GameGap", sizeof(gs::Gap)},
      {"GameHostSecond", sizeof(gs::HostSecond)},
      {"SnapshotScopeResult", sizeof(tel::SnapshotScopeResult)},
      {"ProcessInfo", sizeof(tel::ProcessInfo)},
      {"ConnectionInfo", sizeof(tel::ConnectionInfo)},
      {"SnapshotGroupResult", sizeof(tel::SnapshotGroupResult)},
      {"SnapshotInterface", sizeof(tel::SnapshotInterface)},
      {"SnapshotTargetResult", sizeof(tel::SnapshotTargetResult)},
      {"ProbeTarget", sizeof(cfg::ProbeTarget)},
      {"ProxySpec", sizeof(cfg::ProxySpec)},
      {"GameProfile", sizeof(cfg::GameProfile)},
      {"SnapshotTargetRef", sizeof(cfg::SnapshotTargetRef)},
  };
  auto it = sizes.find(message);
  return it == sizes.end() ? 0 : it->second;
}

}  // namespace quorvin::protocol::wire::pb
