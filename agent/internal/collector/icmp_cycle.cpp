// The ICMP cycle shared by the gateway and public ping.
#include <algorithm>
#include <cstring>

#include "agent/internal/collector/icmp_internal.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/collector/proxyuse_internal.h"
#include "agent/internal/reason/reason.h"

namespace quorvin::agent::collector {

using base::time::Millisecond;
using base::time::Second;

bool pingTime::Sleep(const Context& ctx, Duration d) const { return sleep ? sleep(ctx, d) : sleepCtx(ctx, d); }

bool sleepCtx(const Context& ctx, Duration d) { return !ctx.Sleep(d); }

int pingCount(const config::ProbeParams& p) { return p.PacketCount > 0 ? static_cast<int>(p.PacketCount) : 5; }

Duration pingTimeout(const config::ProbeParams& p) { return p.TimeoutMs > 0 ? Millisecond * p.TimeoutMs : Second; }

// A first cycle has no earlier due time, so it paces over count × timeout from now: 5 echoes of 1
// s give a 5 s window, with answered echoes one second apart.
Time pacingDeadline(const scheduledProbe& run, const pingTime& t) {
  if (run.First) return t.Now().Add(pingTimeout(run.Target.Params) * pingCount(run.Target.Params));
  return run.NextDue;
}

// Latest time the cycle may be in the gate: room for every echo to time out, pushed out to a later
// cycle deadline, then capped by the overall bound. With now 0, 5 echoes of 1 s, a 10 s cycle and
// a 3 s overall bound it goes 5 s, 10 s, then 3 s.
Time gateBoundary(Time cycle, std::optional<Time> overall, Time now, int count, Duration timeout) {
  Time b = now.Add(timeout * count);
  if (cycle.After(b)) b = cycle;
  if (overall && b.After(*overall)) b = *overall;
  return b;
}

// Spreads the remaining left echoes so that they end by the deadline even if all of them then time
// out. share splits the time before the last timeout; slack is what is left after left full
// timeouts. Deadline 10 s, timeout 1 s, now 0, left 4: share 2.25 s, slack 6 s, pause 2.25 s. An
// unanswered echo already spent its timeout, so no pause follows it.
Duration spreadGap(Time now, Time cycleDeadline, Duration timeout, int left, bool prevAnswered) {
  if (!prevAnswered || left <= 0) return Duration();
  const Duration share = cycleDeadline.Add(-timeout).Sub(now) / left;
  const Duration slack = cycleDeadline.Sub(now) - timeout * left;
  const Duration gap = std::min(share, slack);
  return gap > Duration() ? gap : Duration();
}

namespace {

// One echo under its gate slot, which it gives back on every way out.
struct echoOutcome {
  echoReply reply;
  bool attempted = false;
};
// The caller holds a slot, and Release returns it even when the overall bound has passed and
// nothing is sent (attempted false). The timeout shrinks to what is left of the bound: 0.5 s after
// 2 s of a 2.5 s bound.
echoOutcome oneEcho(const Context& ctx, ProbeGate& gate, std::optional<Time> overall, Duration timeout, int seq,
                    const echoFunc& echo, const pingTime& t) {
  struct Release {
    ProbeGate& g;
    ~Release() { g.Release(); }
  } release{gate};
  if (overall) {
    const Duration left = overall->Sub(t.Now());
    if (left <= Duration()) return {};
    timeout = std::min(timeout, left);
  }
  return {echo(ctx, seq, timeout), true};
}

}  // namespace

// Stops early on a done context, a cut pause, a refused gate or a spent overall bound. A positive
// GlobalTimeoutMs acts both as a time on the injected clock and as a derived context, and it
// replaces the cycle deadline when that is unset or later.
pingCycleStats pingLoop(const Context& parent, Time cycleDeadline, ProbeGate& gate, const echoFunc& echo,
                        const config::ProbeParams& params, const pingTime& t) {
  const int count = pingCount(params);
  const Duration timeout = pingTimeout(params);
  std::optional<Time> overall;
  Context ctx = parent;
  std::optional<base::context::CancelGuard> bounded;  // ends the cycle's own scope on return
  if (params.GlobalTimeoutMs > 0) {
    overall = t.Now().Add(Millisecond * params.GlobalTimeoutMs);
    ctx = bounded.emplace(base::context::WithTimeout(parent, Millisecond * params.GlobalTimeoutMs)).ctx;
    if (cycleDeadline.IsZero() || overall->Before(cycleDeadline)) cycleDeadline = *overall;
  }

  const Time boundary = gateBoundary(cycleDeadline, overall, t.Now(), count, timeout);
  std::vector<Duration> times;
  std::vector<int> codes;
  std::vector<std::string> details;
  int sent = 0;
  bool prevAnswered = false;
  for (int i = 0; i < count && !ctx.Done(); ++i) {
    if (i > 0) {
      const Duration pause = spreadGap(t.Now(), cycleDeadline, timeout, count - i, prevAnswered);
      if (pause > Duration() && !t.Sleep(ctx, pause)) break;
    }
    // Waiting past one timeout before the boundary would leave the echo too little room; any
    // outcome other than admitted ends the cycle.
    if (gate.Acquire(ctx, boundary.Add(-timeout)) != GateOutcome::kAdmitted) break;
    echoOutcome o = oneEcho(ctx, gate, overall, timeout, i, echo, t);
    if (!o.attempted) break;
    if (o.reply.answered) {
      times.push_back(o.reply.rtt);
    } else {
      codes.push_back(o.reply.reason);
      details.push_back(o.reply.detail);
    }
    prevAnswered = o.reply.answered;
    ++sent;
  }
  pingCycleStats s;
  s.sent = sent;
  s.received = static_cast<int>(times.size());
  // Only sent echoes count: 2 sent and unanswered out of 5 planned is 100% loss, and nothing sent
  // is 0.
  s.loss = sent > 0 ? double(sent - s.received) / sent * 100 : 0;
  std::tie(s.reason, s.detail) = cycleReason(s.received, codes, details);
  const rttFigures f = pingStats(times);
  s.avg = f.avg, s.min = f.min, s.max = f.max, s.jitter = f.jitter, s.hasJitter = f.hasJitter;
  return s;
}

// Values are cut to whole microseconds before they become milliseconds; the sum and the total of
// differences are cut only after adding up. Jitter, the mean absolute step between successive
// samples, needs two samples; empty input gives zeros.
rttFigures pingStats(const std::vector<Duration>& times) {
  rttFigures f;
  if (times.empty()) return f;
  auto us = [](Duration d) { return d.count() / 1000; };
  Duration sum;
  for (Duration d : times) sum += d;
  const auto [mn, mx] = std::minmax_element(times.begin(), times.end());
  f.avg = double(us(sum)) / 1000 / double(times.size());
  f.min = double(us(*mn)) / 1000;
  f.max = double(us(*mx)) / 1000;
  if (times.size() >= 2) {
    Duration diffs;
    for (size_t i = 1; i < times.size(); ++i) {
      Duration d = times[i] - times[i - 1];
      diffs += d < Duration() ? -d : d;
    }
    f.jitter = double(us(diffs)) / 1000 / double(times.size() - 1);
    f.hasJitter = true;
  }
  return f;
}

// Unlisted codes rank between timeout and unreachable; 0 ranks lowest and is never picked.
int pingReasonRank(int code) {
  switch (code) {
    case 0: return 0;
    case reason::kTimeout: return 1;
    case reason::kUnreachable: return 3;
  }
  return 2;
}

// Any answer means no reason. Otherwise the first code of the strictly highest rank wins, so ties
// keep the earliest and all-zero codes give none; details must run parallel to codes.
std::pair<int, std::string> cycleReason(int received, const std::vector<int>& codes,
                                        const std::vector<std::string>& details) {
  if (received >= 1) return {0, ""};
  int best = -1, rank = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    const int r = pingReasonRank(codes[i]);
    if (r > rank) rank = r, best = static_cast<int>(i);
  }
  if (best < 0) return {0, ""};
  return {codes[size_t(best)], details[size_t(best)]};
}

