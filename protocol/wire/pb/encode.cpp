/*
 * Serialises a Frame and the records it carries into protobuf bytes, appended to a string.
 * AppendFrame runs PutFrame twice over one Writer. The measuring pass sums sizes, notes every
 * sub-message length in a shared vector and records the first string that is not valid UTF-8. The
 * writing pass then fills a buffer of exactly that size, consuming the notes in the same order.
 * Each Put overload lists one record's fields by number through the Writer's typed helpers, which
 * decide when a value is left out. Both passes must visit identical fields in identical order, so
 * a Put may depend only on its record.
 */
#include "protocol/wire/pb/encode.h"

#include <cassert>
#include <cstring>
#include <vector>

#include "protocol/wire/pb/utf8.h"

namespace quorvin::protocol::wire::pb {

namespace {

namespace gs = gamesense;
namespace tel = telemetry;
namespace cfg = config;
using frame::Ack;
using frame::Frame;
using frame::Hello;
using frame::MonitorStatus;
using frame::MonitorStatusEntry;

// These are the only wire types Key is called with here; no other wire type is ever written.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2 };

// Writes fields the way libprotobuf serialises them: in field-number order (each Put below lists
// its fields by number), zero values of implicit-presence fields left out, set optional fields
// always written, sub-messages length-prefixed, uint32 lists packed. Put functions are found by
// argument-dependent lookup through Writer, so they may call each other in any order.
//
// A frame goes through the Put functions twice. The first pass only measures: it checks the
// text, adds up the size of the whole and notes each sub-message's length, in the order the
// sub-messages begin. The second writes into a buffer of exactly that size and takes the length
// prefixes from those notes, so no byte is written twice and the buffer never grows.
class Writer {
 public:
  // A measuring writer; lens collects the sub-message lengths.
  explicit Writer(std::vector<size_t>* lens) : lens_(lens) {}

  // After measuring: the bytes the frame takes.
  size_t size() const { return size_; }
  // The first string field that was not valid UTF-8, as "Metric.kind"; nullptr when none.
  // Only the measuring pass looks.
  const char* bad() const { return bad_; }

  // Turns a measuring writer into one writing the same fields to p, which holds size() bytes.
  void StartWriting(char* p) {
    // Setting a non-null p_ switches every helper from counting to writing. next_ restarts so the
    // notes are read again from the first one.
    p_ = p;
    next_ = 0;
  }
  // Where writing got to; p + size() once the same fields are written again.
  const char* end() const { return p_; }

  // A plain string is an implicit-presence field: an empty one is left out. An optional string, by
  // contrast, is sent whenever it is set, even to "".
  void Str(uint32_t field, const std::string& s, const char* name) {
    if (!s.empty()) Text(field, s, name);
  }
  void Str(uint32_t field, const std::optional<std::string>& s, const char* name) {
    if (s) Text(field, *s, name);
  }
  // Each element becomes its own field-number entry, empty ones included. String lists are never
  // packed.
  void Strs(uint32_t field, const std::vector<std::string>& list, const char* name) {
    for (const std::string& s : list) Text(field, s, name);
  }
  void Strs(uint32_t field, const std::optional<std::vector<std::string>>& list,
            const char* name) {
    if (list) Strs(field, *list, name);
  }
  // Entries in key order: what deterministic serialisation gives.
  void Map(uint32_t field, const std::map<std::string, std::string>& map, const char* name) {
    // Each entry is a sub-message framed by Begin and End, so entries take length notes like any
    // other message.
    for (const auto& [k, v] : map) {
      size_t at = Begin(field);
      Text(1, k, name);  // a map entry always carries both, even when empty
      Text(2, v, name);
      End(at);
    }
  }

