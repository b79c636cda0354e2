// Helpers shared by the conversion files (one per message family) and their tests: the value
// rules (int32 narrowing, times, optional scalars, string lists, maps), the conversions of the
// records that travel only inside others, and the list helpers built on them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/pb/convert.h"

namespace quorvin::protocol::wire::pb {

using base::time::Time;
using frame::Ack;
using frame::Frame;
using frame::Hello;
using frame::MonitorStatus;
using frame::MonitorStatusEntry;

namespace gs = gamesense;
namespace tel = telemetry;
namespace cfg = config;
using google::protobuf::Map;
using google::protobuf::RepeatedPtrField;
using google::protobuf::Timestamp;

// int32 fields carry the low 32 bits of the record's 64-bit value; nothing is clamped.
inline int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// The zero time stands for "no time" and is left out; the epoch is a real time and is sent.
template <class M, class Mut>
void PutTime(const Time& t, M* m, Mut mutable_field) {
  if (t.IsZero()) return;
  Timestamp* ts = (m->*mutable_field)();
  ts->set_seconds(t.UnixSec());
  ts->set_nanos(t.Nanosecond());
}

// A present Timestamp is taken as it stands, in UTC. Nanos outside 0..999999999 carry into the
// seconds with wrap-around, so a hostile value cannot overflow.
Time TakeTime(bool has, const Timestamp& ts);
// The same from the Timestamp's two fields.
Time TimeFromProto(int64_t sec, int64_t nanos);

inline void PutStrings(const std::vector<std::string>& v, RepeatedPtrField<std::string>* out) {
  out->Reserve(static_cast<int>(v.size()));
  for (const std::string& s : v) out->Add()->assign(s);
}

inline void PutStrings(const std::optional<std::vector<std::string>>& v,
                       RepeatedPtrField<std::string>* out) {
  if (v) PutStrings(*v, out);
}

inline std::vector<std::string> TakeStrings(const RepeatedPtrField<std::string>& in) {
  return std::vector<std::string>(in.begin(), in.end());
}

// No elements read back as an absent list.
inline std::optional<std::vector<std::string>> TakeOptStrings(
    const RepeatedPtrField<std::string>& in) {
  if (in.empty()) return std::nullopt;
  return TakeStrings(in);
}

inline void PutMap(const std::map<std::string, std::string>& v,
                   Map<std::string, std::string>* out) {
  for (const auto& [k, val] : v) (*out)[k] = val;
}

inline std::map<std::string, std::string> TakeMap(const Map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, val] : in) out.emplace(k, val);
  return out;
}

// Optional 64-bit integers in optional int32 fields: low 32 bits out, sign-extended back.
inline std::optional<int64_t> TakeOptInt(bool has, int32_t v) {
  if (!has) return std::nullopt;
  return int64_t{v};
}

template <class T>
std::optional<T> TakeOpt(bool has, T v) {
  if (!has) return std::nullopt;
  return v;
}