// The returned function holds the platform by reference, so the platform must outlive it.
echoFunc pingCycle(const platform::Platform& p, std::string addr, const config::ProbeParams& params) {
  const int64_t size = params.PacketSize;
  return [&p, addr = std::move(addr), size](const Context& ctx, int, Duration timeout) {
    base::Result<platform::PingResult> r = p.Ping(ctx, addr, {.Timeout = timeout, .PayloadSize = size});
    if (!r) {
      // Sent and lost, with what went wrong: a name that did not resolve is a DNS failure.
      const int code = base::errors::Is(r.error(), platform::ErrCannotResolve()) ? reason::kResolve : reason::kOther;
      return echoReply{.reason = code, .detail = errText(r.error())};
    }
    if (r->Received) return echoReply{.rtt = r->RTT, .answered = true};
    return echoReply{.reason = r->Reason, .detail = r->Detail};
  };
}

// All planned echoes count as sent and lost: count sent, zero received, 100% loss.
pingCycleStats lostCycle(int count, int reason, std::string detail) {
  pingCycleStats s;
  s.loss = 100;
  s.sent = count;
  s.reason = reason;
  s.detail = std::move(detail);
  return s;
}

// Loss, sent, samples and error class always come first, in that order. The RTT trio follows only
// when something was received, and jitter comes last only when hasJitter is set. The detail label
// goes only with a nonzero reason.
void appendICMPMetrics(Result& r, Time ts, const std::string& monitorID, int64_t serial, const std::string& target,
                       const std::string& layer, const Labels& labels, const pingCycleStats& s) {
  auto add = [&](const char* kind, const char* unit, double v, Labels l) {
    r.Metrics.push_back(telemetry::Metric{.TS = ts, .Kind = kind, .Target = target, .Layer = layer, .Value = v,
                                          .Unit = unit, .Labels = std::move(l), .MonitorID = monitorID,
                                          .ConfigSerial = serial});
  };
  add(kICMPLossPct, kUnitPct, s.loss, labels);
  add(kICMPSent, kUnitCount, s.sent, labels);
  add(kICMPSamples, kUnitCount, s.received, labels);
  add(kICMPErrorClass, kUnitCode, s.reason, s.reason != 0 ? withDetail(labels, s.detail) : labels);
  if (s.received >= 1) {
    add(kICMPRttMs, kUnitMs, s.avg, labels);
    add(kICMPRttMinMs, kUnitMs, s.min, labels);
    add(kICMPRttMaxMs, kUnitMs, s.max, labels);
  }
  if (s.hasJitter) add(kICMPJitterMs, kUnitMs, s.jitter, labels);
}