  // A 64-bit record integer in an int32 field: its low 32 bits, sign-extended on the wire.
  void Int32(uint32_t field, int64_t v) {
    // Only the low 32 bits count. v = 0xffffffff00000005 sends 5. v = 1 << 32 has zero low bits
    // and is left out. v = 0xffffffff sends −1, sign-extended to a 10-byte varint.
    if (int32_t w = Low32(v)) VarintField(field, static_cast<uint64_t>(int64_t{w}));
  }
  void Int32(uint32_t field, const std::optional<int64_t>& v) {
    // An optional integer is written whenever it is set, zero included, after the same truncation
    // to its low 32 bits.
    if (v) VarintField(field, static_cast<uint64_t>(int64_t{Low32(*v)}));
  }
  void Int32(uint32_t field, const std::optional<int32_t>& v) {
    // The value is already 32 bits, so it is only sign-extended: a negative value still takes ten
    // bytes.
    if (v) VarintField(field, static_cast<uint64_t>(int64_t{*v}));
  }
  void U64(uint32_t field, uint64_t v) {
    // An unsigned value is written as is, and zero is left out.
    if (v) VarintField(field, v);
  }
  void U64(uint32_t field, const std::optional<uint64_t>& v) {
    if (v) VarintField(field, *v);
  }
  void Bool(uint32_t field, bool v) {
    // true is sent as 1. false is the zero value and is not sent.
    if (v) VarintField(field, 1);
  }
  void Bool(uint32_t field, const std::optional<bool>& v) {
    // A set optional bool is always sent, so false goes out as 0.
    if (v) VarintField(field, *v ? 1 : 0);
  }
  // Left out only when all bits are zero: -0.0 is sent, as libprotobuf does.
  void Double(uint32_t field, double v) {
    uint64_t bits;
    // Copying the bytes gives the double's representation, so NaN and −0.0 are tested by their
    // bits, not by comparison.
    std::memcpy(&bits, &v, sizeof bits);
    if (bits) Fixed64Field(field, bits);
  }
  void Double(uint32_t field, const std::optional<double>& v) {
    if (!v) return;
    uint64_t bits;
    std::memcpy(&bits, &*v, sizeof bits);
    // A set optional double is written even when every bit is zero.
    Fixed64Field(field, bits);
  }

  // The zero time is no time and is left out.
  void Time(uint32_t field, const base::time::Time& t) {
    // Time writes a sub-message with Unix seconds (field 1) and nanoseconds (field 2), each left
    // out when zero. A time whose Unix seconds are 0 therefore writes no field 1.
    if (t.IsZero()) return;
    size_t at = Begin(field);
    if (int64_t s = t.UnixSec()) VarintField(1, static_cast<uint64_t>(s));
    // The nanoseconds are widened to int64 before the unsigned cast, so a negative value is
    // sign-extended like an int32.
    if (int32_t n = t.Nanosecond()) VarintField(2, static_cast<uint64_t>(int64_t{n}));
    End(at);
  }

  void Counts(uint32_t field, const std::optional<std::vector<uint32_t>>& counts) {
    // The list is packed: one key, one length, then the values back to back. Absent and empty
    // lists both write nothing.
    if (!counts || counts->empty()) return;
    size_t size = 0;
    // The body length is worked out directly in both passes, so no note is used. For example, {1,
    // 300} takes 1 + 2 = 3 bytes: the key, 0x03, then the values.
    for (uint32_t c : *counts) size += VarintSize(c);
    Key(field, kLen);
    Varint(size);
    // While measuring, only the body is added here; Key and Varint above have already counted
    // themselves.
    if (!p_) {
      size_ += size;
      return;
    }
    for (uint32_t c : *counts) Varint(c);
  }

  template <class R>
  void Msg(uint32_t field, const R& r) {
    // Begin and End surround the body so its length is noted while measuring and read back from
    // the note while writing. Put for R is found through Writer by lookup.
    size_t at = Begin(field);
    Put(*this, r);
    End(at);
  }
  template <class R>
  void Msg(uint32_t field, const std::optional<R>& r) {
    // An unset optional message is left out. A set one is written even when its body is empty, as
    // key plus zero length.
    if (r) Msg(field, *r);
  }
  template <class R>
  void Msgs(uint32_t field, const std::vector<R>& list) {
    // Each element is a separate sub-message, so an empty list, set or not, writes nothing.
    for (const R& r : list) Msg(field, r);
  }
  template <class R>
  void Msgs(uint32_t field, const std::optional<std::vector<R>>& list) {
    if (list) Msgs(field, *list);
  }

 private:
  // The value keeps its low 32 bits read as signed. For example, 0x80000000 gives −2147483648.
  static int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
  // One byte per started group of 7 bits. 127 takes 1 byte, 128 takes 2, and any value with the
  // top bit set takes 10.
  static size_t VarintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      n++;
    }
    return n;
  }