// Conversions of the records that travel only inside others (one family's file defines each);
// declared here so that the list helpers below find every overload.
void ToProto(const MonitorStatusEntry& r, v1::MonitorStatusEntry* m);
MonitorStatusEntry FromProto(const v1::MonitorStatusEntry& m);
void ToProto(const tel::SnapshotRoute& r, v1::SnapshotRoute* m);
tel::SnapshotRoute FromProto(const v1::SnapshotRoute& m);
void ToProto(const tel::WiFiInfo& r, v1::WiFiInfo* m);
tel::WiFiInfo FromProto(const v1::WiFiInfo& m);
void ToProto(const tel::InterfaceState& r, v1::InterfaceState* m);
tel::InterfaceState FromProto(const v1::InterfaceState& m);
void ToProto(const tel::SnapshotScopeResult& r, v1::SnapshotScopeResult* m);
tel::SnapshotScopeResult FromProto(const v1::SnapshotScopeResult& m);
void ToProto(const tel::ProcessInfo& r, v1::ProcessInfo* m);
tel::ProcessInfo FromProto(const v1::ProcessInfo& m);
void ToProto(const tel::ConnectionInfo& r, v1::ConnectionInfo* m);
tel::ConnectionInfo FromProto(const v1::ConnectionInfo& m);
void ToProto(const tel::SnapshotGroupResult& r, v1::SnapshotGroupResult* m);
tel::SnapshotGroupResult FromProto(const v1::SnapshotGroupResult& m);
void ToProto(const tel::SnapshotInterface& r, v1::SnapshotInterface* m);
tel::SnapshotInterface FromProto(const v1::SnapshotInterface& m);
void ToProto(const tel::SnapshotNetwork& r, v1::SnapshotNetwork* m);
tel::SnapshotNetwork FromProto(const v1::SnapshotNetwork& m);
void ToProto(const tel::SnapshotAgentInfo& r, v1::SnapshotAgentInfo* m);
tel::SnapshotAgentInfo FromProto(const v1::SnapshotAgentInfo& m);
void ToProto(const tel::SnapshotResources& r, v1::SnapshotResources* m);
tel::SnapshotResources FromProto(const v1::SnapshotResources& m);
void ToProto(const tel::SnapshotTargetResult& r, v1::SnapshotTargetResult* m);
tel::SnapshotTargetResult FromProto(const v1::SnapshotTargetResult& m);
void ToProto(const tel::TraceAttempt& r, v1::TraceAttempt* m);
tel::TraceAttempt FromProto(const v1::TraceAttempt& m);
void ToProto(const tel::TraceHop& r, v1::TraceHop* m);
tel::TraceHop FromProto(const v1::TraceHop& m);
void ToProto(const gs::Frames& r, v1::GameFrames* m);
gs::Frames FromProto(const v1::GameFrames& m);
void ToProto(const gs::FrameTimes& r, v1::GameFrameTimes* m);
gs::FrameTimes FromProto(const v1::GameFrameTimes& m);
void ToProto(const gs::Histogram& r, v1::GameHistogram* m);
gs::Histogram FromProto(const v1::GameHistogram& m);
void ToProto(const gs::DispFT& r, v1::GameDispFT* m);
gs::DispFT FromProto(const v1::GameDispFT& m);
void ToProto(const gs::Present& r, v1::GamePresent* m);
gs::Present FromProto(const v1::GamePresent& m);
void ToProto(const gs::Stutter& r, v1::GameStutter* m);
gs::Stutter FromProto(const v1::GameStutter& m);
void ToProto(const gs::ProcRes& r, v1::GameProcRes* m);
gs::ProcRes FromProto(const v1::GameProcRes& m);
void ToProto(const gs::CPUSplit& r, v1::GameCPUSplit* m);
gs::CPUSplit FromProto(const v1::GameCPUSplit& m);
void ToProto(const gs::GPUSplit& r, v1::GameGPUSplit* m);
gs::GPUSplit FromProto(const v1::GameGPUSplit& m);
void ToProto(const gs::Latency& r, v1::GameLatency* m);
gs::Latency FromProto(const v1::GameLatency& m);
void ToProto(const gs::ProcVRAM& r, v1::GameProcVRAM* m);
gs::ProcVRAM FromProto(const v1::GameProcVRAM& m);
void ToProto(const gs::HostCPU& r, v1::GameHostCPU* m);
gs::HostCPU FromProto(const v1::GameHostCPU& m);
void ToProto(const gs::HostCPUClock& r, v1::GameHostCPUClock* m);
gs::HostCPUClock FromProto(const v1::GameHostCPUClock& m);
void ToProto(const gs::HostMem& r, v1::GameHostMem* m);
gs::HostMem FromProto(const v1::GameHostMem& m);
void ToProto(const gs::GPUTel& r, v1::GameGPUTel* m);
gs::GPUTel FromProto(const v1::GameGPUTel& m);
void ToProto(const cfg::ProbeParams& r, v1::ProbeParams* m);
cfg::ProbeParams FromProto(const v1::ProbeParams& m);
void ToProto(const cfg::ProbeTarget& r, v1::ProbeTarget* m);
cfg::ProbeTarget FromProto(const v1::ProbeTarget& m);
void ToProto(const cfg::ProxySpec& r, v1::ProxySpec* m);
cfg::ProxySpec FromProto(const v1::ProxySpec& m);
void ToProto(const cfg::GameProfile& r, v1::GameProfile* m);
cfg::GameProfile FromProto(const v1::GameProfile& m);
void ToProto(const cfg::GameConfig& r, v1::GameConfig* m);
cfg::GameConfig FromProto(const v1::GameConfig& m);
void ToProto(const cfg::DiagPolicy& r, v1::DiagPolicy* m);
cfg::DiagPolicy FromProto(const v1::DiagPolicy& m);
void ToProto(const cfg::SnapshotTargetRef& r, v1::SnapshotTargetRef* m);
cfg::SnapshotTargetRef FromProto(const v1::SnapshotTargetRef& m);

template <class R, class M>
void PutList(const std::vector<R>& v, RepeatedPtrField<M>* out) {
  out->Reserve(static_cast<int>(v.size()));
  for (const R& r : v) ToProto(r, out->Add());
}

template <class R, class M>
std::vector<R> TakeList(const RepeatedPtrField<M>& in) {
  std::vector<R> out;
  out.reserve(static_cast<size_t>(in.size()));
  for (const M& m : in) out.push_back(FromProto(m));
  return out;
}

template <class R, class M>
std::optional<std::vector<R>> TakeOptList(const RepeatedPtrField<M>& in) {
  if (in.empty()) return std::nullopt;
  return TakeList<R>(in);
}

// Builds the shared payload of a decoded frame.
template <class R, class M>
std::shared_ptr<const R> Payload(const M& m) {
  return std::make_shared<const R>(FromProto(m));
}

}  // namespace quorvin::protocol::wire::pb