// Pads with NUL bytes up to packetSize and never shortens: 0 and 13 give the bare 13-byte text,
// and 20 adds 7 NULs.
std::string tunnelPayload(int64_t packetSize) {
  std::string p = kTunnelPayload;
  if (packetSize > static_cast<int64_t>(p.size())) p.resize(static_cast<size_t>(packetSize), '\0');
  return p;
}

namespace {

// Sums big-endian 16-bit words, with an odd last byte as the high byte, folds the carries back in,
// then complements. It runs while the checksum bytes are still zero.
uint16_t icmpChecksum(const std::string& m) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < m.size(); i += 2) sum += (uint32_t(uint8_t(m[i])) << 8) | uint8_t(m[i + 1]);
  if (m.size() & 1) sum += uint32_t(uint8_t(m.back())) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

// Opens one ping datagram per echo and closes it on every return. A dial error keeps the proxy's
// code only when the proxy classified the error as happening before the target; otherwise it
// counts as proxy unreachable.
echoReply tunnelPingOnce(const Context& ctx, const proxy::Dialer& dialer, std::string_view network, int proto,
                         int type, int seq, const std::string& addr, const std::string& payload, Duration timeout) {
  auto conn = dialer.DialPing(ctx, network, addr);
  if (!conn) {
    const proxy::ProxyReasonResult pr = proxy::ProxyReason(conn.error());
    const int code = pr.ok && !pr.at_target ? pr.code : reason::kProxyUnreachable;
    return {.reason = code, .detail = errText(conn.error())};
  }
  struct Closer {
    netio::Datagram& c;
    ~Closer() { (void)c.Close(); }
  } closer{**conn};
  // Echo request: type, code 0, checksum, identifier 0, sequence, payload. The IPv6 stack fills
  // in its own checksum (it covers the pseudo-header).
  std::string req(8, '\0');
  req[0] = char(type);
  req[6] = char((seq >> 8) & 0xff), req[7] = char(seq & 0xff);
  req += payload;
  if (proto == 1) {
    const uint16_t ck = icmpChecksum(req);
    req[2] = char(ck >> 8), req[3] = char(ck & 0xff);
  }
  (*conn)->SetDeadline(base::time::SteadyNanos() + timeout.count());
  const Time start = base::time::Now();
  if (base::Error e = (*conn)->Write(ctx, req)) return {.reason = classifyNetError(e), .detail = errText(e)};
  std::vector<char> buf(req.size() + 512);
  const int replyType = proto == 1 ? 0 : 129;
  // Skips everything but our echo until a read fails, for instance at the deadline. Either the
  // request type echoed back or the reply type (0 for IPv4, 129 for IPv6) is accepted.
  for (;;) {
    base::Result<size_t> n = (*conn)->Read(ctx, buf);
    if (!n) return {.reason = classifyNetError(n.error()), .detail = errText(n.error())};
    if (*n < 8) continue;
    const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
    const int t = b[0];
    if (t != type && t != replyType) continue;  // not an echo body
    if (((b[6] << 8) | b[7]) != (seq & 0xffff)) continue;
    if (*n - 8 != payload.size() || std::memcmp(buf.data() + 8, payload.data(), payload.size()) != 0) continue;
    return {.rtt = base::time::Now().Sub(start), .answered = true};
  }
}