  // Measuring only counts bytes; writing puts out the same bytes, lowest 7 bits first.
  void Varint(uint64_t v) {
    if (!p_) {
      size_ += VarintSize(v);
      return;
    }
    while (v >= 0x80) {
      *p_++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<char>(v);
  }
  // The key packs the field number with the wire type, so field 2 as kLen is 0x12.
  void Key(uint32_t field, WireType type) { Varint(uint64_t{field} << 3 | type); }
  void VarintField(uint32_t field, uint64_t v) {
    Key(field, kVarint);
    Varint(v);
  }
  void Fixed64Field(uint32_t field, uint64_t bits) {
    Key(field, kFixed64);
    if (!p_) {
      size_ += 8;
      return;
    }
    // A fixed64 goes out least significant byte first, whatever the host's byte order.
    for (int i = 0; i < 8; i++) *p_++ = static_cast<char>(bits >> (8 * i));
  }
  // The key and length are counted before the check. Only the first invalid field is kept, so
  // bad() names the earliest in field order.
  void Text(uint32_t field, const std::string& s, const char* name) {
    Key(field, kLen);
    Varint(s.size());
    if (!p_) {
      if (!bad_ && !ValidText(s)) bad_ = name;
      size_ += s.size();
      return;
    }
    // An empty string has nothing to copy, so memcpy is not called for it.
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }

  // Measuring, Begin keeps where the body starts in the sub-message's note and End replaces it
  // with the body's length, adding the prefix that length needs; the prefix comes before the
  // body on the wire, but the enclosing message's total is the same. Writing, Begin writes the
  // noted length and End has nothing left to do.
  size_t Begin(uint32_t field) {
    // The key is emitted in both passes, before the length that Begin or End accounts for.
    Key(field, kLen);
    if (p_) {
      // Notes are consumed in the order Begin runs. That matches the order they were pushed only
      // because both passes walk the same fields; any difference would shift every later prefix.
      // The returned 0 is ignored by End.
      Varint((*lens_)[next_++]);
      return 0;
    }
    // The note holds the body's start offset. The index is returned because nested Begins push
    // further notes before this End runs.
    lens_->push_back(size_);
    return lens_->size() - 1;
  }
  void End(size_t note) {
    if (p_) return;
    // size_ already includes nested prefixes, so len is the full body as written. For example, a
    // note of 2 with size_ at 5 gives len 3, and size_ becomes 6.
    size_t len = size_ - (*lens_)[note];
    (*lens_)[note] = len;
    size_ += VarintSize(len);
  }

  // The notes vector belongs to the caller and is shared by both passes.
  std::vector<size_t>* lens_;
  size_t next_ = 0;    // the next note to write, when writing
  size_t size_ = 0;    // the bytes measured so far, when measuring
  char* p_ = nullptr;  // where the next byte goes; nullptr while measuring
  // bad_ points at the name literals passed in by Put, which outlive the writer.
  const char* bad_ = nullptr;
};

// ---- session records ----

void Put(Writer& w, const permission::PermissionReport& r) {
  w.Strs(1, r.Supported, "PermissionReport.supported");
  w.Strs(2, r.Granted, "PermissionReport.granted");
  w.Strs(3, r.Effective, "PermissionReport.effective");
  w.Str(4, r.Source, "PermissionReport.source");
  w.Str(5, r.PolicyHash, "PermissionReport.policy_hash");
  w.Map(6, r.UnsupportedReasons, "PermissionReport.unsupported_reasons");
}

// No field 5 is written. SchemaVersion and ReportedConfigVersion go through the int64 overload, so
// they are dropped when their low 32 bits are zero.
void Put(Writer& w, const Hello& r) {
  w.Int32(1, r.SchemaVersion);
  w.Str(2, r.Hostname, "Hello.hostname");
  w.Str(3, r.Platform, "Hello.platform");
  w.Str(4, r.AgentVersion, "Hello.agent_version");
  w.Int32(6, r.ReportedConfigVersion);
  w.Msg(7, r.Permissions);
}

void Put(Writer& w, const MonitorStatusEntry& r) {
  w.Str(1, r.MonitorID, "MonitorStatusEntry.monitor_id");
  w.Str(2, r.Status, "MonitorStatusEntry.status");
  w.Strs(3, r.MissingPermissions, "MonitorStatusEntry.missing_permissions");
  w.Str(4, r.MatchedSelector, "MonitorStatusEntry.matched_selector");
  w.Str(5, r.Reason, "MonitorStatusEntry.reason");
  w.Int32(6, r.EffectiveIntervalSeconds);
  w.Int32(7, r.CycleDeadlineMs);
  w.Int32(8, r.TargetConfigSerial);
}

void Put(Writer& w, const MonitorStatus& r) {
  w.Int32(1, r.ConfigVersion);
  w.Str(2, r.PolicyHash, "MonitorStatus.policy_hash");
  w.Msgs(3, r.Statuses);
  w.Int32(4, r.UploadIntervalSeconds);
}

// An Ack with sequence 0 and the zero time encodes to an empty body.
void Put(Writer& w, const Ack& r) {
  w.U64(1, r.HighestSequence);
  w.Time(2, r.ServerTime);
}

// ---- telemetry ----

void Put(Writer& w, const tel::Metric& r) {
  w.Time(1, r.TS);
  w.Str(2, r.Kind, "Metric.kind");
  w.Str(3, r.Target, "Metric.target");
  w.Str(4, r.Layer, "Metric.layer");
  w.Double(5, r.Value);
  w.Str(6, r.Unit, "Metric.unit");
  w.Map(7, r.Labels, "Metric.labels");
  w.Str(8, r.MonitorID, "Metric.monitor_id");
  w.Int32(9, r.ConfigSerial);
}

void Put(Writer& w, const tel::Event& r) {
  w.Str(1, r.ID, "Event.id");
  w.Time(2, r.TS);
  w.Str(3, r.Type, "Event.type");
  w.Str(4, r.Layer, "Event.layer");
  w.Str(5, r.Severity, "Event.severity");
  w.Str(6, r.Message, "Event.message");
  w.Map(7, r.Attrs, "Event.attrs");
}

void Put(Writer& w, const tel::InventoryItem& r) {
  w.Str(1, r.Kind, "InventoryItem.kind");
  w.Str(2, r.Op, "InventoryItem.op");
  w.Str(3, r.ID, "InventoryItem.id");
  w.Str(4, r.MAC, "InventoryItem.mac");
  w.Str(5, r.IP, "InventoryItem.ip");
  w.Str(6, r.Hostname, "InventoryItem.hostname");
  w.Str(7, r.Vendor, "InventoryItem.vendor");
  w.Time(8, r.LastSeen);
}

void Put(Writer& w, const tel::SnapshotRoute& r) {
  w.Str(1, r.Gateway, "SnapshotRoute.gateway");
  w.Str(2, r.Interface, "SnapshotRoute.interface");
}

void Put(Writer& w, const tel::WiFiInfo& r) {
  w.Str(1, r.State, "WiFiInfo.state");
  w.Str(2, r.Reason, "WiFiInfo.reason");
  w.Str(3, r.SSID, "WiFiInfo.ssid");
  w.Str(4, r.Band, "WiFiInfo.band");
  w.Int32(5, r.Channel);
}

// WiFi is a sub-message, so it is written when set even if every member is empty.
void Put(Writer& w, const tel::InterfaceState& r) {
  w.Str(1, r.Name, "InterfaceState.name");
  w.Strs(2, r.Addrs, "InterfaceState.addrs");
  w.Str(3, r.Gateway, "InterfaceState.gateway");
  w.Strs(4, r.DNS, "InterfaceState.dns");
  w.Bool(5, r.Up);
  w.Bool(6, r.IsWireless);
  w.Msg(7, r.WiFi);
}

// Interfaces writes nothing when it is empty, whether or not it is set. The decoder therefore
// always gives a list, empty when none came.
void Put(Writer& w, const tel::InterfaceSnapshot& r) {
  w.Time(1, r.SampledAt);
  w.Str(2, r.WiFiState, "InterfaceSnapshot.wifi_state");
  w.Str(3, r.WiFiReason, "InterfaceSnapshot.wifi_reason");
  w.Msgs(4, r.Interfaces);
  w.Msg(5, r.DefaultRoute);
}

void Put(Writer& w, const tel::TraceAttempt& r) {
  w.Str(1, r.ResponderAddr, "TraceAttempt.responder_addr");
  w.Str(2, r.Hostname, "TraceAttempt.hostname");
  w.Double(3, r.RTTMs);
  w.Bool(4, r.Timeout);
}

void Put(Writer& w, const tel::TraceHop& r) {
  w.Int32(1, r.TTL);
  w.Msgs(2, r.Attempts);
}

// Hops sits at field 10, so its sub-messages fall between CompletedAt and PathScope in the output.
void Put(Writer& w, const tel::TraceResult& r) {
  w.Str(1, r.ReportID, "TraceResult.report_id");
  w.Str(2, r.Mode, "TraceResult.mode");
  w.Str(3, r.Status, "TraceResult.status");
  w.Str(4, r.Reason, "TraceResult.reason");
  w.Str(5, r.DestinationIP, "TraceResult.destination_ip");
  w.Bool(6, r.Reached);
  w.Int32(7, r.ReachedTTL);
  w.Time(8, r.StartedAt);
  w.Time(9, r.CompletedAt);
  w.Msgs(10, r.Hops);
  w.Str(11, r.PathScope, "TraceResult.path_scope");
  w.Str(12, r.EgressProxyID, "TraceResult.egress_proxy_id");
  w.Int32(13, r.EgressConfigSerial);
  w.Str(14, r.DestKey, "TraceResult.dest_key");
  w.Str(15, r.DestHost, "TraceResult.dest_host");
  w.Int32(16, r.Port);
  w.Str(17, r.SubjectKind, "TraceResult.subject_kind");
  w.Str(18, r.SubjectReason, "TraceResult.subject_reason");
  w.Str(19, r.FallbackFrom, "TraceResult.fallback_from");
  w.Str(20, r.FallbackReason, "TraceResult.fallback_reason");
  w.Str(21, r.TriggerReason, "TraceResult.trigger_reason");
  w.Int32(22, r.TriggerStreak);
  w.Time(23, r.FirstFailedAt);
  w.Int32(24, r.MaxHops);
  w.Int32(25, r.AttemptsPerHop);
}

// ---- game records ----

void Put(Writer& w, const gs::Run& r) {
  w.Str(1, r.ID, "GameRun.id");
  w.Str(2, r.Proc, "GameRun.proc");
  w.Str(3, r.Title, "GameRun.title");
  w.Time(4, r.StartedAt);
  w.Time(5, r.LastSeenAt);
  // EndedAt is unwrapped here, and Time drops the zero time, so a set but zero EndedAt is still
  // not sent.
  if (r.EndedAt) w.Time(6, *r.EndedAt);
  w.Str(7, r.Source, "GameRun.source");
  w.Strs(8, r.Caps, "GameRun.caps");
  w.Str(9, r.ProfileID, "GameRun.profile_id");
}

void Put(Writer& w, const gs::Frames& r) {
  w.Int32(1, r.Presented);
  w.Int32(2, r.Displayed);
  w.Int32(3, r.Dropped);
  w.Int32(4, r.App);
  w.Int32(5, r.Generated);
}

void Put(Writer& w, const gs::FrameTimes& r) {
  w.Double(1, r.Avg);
  w.Double(2, r.P50);
  w.Double(3, r.P95);
  w.Double(4, r.P99);
  w.Double(5, r.Max);
  w.Double(6, r.SD);
}

// Counts is the only packed field in the encoder.
void Put(Writer& w, const gs::Histogram& r) {
  w.Str(1, r.Layout, "GameHistogram.layout");
  w.Counts(2, r.Counts);
}

void Put(Writer& w, const gs::DispFT& r) {
  w.Double(1, r.Avg);
  w.Double(2, r.P95);
}

void Put(Writer& w, const gs::Present& r) {
  w.Str(1, r.Mode, "GamePresent.mode");
  w.Int32(2, r.Sync);
  w.Bool(3, r.Tearing);
  w.Str(4, r.API, "GamePresent.api");
  w.Bool(5, r.Changed);
}

void Put(Writer& w, const gs::Stutter& r) {
  w.Int32(1, r.Count);
  w.Double(2, r.ExcessMs);
}

void Put(Writer& w, const gs::ProcRes& r) {
  w.Double(1, r.CPUPct);
  w.U64(2, r.WSBytes);
  w.U64(3, r.PrivBytes);
}

void Put(Writer& w, const gs::CPUSplit& r) {
  w.Double(1, r.BusyAvg);
  w.Double(2, r.BusyP95);
  w.Double(3, r.WaitAvg);
  w.Double(4, r.WaitP95);
}

void Put(Writer& w, const gs::GPUSplit& r) {
  w.Double(1, r.LatencyAvg);
  w.Double(2, r.TimeAvg);
  w.Double(3, r.TimeP95);
  w.Double(4, r.BusyAvg);
  w.Double(5, r.BusyP95);
  w.Double(6, r.WaitAvg);
  w.Double(7, r.InPresentAvg);
  w.Double(8, r.RenderLatencyAvg);
}

void Put(Writer& w, const gs::Latency& r) {
  w.Double(1, r.DisplayAvg);
  w.Double(2, r.AnimErrAvg);
  w.Double(3, r.AnimErrP95);
}

void Put(Writer& w, const gs::ProcVRAM& r) {
  w.U64(1, r.Used);
  w.U64(2, r.Budget);
}

// Most fields come from the nested Sample, yet they are written as members of the bucket itself.
// No field 14 is written.
void Put(Writer& w, const gs::Bucket& r) {
  const gs::Sample& s = r.Sample;
  w.Str(1, r.RunID, "GameBucket.run_id");
  w.Time(2, r.TS);
  w.Msg(3, s.Frames);
  w.Msg(4, s.FT);
  w.Msg(5, s.Hist);
  w.Msg(6, s.DispFT);
  w.Msg(7, s.Present);
  w.Strs(8, s.Quality, "GameBucket.quality");
  w.Msg(9, s.Stutter);
  w.Msg(10, s.ProcRes);
  w.Msg(11, s.CPUSplit);
  w.Msg(12, s.GPUSplit);
  w.Msg(13, s.Latency);
  w.Msg(15, s.ProcVRAM);
}

void Put(Writer& w, const gs::Gap& r) {
  w.Str(1, r.ID, "GameGap.id");
  w.Str(2, r.RunID, "GameGap.run_id");
  w.Str(3, r.Reason, "GameGap.reason");
  w.Time(4, r.StartedAt);
  w.Time(5, r.EndedAt);
}

void Put(Writer& w, const gs::HostCPU& r) {
  w.Double(1, r.TotalPct);
  w.Double(2, r.BusiestPct);
}

void Put(Writer& w, const gs::HostMem& r) {
  w.U64(1, r.Used);
  w.U64(2, r.Total);
}

void Put(Writer& w, const gs::GPUTel& r) {
  w.Double(1, r.UtilPct);
  w.U64(2, r.MemUsed);
  w.U64(3, r.MemSize);
  w.Double(4, r.CoreMHz);
  w.Double(5, r.MemMHz);
}

void Put(Writer& w, const gs::HostCPUClock& r) {
  w.Double(1, r.CurrentMHz);
  w.Double(2, r.MaxMHz);
}

// The host sample's parts are written flat into the second's message, each as an optional
// sub-message.
void Put(Writer& w, const gs::HostSecond& r) {
  const gs::HostSample& s = r.HostSample;
  w.Time(1, r.TS);
  w.Msg(2, s.CPU);
  w.Msg(3, s.Mem);
  w.Msg(4, s.GPU);
  w.Strs(5, s.Quality, "GameHostSecond.quality");
  w.Msg(6, s.CPUClock);
}

// Lists go out after the scalars, and field 10 is not written. Each list's elements appear
// together, since Msgs writes a whole list before the next field.
void Put(Writer& w, const tel::Packet& r) {
  w.Int32(1, r.SchemaVersion);
  w.Str(2, r.AgentID, "Packet.agent_id");
  w.Str(3, r.SiteID, "Packet.site_id");
  w.U64(4, r.Sequence);
  w.Time(5, r.SentAt);
  w.Msgs(6, r.Metrics);
  w.Msgs(7, r.Events);
  w.Msgs(8, r.InventoryDelta);
  w.Int32(9, r.ReportedConfigVersion);
  w.Msgs(11, r.InterfaceSnapshots);
  w.Msgs(12, r.GameRuns);
  w.Msgs(13, r.GameBuckets);
  w.Msgs(14, r.GameGaps);
  w.Msgs(15, r.GameHostSeconds);
  w.Msgs(16, r.TraceResults);
}

// ---- snapshots ----

void Put(Writer& w, const tel::SnapshotScopeResult& r) {
  w.Str(1, r.Scope, "SnapshotScopeResult.scope");
  w.Str(2, r.Status, "SnapshotScopeResult.status");
  w.Str(3, r.Reason, "SnapshotScopeResult.reason");
}

void Put(Writer& w, const tel::ProcessInfo& r) {
  // PID is widened so the plain int64 overload applies: zero is left out, and only the low 32 bits
  // are sent.
  w.Int32(1, int64_t{r.PID});
  w.Str(2, r.Name, "ProcessInfo.name");
  w.Str(3, r.User, "ProcessInfo.user");
  w.Str(4, r.Status, "ProcessInfo.status");
  w.Double(5, r.CPUPct);
  w.U64(6, r.RSSBytes);
  w.U64(7, r.VirtBytes);
  w.U64(8, r.DiskReadBytes);
  w.U64(9, r.DiskWriteBytes);
  w.Double(10, r.RunTimeSeconds);
}

void Put(Writer& w, const tel::ConnectionInfo& r) {
  w.Str(1, r.Proto, "ConnectionInfo.proto");
  w.Str(2, r.LocalAddr, "ConnectionInfo.local_addr");
  w.Str(3, r.RemoteAddr, "ConnectionInfo.remote_addr");
  w.Str(4, r.State, "ConnectionInfo.state");
  w.Int32(5, r.PID);
  w.Str(6, r.ProcessName, "ConnectionInfo.process_name");
}

void Put(Writer& w, const tel::HostSnapshot& r) {
  w.Time(1, r.TS);
  w.Str(2, r.RequestID, "HostSnapshot.request_id");
  w.Int32(3, r.ProcessTotal);
  w.Msgs(4, r.Processes);
  w.Msgs(5, r.Connections);
  w.Msgs(6, r.Scopes);
}

void Put(Writer& w, const tel::SnapshotGroupResult& r) {
  w.Str(1, r.Group, "SnapshotGroupResult.group");
  w.Str(2, r.Status, "SnapshotGroupResult.status");
  w.Str(3, r.Reason, "SnapshotGroupResult.reason");
  w.Time(4, r.CollectedAt);
}

void Put(Writer& w, const tel::SnapshotInterface& r) {
  w.Str(1, r.Name, "SnapshotInterface.name");
  w.Strs(2, r.Addrs, "SnapshotInterface.addrs");
  w.Bool(3, r.Up);
  w.Bool(4, r.IsWireless);
}

void Put(Writer& w, const tel::SnapshotNetwork& r) {
  w.Msgs(1, r.Interfaces);
  w.Msg(2, r.DefaultRoute);
  w.Strs(3, r.DNSServers, "SnapshotNetwork.dns_servers");
}

void Put(Writer& w, const tel::SnapshotAgentInfo& r) {
  w.Str(1, r.AgentID, "SnapshotAgentInfo.agent_id");
  w.Str(2, r.Hostname, "SnapshotAgentInfo.hostname");
  w.Str(3, r.Platform, "SnapshotAgentInfo.platform");
  w.Str(4, r.AgentVersion, "SnapshotAgentInfo.agent_version");
}

void Put(Writer& w, const tel::SnapshotResources& r) {
  w.Double(1, r.CPUPercent);
  w.U64(2, r.MemoryTotalBytes);
  w.U64(3, r.MemoryUsedBytes);
}

void Put(Writer& w, const tel::SnapshotTargetResult& r) {
  w.Str(1, r.MonitorID, "SnapshotTargetResult.monitor_id");
  w.Str(2, r.Kind, "SnapshotTargetResult.kind");
  w.Str(3, r.Target, "SnapshotTargetResult.target");
  w.Strs(4, r.ResolvedIPs, "SnapshotTargetResult.resolved_ips");
  w.Strs(5, r.Endpoints, "SnapshotTargetResult.endpoints");
  w.Str(6, r.ErrorClass, "SnapshotTargetResult.error_class");
}

void Put(Writer& w, const tel::IncidentSnapshot& r) {
  w.Str(1, r.RequestID, "IncidentSnapshot.request_id");
  w.Str(2, r.IncidentID, "IncidentSnapshot.incident_id");
  w.Time(3, r.CollectedAt);
  w.Msgs(4, r.Groups);
  w.Msg(5, r.Network);
  w.Msg(6, r.Agent);
  w.Msg(7, r.Resources);
  w.Msgs(8, r.Targets);
}

// ---- configuration ----

void Put(Writer& w, const cfg::DiagPolicy& r) {
  // Serial is a uint64, sent as a plain varint with no truncation, unlike the int32 fields above
  // it.
  w.Bool(1, r.Enabled);
  w.Int32(2, r.ConsecutiveFailures);
  w.Int32(3, r.CooldownSeconds);
  w.Int32(4, r.MaxHops);
  w.Int32(5, r.Attempts);
  w.Int32(6, r.PerHopTimeoutMs);
  w.Int32(7, r.BudgetMs);
  w.U64(8, r.Serial);
}

void Put(Writer& w, const cfg::GameProfile& r) {
  w.Str(1, r.ID, "GameProfile.id");
  w.Str(2, r.Name, "GameProfile.name");
  w.Strs(3, r.Exe, "GameProfile.exe");
  w.Int32(4, r.TargetFPS);
  w.Str(5, r.Tier, "GameProfile.tier");
}

void Put(Writer& w, const cfg::GameConfig& r) {
  w.Int32(1, r.Version);
  w.Bool(2, r.RecordUnmatched);
  w.Msgs(3, r.Profiles);
}

void Put(Writer& w, const cfg::ProbeParams& r) {
  // Fields 4 and 7 are not written. Headers at 11 is a map, so its entries are in key order.
  w.Int32(1, r.IntervalSeconds);
  w.Int32(2, r.TimeoutMs);
  w.Int32(3, r.PacketSize);
  w.Str(5, r.RecordType, "ProbeParams.record_type");
  w.Str(6, r.Method, "ProbeParams.method");
  w.Str(8, r.Keyword, "ProbeParams.keyword");
  w.Bool(9, r.KeywordInvert);
  w.Str(10, r.AcceptedStatuses, "ProbeParams.accepted_statuses");
  w.Map(11, r.Headers, "ProbeParams.headers");
  w.Str(12, r.Body, "ProbeParams.body");
  w.Int32(13, r.MaxRedirects);
  w.Bool(14, r.IgnoreTLS);
  w.Int32(15, r.MaxResponseBytes);
  w.Int32(16, r.Port);
  w.Bool(17, r.TLS);
  w.Int32(18, r.PacketCount);
  w.Int32(19, r.GlobalTimeoutMs);
  w.Str(20, r.ResolverServer, "ProbeParams.resolver_server");
  w.Int32(21, r.ResolverPort);
  w.Str(22, r.ResolverProtocol, "ProbeParams.resolver_protocol");
  w.Str(23, r.NATTransport, "ProbeParams.nat_transport");
  w.Str(24, r.STUNServer2, "ProbeParams.stun_server2");
  w.Str(25, r.Interface, "ProbeParams.interface");
}

void Put(Writer& w, const cfg::ProbeTarget& r) {
  w.Str(1, r.Kind, "ProbeTarget.kind");
  w.Str(2, r.Target, "ProbeTarget.target");
  w.Msg(4, r.Params);
  w.Str(5, r.Name, "ProbeTarget.name");
  w.Str(6, r.MonitorID, "ProbeTarget.monitor_id");
  w.Int32(7, r.ConfigSerial);
  w.Str(8, r.ProxyID, "ProbeTarget.proxy_id");
}

void Put(Writer& w, const cfg::ProxySpec& r) {
  // The key and password fields are strings like any other: checked as UTF-8 while measuring, and
  // left out when empty.
  w.Str(1, r.ID, "ProxySpec.id");
  w.Str(2, r.Name, "ProxySpec.name");
  w.Str(3, r.Type, "ProxySpec.type");
  w.Int32(4, r.ConfigSerial);
  w.Str(5, r.Host, "ProxySpec.host");
  w.Int32(6, r.Port);
  w.Str(7, r.Username, "ProxySpec.username");
  w.Str(8, r.Password, "ProxySpec.password");
  w.Str(9, r.DNSMode, "ProxySpec.dns_mode");
  w.Int32(10, r.ConnectTimeoutMs);
  w.Str(11, r.WGPrivateKey, "ProxySpec.wg_private_key");
  w.Str(12, r.WGPeerPublicKey, "ProxySpec.wg_peer_public_key");
  w.Str(13, r.WGPresharedKey, "ProxySpec.wg_preshared_key");
  w.Str(14, r.WGEndpoint, "ProxySpec.wg_endpoint");
  w.Str(15, r.WGAllowedIPs, "ProxySpec.wg_allowed_ips");
  w.Str(16, r.WGLocalAddrs, "ProxySpec.wg_local_addrs");
  w.Str(17, r.WGDNS, "ProxySpec.wg_dns");
  w.Int32(18, r.WGMTU);
  w.Int32(19, r.WGKeepaliveSeconds);
}

void Put(Writer& w, const cfg::Intervals& r) {
  w.Int32(1, r.BaseSeconds);
  w.Int32(2, r.RegularSeconds);
}

void Put(Writer& w, const cfg::DesiredState& r) {
  // No field 4 is written. Intervals, Game and Diag are optional sub-messages.
  w.Int32(1, r.ConfigVersion);
  w.Msgs(2, r.ProbeTargets);
  w.Msg(3, r.Intervals);
  w.Msgs(5, r.Proxies);
  w.Msg(6, r.Game);
  w.Msg(7, r.Diag);
}

void Put(Writer& w, const cfg::SnapshotRequest& r) {
  // Only fields 1 and 4 are written.
  w.Str(1, r.RequestID, "SnapshotRequest.request_id");
  w.Strs(4, r.Scopes, "SnapshotRequest.scopes");
}

void Put(Writer& w, const cfg::SnapshotTargetRef& r) {
  w.Str(1, r.MonitorID, "SnapshotTargetRef.monitor_id");
  w.Str(2, r.Kind, "SnapshotTargetRef.kind");
  w.Str(3, r.Target, "SnapshotTargetRef.target");
  w.Int32(4, r.Port);
  w.Str(5, r.Iface, "SnapshotTargetRef.iface");
}

void Put(Writer& w, const cfg::IncidentSnapshotRequest& r) {
  w.Str(1, r.RequestID, "IncidentSnapshotRequest.request_id");
  w.Str(2, r.IncidentID, "IncidentSnapshotRequest.incident_id");
  w.Msgs(4, r.Targets);
  w.Int32(5, r.BudgetMs);
}

// The first payload present, in the order of Frame's fields; its member's number on the wire.
void PutFrame(Writer& w, const Frame& f) {
  // The checks are not in number order: MonitorStatus (7) and IncidentSnapshot (10) come before
  // Ack (4). When several payloads are set, only the first is written. A frame with none writes
  // zero bytes.
  if (f.Hello) w.Msg(1, *f.Hello);
  else if (f.Packet) w.Msg(2, *f.Packet);
  else if (f.HostSnapshot) w.Msg(3, *f.HostSnapshot);
  else if (f.MonitorStatus) w.Msg(7, *f.MonitorStatus);
  else if (f.IncidentSnapshot) w.Msg(10, *f.IncidentSnapshot);
  else if (f.Ack) w.Msg(4, *f.Ack);
  else if (f.DesiredState) w.Msg(5, *f.DesiredState);
  else if (f.SnapshotRequest) w.Msg(6, *f.SnapshotRequest);
  else if (f.IncidentSnapshotRequest) w.Msg(8, *f.IncidentSnapshotRequest);
}

}  // namespace

base::Error AppendFrame(const Frame& f, std::string* out) {
  // The notes are local to this call, so each frame starts with an empty vector.
  std::vector<size_t> lens;
  Writer w(&lens);
  PutFrame(w, f);
  // The error comes back before out is touched, so out keeps its earlier contents.
  if (const char* bad = w.bad()) return InvalidUTF8In(bad);
  const size_t start = out->size();
  // The string grows once, to hold the existing bytes plus exactly the measured frame.
  out->resize(start + w.size());
  // Writing starts after any bytes already in out, so frames can be appended one after another.
  w.StartWriting(out->data() + start);
  PutFrame(w, f);
  // This checks that the writing pass filled exactly the measured size.
  assert(w.end() == out->data() + out->size());
  // A default Error means success; the tests treat it as false.
  return base::Error();
}

}  // namespace quorvin::protocol::wire::pb
