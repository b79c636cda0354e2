// Conversion of game runs, buckets, gaps and host seconds.
#include "protocol/wire/pb/convert_internal.h"

namespace quorvin::protocol::wire::pb {

// ---- game parts ----

void ToProto(const gs::Frames& r, v1::GameFrames* m) {
  // Presented is a plain int32 on the wire, so only its low 32 bits travel: 4294967297 (2^32 + 1)
  // is sent as 1 and 2147483648 as -2147483648. The four optional counts below are written only
  // when engaged, which sets their presence bits.
  m->set_presented(Low32(r.Presented));
  if (r.Displayed) m->set_displayed(Low32(*r.Displayed));
  if (r.Dropped) m->set_dropped(Low32(*r.Dropped));
  if (r.App) m->set_app(Low32(*r.App));
  if (r.Generated) m->set_generated(Low32(*r.Generated));
}

// Presented is read back by widening the int32, which sign-extends, so a count of 2^31 comes back
// as -2147483648. Each optional count is engaged only if its presence bit is set, so a count that
// ToProto left out stays absent instead of becoming 0.
gs::Frames FromProto(const v1::GameFrames& m) {
  return gs::Frames{.Presented = m.presented(),
                    .Displayed = TakeOptInt(m.has_displayed(), m.displayed()),
                    .Dropped = TakeOptInt(m.has_dropped(), m.dropped()),
                    .App = TakeOptInt(m.has_app(), m.app()),
                    .Generated = TakeOptInt(m.has_generated(), m.generated())};
}

// Each timing statistic is written unconditionally. The decoder reads it back without a presence
// check, so a field missing from the message decodes as its default.
void ToProto(const gs::FrameTimes& r, v1::GameFrameTimes* m) {
  m->set_avg(r.Avg);
  m->set_p50(r.P50);
  m->set_p95(r.P95);
  m->set_p99(r.P99);
  m->set_max(r.Max);
  m->set_sd(r.SD);
}

gs::FrameTimes FromProto(const v1::GameFrameTimes& m) {
  return gs::FrameTimes{.Avg = m.avg(),
                        .P50 = m.p50(),
                        .P95 = m.p95(),
                        .P99 = m.p99(),
                        .Max = m.max(),
                        .SD = m.sd()};
}

// Layout always goes out. Counts is copied element by element only when engaged.
void ToProto(const gs::Histogram& r, v1::GameHistogram* m) {
  m->set_layout(r.Layout);
  if (r.Counts) m->mutable_counts()->Add(r.Counts->begin(), r.Counts->end());
}

// An empty counts list decodes as an absent Counts. For example, an engaged Counts = {} adds
// nothing in ToProto, counts().empty() is then true here, and Counts stays disengaged.
gs::Histogram FromProto(const v1::GameHistogram& m) {
  gs::Histogram r;
  r.Layout = m.layout();
  if (!m.counts().empty()) r.Counts.emplace(m.counts().begin(), m.counts().end());
  return r;
}

void ToProto(const gs::DispFT& r, v1::GameDispFT* m) {
  m->set_avg(r.Avg);
  m->set_p95(r.P95);
}

gs::DispFT FromProto(const v1::GameDispFT& m) {
  return gs::DispFT{.Avg = m.avg(), .P95 = m.p95()};
}

// Mode, API and Changed are always written. Sync is narrowed to its low 32 bits like the frame
// counts, and Tearing is written only when engaged.
void ToProto(const gs::Present& r, v1::GamePresent* m) {
  m->set_mode(r.Mode);
  if (r.Sync) m->set_sync(Low32(*r.Sync));
  if (r.Tearing) m->set_tearing(*r.Tearing);
  m->set_api(r.API);
  m->set_changed(r.Changed);
}

// Sync comes back sign-extended through TakeOptInt and Tearing through TakeOpt. Both stay absent
// when their presence bits are clear.
gs::Present FromProto(const v1::GamePresent& m) {
  return gs::Present{.Mode = m.mode(),
                     .Sync = TakeOptInt(m.has_sync(), m.sync()),
                     .Tearing = TakeOpt(m.has_tearing(), m.tearing()),
                     .API = m.api(),
                     .Changed = m.changed()};
}

// Count is narrowed to its low 32 bits; ExcessMs goes as is.
void ToProto(const gs::Stutter& r, v1::GameStutter* m) {
  m->set_count(Low32(r.Count));
  m->set_excess_ms(r.ExcessMs);
}

// Count is widened from the int32 with sign extension, so a count above 2147483647 does not come
// back unchanged.
gs::Stutter FromProto(const v1::GameStutter& m) {
  return gs::Stutter{.Count = m.count(), .ExcessMs = m.excess_ms()};
}

// Each of the three measurements is optional and written only when engaged, so decoding can tell a
// missing value from a zero.
void ToProto(const gs::ProcRes& r, v1::GameProcRes* m) {
  if (r.CPUPct) m->set_cpu_pct(*r.CPUPct);
  if (r.WSBytes) m->set_ws_bytes(*r.WSBytes);
  if (r.PrivBytes) m->set_priv_bytes(*r.PrivBytes);
}

gs::ProcRes FromProto(const v1::GameProcRes& m) {
  return gs::ProcRes{.CPUPct = TakeOpt(m.has_cpu_pct(), m.cpu_pct()),
                     .WSBytes = TakeOpt(m.has_ws_bytes(), m.ws_bytes()),
                     .PrivBytes = TakeOpt(m.has_priv_bytes(), m.priv_bytes())};
}

void ToProto(const gs::CPUSplit& r, v1::GameCPUSplit* m) {
  m->set_busy_avg(r.BusyAvg);
  m->set_busy_p95(r.BusyP95);
  m->set_wait_avg(r.WaitAvg);
  m->set_wait_p95(r.WaitP95);
}

gs::CPUSplit FromProto(const v1::GameCPUSplit& m) {
  return gs::CPUSplit{.BusyAvg = m.busy_avg(),
                      .BusyP95 = m.busy_p95(),
                      .WaitAvg = m.wait_avg(),
                      .WaitP95 = m.wait_p95()};
}

void ToProto(const gs::GPUSplit& r, v1::GameGPUSplit* m) {
  m->set_latency_avg(r.LatencyAvg);
  m->set_time_avg(r.TimeAvg);
  m->set_time_p95(r.TimeP95);
  m->set_busy_avg(r.BusyAvg);
  m->set_busy_p95(r.BusyP95);
  m->set_wait_avg(r.WaitAvg);
  m->set_in_present_avg(r.InPresentAvg);
  m->set_render_latency_avg(r.RenderLatencyAvg);
}

gs::GPUSplit FromProto(const v1::GameGPUSplit& m) {
  return gs::GPUSplit{.LatencyAvg = m.latency_avg(),
                      .TimeAvg = m.time_avg(),
                      .TimeP95 = m.time_p95(),
                      .BusyAvg = m.busy_avg(),
                      .BusyP95 = m.busy_p95(),
                      .WaitAvg = m.wait_avg(),
                      .InPresentAvg = m.in_present_avg(),
                      .RenderLatencyAvg = m.render_latency_avg()};
}

void ToProto(const gs::Latency& r, v1::GameLatency* m) {
  m->set_display_avg(r.DisplayAvg);
  m->set_anim_err_avg(r.AnimErrAvg);
  m->set_anim_err_p95(r.AnimErrP95);
}

gs::Latency FromProto(const v1::GameLatency& m) {
  return gs::Latency{.DisplayAvg = m.display_avg(),
                     .AnimErrAvg = m.anim_err_avg(),
                     .AnimErrP95 = m.anim_err_p95()};
}

// Used is always written; Budget only when engaged.
void ToProto(const gs::ProcVRAM& r, v1::GameProcVRAM* m) {
  m->set_used(r.Used);
  if (r.Budget) m->set_budget(*r.Budget);
}

gs::ProcVRAM FromProto(const v1::GameProcVRAM& m) {
  return gs::ProcVRAM{.Used = m.used(), .Budget = TakeOpt(m.has_budget(), m.budget())};
}

void ToProto(const gs::HostCPU& r, v1::GameHostCPU* m) {
  m->set_total_pct(r.TotalPct);
  m->set_busiest_pct(r.BusiestPct);
}

gs::HostCPU FromProto(const v1::GameHostCPU& m) {
  return gs::HostCPU{.TotalPct = m.total_pct(), .BusiestPct = m.busiest_pct()};
}

void ToProto(const gs::HostCPUClock& r, v1::GameHostCPUClock* m) {
  m->set_current_mhz(r.CurrentMHz);
  m->set_max_mhz(r.MaxMHz);
}

gs::HostCPUClock FromProto(const v1::GameHostCPUClock& m) {
  return gs::HostCPUClock{.CurrentMHz = m.current_mhz(), .MaxMHz = m.max_mhz()};
}

void ToProto(const gs::HostMem& r, v1::GameHostMem* m) {
  m->set_used(r.Used);
  m->set_total(r.Total);
}

gs::HostMem FromProto(const v1::GameHostMem& m) {
  return gs::HostMem{.Used = m.used(), .Total = m.total()};
}

// Every telemetry figure is optional and carries its presence bit, so FromProto can rebuild
// exactly which ones were engaged.
void ToProto(const gs::GPUTel& r, v1::GameGPUTel* m) {
  if (r.UtilPct) m->set_util_pct(*r.UtilPct);
  if (r.MemUsed) m->set_mem_used(*r.MemUsed);
  if (r.MemSize) m->set_mem_size(*r.MemSize);
  if (r.CoreMHz) m->set_core_mhz(*r.CoreMHz);
  if (r.MemMHz) m->set_mem_mhz(*r.MemMHz);
}

gs::GPUTel FromProto(const v1::GameGPUTel& m) {
  return gs::GPUTel{.UtilPct = TakeOpt(m.has_util_pct(), m.util_pct()),
                    .MemUsed = TakeOpt(m.has_mem_used(), m.mem_used()),
                    .MemSize = TakeOpt(m.has_mem_size(), m.mem_size()),
                    .CoreMHz = TakeOpt(m.has_core_mhz(), m.core_mhz()),
                    .MemMHz = TakeOpt(m.has_mem_mhz(), m.mem_mhz())};
}

// ---- game records ----

void ToProto(const gs::Run& r, v1::GameRun* m) {
  m->set_id(r.ID);
  m->set_proc(r.Proc);
  m->set_title(r.Title);
  // PutTime leaves a zero time out, so a run whose StartedAt or LastSeenAt is zero produces a
  // message without that Timestamp.
  PutTime(r.StartedAt, m, &v1::GameRun::mutable_started_at);
  PutTime(r.LastSeenAt, m, &v1::GameRun::mutable_last_seen_at);
  // EndedAt reaches PutTime only when engaged. An engaged EndedAt that holds the zero time still
  // writes nothing, so it reads back as absent.
  if (r.EndedAt) PutTime(*r.EndedAt, m, &v1::GameRun::mutable_ended_at);
  m->set_source(r.Source);
  PutStrings(r.Caps, m->mutable_caps());
  m->set_profile_id(r.ProfileID);
}

// Fields are assigned in a different order from ToProto. Each comes from its own message field, so
// the order has no effect.
gs::Run FromProto(const v1::GameRun& m) {
  gs::Run r;
  r.ID = m.id();
  r.Proc = m.proc();
  r.Title = m.title();
  r.ProfileID = m.profile_id();
  // TakeTime receives the presence bit with each Timestamp, so how a left-out time decodes is
  // decided by TakeTime, not by the Timestamp's default fields.
  r.StartedAt = TakeTime(m.has_started_at(), m.started_at());
  r.LastSeenAt = TakeTime(m.has_last_seen_at(), m.last_seen_at());
  // EndedAt becomes engaged only when the message carries ended_at. TakeTime is passed true
  // because presence was already checked here.
  if (m.has_ended_at()) r.EndedAt = TakeTime(true, m.ended_at());
  r.Source = m.source();
  r.Caps = TakeStrings(m.caps());
  return r;
}

void ToProto(const gs::Bucket& r, v1::GameBucket* m) {
  // s is a reference to the bucket's sample, so the nested conversions read from it without
  // copying.
  const gs::Sample& s = r.Sample;
  m->set_run_id(r.RunID);
  PutTime(r.TS, m, &v1::GameBucket::mutable_ts);
  // Frames, frame times and the histogram are held by value: always sent.
  ToProto(s.Frames, m->mutable_frames());
  ToProto(s.FT, m->mutable_ft());
  ToProto(s.Hist, m->mutable_hist());
  // Each optional sample part creates its submessage through mutable_ only when engaged. Calling
  // mutable_ sets the presence bit even if every field inside is at its default, which is what
  // lets FromProto restore an engaged part.
  if (s.DispFT) ToProto(*s.DispFT, m->mutable_disp_ft());
  if (s.Present) ToProto(*s.Present, m->mutable_present());
  PutStrings(s.Quality, m->mutable_quality());
  if (s.Stutter) ToProto(*s.Stutter, m->mutable_stutter());
  if (s.ProcRes) ToProto(*s.ProcRes, m->mutable_proc_res());
  if (s.CPUSplit) ToProto(*s.CPUSplit, m->mutable_cpu_split());
  if (s.GPUSplit) ToProto(*s.GPUSplit, m->mutable_gpu_split());
  if (s.Latency) ToProto(*s.Latency, m->mutable_lat());
  if (s.ProcVRAM) ToProto(*s.ProcVRAM, m->mutable_proc_vram());
}

// Frames, FT and Hist are converted whether or not the message carries them. An absent submessage
// reads as protobuf's default instance, so the sample gets a zero Presented and absent optional
// counts.
gs::Bucket FromProto(const v1::GameBucket& m) {
  gs::Bucket r;
  gs::Sample& s = r.Sample;
  r.RunID = m.run_id();
  r.TS = TakeTime(m.has_ts(), m.ts());
  s.Frames = FromProto(m.frames());
  s.FT = FromProto(m.ft());
  s.Hist = FromProto(m.hist());
  // Each optional part is restored only from a present submessage, mirroring the engaged checks in
  // ToProto.
  if (m.has_disp_ft()) s.DispFT = FromProto(m.disp_ft());
  if (m.has_present()) s.Present = FromProto(m.present());
  if (m.has_stutter()) s.Stutter = FromProto(m.stutter());
  if (m.has_proc_res()) s.ProcRes = FromProto(m.proc_res());
  if (m.has_cpu_split()) s.CPUSplit = FromProto(m.cpu_split());
  if (m.has_gpu_split()) s.GPUSplit = FromProto(m.gpu_split());
  if (m.has_lat()) s.Latency = FromProto(m.lat());
  if (m.has_proc_vram()) s.ProcVRAM = FromProto(m.proc_vram());
  s.Quality = TakeStrings(m.quality());
  return r;
}

// Both times go through PutTime, so a zero EndedAt is sent without ended_at, and likewise for
// StartedAt.
void ToProto(const gs::Gap& r, v1::GameGap* m) {
  m->set_id(r.ID);
  m->set_run_id(r.RunID);
  m->set_reason(r.Reason);
  PutTime(r.StartedAt, m, &v1::GameGap::mutable_started_at);
  PutTime(r.EndedAt, m, &v1::GameGap::mutable_ended_at);
}

gs::Gap FromProto(const v1::GameGap& m) {
  return gs::Gap{.ID = m.id(),
                 .RunID = m.run_id(),
                 .Reason = m.reason(),
                 .StartedAt = TakeTime(m.has_started_at(), m.started_at()),
                 .EndedAt = TakeTime(m.has_ended_at(), m.ended_at())};
}

// Each host part is optional and sent only when engaged; Quality goes out through PutStrings.
void ToProto(const gs::HostSecond& r, v1::GameHostSecond* m) {
  const gs::HostSample& s = r.HostSample;
  PutTime(r.TS, m, &v1::GameHostSecond::mutable_ts);
  if (s.CPU) ToProto(*s.CPU, m->mutable_cpu());
  if (s.Mem) ToProto(*s.Mem, m->mutable_mem());
  if (s.GPU) ToProto(*s.GPU, m->mutable_gpu());
  PutStrings(s.Quality, m->mutable_quality());
  if (s.CPUClock) ToProto(*s.CPUClock, m->mutable_cpu_clock());
}

// CPUClock is decoded before Mem and GPU, unlike the send order. The parts are independent, so the
// order does not matter.
gs::HostSecond FromProto(const v1::GameHostSecond& m) {
  gs::HostSecond r;
  gs::HostSample& s = r.HostSample;
  r.TS = TakeTime(m.has_ts(), m.ts());
  if (m.has_cpu()) s.CPU = FromProto(m.cpu());
  if (m.has_cpu_clock()) s.CPUClock = FromProto(m.cpu_clock());
  if (m.has_mem()) s.Mem = FromProto(m.mem());
  if (m.has_gpu()) s.GPU = FromProto(m.gpu());
  s.Quality = TakeStrings(m.quality());
  return r;
}

}  // namespace quorvin::protocol::wire::pb