// A host name becomes a lost cycle with a proxy-config reason, without dialing. The echo captures
// locals by reference, which holds because pingLoop finishes before this returns.
pingCycleStats tunnelPingCycle(const Context& ctx, const proxy::Dialer& dialer, const std::string& addr,
                               Time cycleDeadline, ProbeGate& gate, const config::ProbeParams& params,
                               const pingTime& t) {
  auto ip = base::net::ParseAddr(addr);
  if (!ip) return lostCycle(pingCount(params), reason::kProxyConfig, "tunnel ping needs a literal IP: " + addr);
  const std::string payload = tunnelPayload(params.PacketSize);
  const bool v4 = ip->Unmap().Is4();
  const std::string network = v4 ? "ping4" : "ping6";
  const int proto = v4 ? 1 : 58, type = v4 ? 8 : 128;
  echoFunc echo = [&](const Context& c, int seq, Duration timeout) {
    echoReply r = tunnelPingOnce(c, dialer, network, proto, type, seq, addr, payload, timeout);
    r.answered = r.reason == 0;
    return r;
  };
  return pingLoop(ctx, cycleDeadline, gate, echo, params, t);
}

// An IPv4 or mapped IPv4 address wins and is written in plain IPv4 form. Otherwise the first
// address is used as is, and an empty list gives an empty string.
std::string pickPingAddr(std::span<const base::net::Addr> addrs) {
  for (const base::net::Addr& a : addrs)
    if (a.Unmap().Is4()) return a.Unmap().String();
  return addrs.empty() ? "" : addrs.front().String();
}

}  // namespace quorvin::agent::collector
