/*
 * Discovers the public address and NAT behavior for "nat" monitors with STUN and reports them as
 * probe.nat metrics and events. Over udp it sends a Binding request (test I) and reads the mapped
 * address. When the server advertises an alternate address, it then runs RFC 5780 filtering tests
 * on a fresh socket and mapping tests on test I's socket, and classifies the NAT from both. The
 * tcp, tls and dtls transports report only the mapped address and round trip. Collect hands
 * runTarget to the runner. runTarget runs probeNAT under a gate slot and a time budget, then
 * returns a finish callback. The runner calls that callback, commitMapped, which compares the
 * address with the last one stored under mu_ and emits wan_ip.changed when the public address
 * moves.
 */
#include "agent/internal/collector/nat.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <thread>

#include "agent/internal/collector/names.h"
#include "agent/internal/collector/proxyuse_internal.h"
#include "agent/internal/netio/dtls.h"
#include "agent/internal/netio/tls.h"
#include "agent/internal/stun/stun.h"
#include "base/crypto/crypto.h"
#include "base/text/text.h"

namespace quorvin::agent::collector {

namespace net = base::net;
using base::Error;

namespace {


// Codes outside the three known behaviors, the unknown behavior code among them, map to "unknown".
const char* behaviorText(int c) {
  switch (c) {
    case kEndpointIndependent: return "endpoint-independent";
    case kAddressDependent: return "address-dependent";
    case kAddressPortDependent: return "address-and-port-dependent";
  }
  return "unknown";
}

// Any code not listed, including kNATUnknown, maps to "unknown".
const char* typeText(int c) {
  switch (c) {
    case kNATOpen: return "open";
    case kFullCone: return "full-cone";
    case kRestrictedCone: return "restricted-cone";
    case kPortRestrictedCone: return "port-restricted-cone";
    case kSymmetric: return "symmetric";
  }
  return "unknown";
}

// Returns an empty string when UUID generation fails, so the event is still sent, with an empty
// ID.
std::string newID() {
  base::Result<std::string> id = base::crypto::NewUUID();
  return id ? *id : std::string();
}

// Whole nanoseconds in d, used to build a steady-clock deadline for the retry pause.
int64_t nanos(Duration d) { return d / base::time::Nanosecond; }

// Compares only addresses, never ports, after Unmap on both sides, so an address and its unmapped
// form compare equal.
bool sameAddr(const net::Addr& a, const net::Addr& b) { return a.Unmap() == b.Unmap(); }

// Null unless e holds a guard::BlockedError; every caller uses it to tell policy refusals from
// ordinary failures.
const guard::BlockedError* blockedOf(const Error& e) { return base::errors::As<guard::BlockedError>(e); }

// One run's plumbing: the monitor, its dialer, the socket factory and the exchanges.
struct natRun {
  const guard::Guard& g;
  std::shared_ptr<proxy::Dialer> dialer;  // null: direct
  const config::ProbeTarget& m;
  // Per-exchange timeout handed to stun::Exchange; probeNAT builds it from TimeoutMs (default
  // 3000), so 3000 ms becomes 3,000,000,000 ns.
  int64_t timeoutNs;

  // A socket for talking to `to`: the proxy's association, else a local socket of its family.
  base::Result<std::unique_ptr<netio::Datagram>> openSocket(const net::AddrPort& to) const {
    // With a proxy the socket always comes from the dialer, whatever the target's family.
    if (dialer) return dialer->ListenPacket();
    // Only true IPv6 targets get a udp6 socket; IPv4 and IPv4-mapped targets use udp4. Either way
    // it binds the wildcard address on an ephemeral port.
    if (to.addr.Is6() && !to.addr.Is4In6()) return netio::ListenUDP("udp6", net::AddrPort{net::Addr::From16({}), 0});
    return netio::ListenUDP("udp4", net::AddrPort{net::Addr::From4({0, 0, 0, 0}), 0});
  }

  // Vets text (host:port) and exchanges a Binding request with it.
  base::Result<stun::Answer> exchange(const Context& ctx, netio::Datagram& sock, std::string_view text,
                                      uint8_t flags) const {
    // A vetting error, a refusal included, is returned unchanged so callers can still recognize it
    // with blockedOf.
    base::Result<net::AddrPort> to = g.VetUDPAddr(ctx, text);
    if (!to) return to.error();
    return exchangeAddr(ctx, sock, *to, flags);
  }
  base::Result<stun::Answer> exchangeAddr(const Context& ctx, netio::Datagram& sock, const net::AddrPort& to,
                                          uint8_t flags) const {
    stun::Message req = stun::NewBindingRequest();
    // Zero flags send a plain Binding request; otherwise CHANGE-REQUEST asks the server to reply
    // from its other IP and/or port.
    if (flags != 0) stun::AddChangeRequest(req, flags);
    return stun::Exchange(ctx, sock, to, req, timeoutNs);
  }
};

base::Result<std::optional<net::AddrPort>> mappedOf(const stun::Message& m) { return stun::XorMappedAddress(m); }

// RFC 5780 filtering: code and a policy refusal, if any.
std::pair<int, Error> filteringBehavior(const Context& ctx, const natRun& r, const std::string& server) {
  // Only a refusal is returned as an error; any other vetting failure just gives the unknown
  // behavior.
  base::Result<net::AddrPort> to = r.g.VetUDPAddr(ctx, server);
  if (!to) return {kBehaviorUnknown, blockedOf(to.error()) ? to.error() : Error()};
  // A socket separate from test I's, so the filtering tests start from a mapping no other test has
  // used.
  base::Result<std::unique_ptr<netio::Datagram>> sock = r.openSocket(*to);
  if (!sock) return {kBehaviorUnknown, Error()};
  auto closer = [&] { (void)(*sock)->Close(); };
  // Test II asks for a reply from both the alternate IP and the alternate port. A reply whose
  // source is not the server's address got through the NAT from a new endpoint, so filtering is
  // endpoint-independent.
  base::Result<stun::Answer> a2 = r.exchangeAddr(ctx, **sock, *to, stun::kChangeIP | stun::kChangePort);
  if (a2 && !sameAddr(a2->from.addr, to->addr)) {
    closer();
    return {kEndpointIndependent, Error()};
  }
  // A test II timeout or other non-refusal failure falls through to test III.
  if (!a2 && blockedOf(a2.error())) {
    closer();
    return {kBehaviorUnknown, a2.error()};
  }
  // Test III changes only the port. A reply from the same IP on a different port means filtering
  // is address-dependent.
  base::Result<stun::Answer> a3 = r.exchangeAddr(ctx, **sock, *to, stun::kChangePort);
  closer();
  if (a3 && sameAddr(a3->from.addr, to->addr) && a3->from.port != to->port) return {kAddressDependent, Error()};
  if (!a3 && blockedOf(a3.error())) return {kBehaviorUnknown, a3.error()};
  // Every other outcome, a plain test III failure included, counts as address-and-port-dependent.
  return {kAddressPortDependent, Error()};
}

// RFC 5780 mapping on test I's socket.
std::pair<int, Error> mappingBehavior(const Context& ctx, const natRun& r, netio::Datagram& sock,
                                      const net::AddrPort& mapped1, const std::optional<net::AddrPort>& other,
                                      const std::string& server) {
  // Gives the mapped address seen from text. A refusal is returned as the error; any other failure
  // or a missing attribute gives nullopt with no error.
  auto test = [&](std::string_view text) -> std::pair<std::optional<net::AddrPort>, Error> {
    base::Result<stun::Answer> a = r.exchange(ctx, sock, text, 0);
    if (!a) return {std::nullopt, blockedOf(a.error()) ? a.error() : Error()};
    base::Result<std::optional<net::AddrPort>> m = mappedOf(a->message);
    if (!m || !*m) return {std::nullopt, Error()};
    return {**m, Error()};
  };
  auto same = [](const net::AddrPort& a, const net::AddrPort& b) { return sameAddr(a.addr, b.addr) && a.port == b.port; };
  // With an alternate address, test II goes to the alternate IP on the primary port (3478 if
  // server does not split). If the mapping equals test I's, mapping is endpoint-independent.
  // Otherwise test III goes to the alternate IP and port. For example, test II mapping to port
  // 40001 and test III also to 40001 means address-dependent; a different port means
  // address-and-port-dependent.
  if (other) {
    base::Result<net::HostPort> hp = net::SplitHostPort(server);
    std::string port = hp ? hp->port : "3478";
    auto [m2, e2] = test(net::JoinHostPort(other->addr.String(), port));
    if (e2) return {kBehaviorUnknown, e2};
    if (!m2) return {kBehaviorUnknown, Error()};
    if (same(*m2, mapped1)) return {kEndpointIndependent, Error()};
    auto [m3, e3] = test(other->String());
    if (e3) return {kBehaviorUnknown, e3};
    if (!m3) return {kBehaviorUnknown, Error()};
    return {same(*m3, *m2) ? kAddressDependent : kAddressPortDependent, Error()};
  }
  // Without an alternate address, a second configured server is the only other destination; if
  // none is set, mapping stays unknown.
  const std::string& s2 = r.m.Params.STUNServer2;
  if (s2.empty()) return {kBehaviorUnknown, Error()};
  std::string text = s2;
  // A value without a port is given 3478; a host:port value is used as is.
  if (!net::SplitHostPort(s2)) text = net::JoinHostPort(s2, "3478");
  auto [m2, e2] = test(text);
  if (e2) return {kBehaviorUnknown, e2};
  if (!m2) return {kBehaviorUnknown, Error()};
  // A different server changes both IP and port at once, so address-dependent and
  // address-and-port-dependent cannot be told apart here.
  return {same(*m2, mapped1) ? kEndpointIndependent : kAddressPortDependent, Error()};
}

// Connects to the server for a stream binding, through the proxy when there is one.
base::Result<std::unique_ptr<netio::Stream>> dialSTUN(const Context& ctx, const natRun& r, const std::string& server) {
  // With no proxy, the guard dials directly.
  if (!r.dialer) return r.g.DialContext(ctx, "tcp", server);
  // A proxy that resolves names remotely gets the server text as is.
  if (r.dialer->ResolvesRemotely()) return r.dialer->DialContext(ctx, "tcp", server);
  base::Result<net::HostPort> hp = net::SplitHostPort(server);
  if (!hp) return hp.error();
  // A literal IP is checked against the guard's address policy before it goes to the proxy.
  if (net::ParseAddr(hp->host)) {
    base::Result<guard::AddrDecision> d = r.g.CheckAddrString(hp->host);
    if (!d) return d.error();
    if (!d->allowed) return guard::Blocked({.Target = hp->host, .Matched = d->matched});
    return r.dialer->DialContext(ctx, "tcp", server);
  }
  // For a name, the host policy is checked first, then the name is resolved through the guard.
  // Each address is tried through the proxy in order; the first connection wins, otherwise the
  // last error is returned.
  const guard::HostDecision hd = r.g.CheckHost(hp->host);
  if (hd.denied) return guard::Blocked({.Target = hp->host, .Matched = hd.matched});
  base::Result<std::vector<net::Addr>> addrs = r.g.ResolveVetted(ctx, hp->host);
  if (!addrs) return addrs.error();
  // A resolution that leaves no address is reported as a refusal marked FromResolve.
  if (addrs->empty()) return guard::Blocked({.Target = hp->host, .FromResolve = true});
  Error last;
  for (const net::Addr& a : *addrs) {
    base::Result<std::unique_ptr<netio::Stream>> s = r.dialer->DialContext(ctx, "tcp", net::JoinHostPort(a.String(), hp->port));
    if (s) return s;
    last = s.error();
  }
  return last;
}

// Result of a stream binding: the mapped address and the time from sending the request to decoding
// the reply.
struct streamResult {
  net::AddrPort mapped;
  Duration rtt;
};

base::Result<streamResult> streamBinding(const Context& runCtx, const natRun& r, const std::string& transport,
                                         const std::string& server, const std::string& rootCA) {
  // The whole stream binding, dialing and handshakes included, is bounded by one per-exchange
  // timeout inside runCtx.
  base::context::CancelGuard scope = base::context::WithTimeout(runCtx, Duration(r.timeoutNs));
  const Context& ctx = scope.ctx;
  base::Result<net::HostPort> hp = net::SplitHostPort(server);
  // The TLS server name is the host part, or the whole server text if it does not split.
  const std::string host = hp ? hp->host : server;
  // IgnoreTLS turns off certificate verification; rootCA comes from the collector's options.
  netio::TLSConfig tls{.server_name = host, .insecure_skip_verify = r.m.Params.IgnoreTLS, .root_ca_pem = rootCA, .alpn = {}};
  std::unique_ptr<netio::Stream> conn;
  if (transport == "tcp" || transport == "tls") {
    base::Result<std::unique_ptr<netio::Stream>> s = dialSTUN(ctx, r, server);
    if (!s) return s.error();
    conn = std::move(*s);
    if (transport == "tls") {
      // tls wraps the connected TCP stream, so the proxy and guard rules of dialSTUN apply to it
      // too.
      base::Result<std::unique_ptr<netio::TLSStream>> t = netio::TLSClient(ctx, std::move(conn), tls);
      if (!t) return t.error();
      conn = std::move(*t);
    }
  } else if (transport == "dtls") {
    // dtls vets the UDP address, takes a socket from openSocket (the proxy's association if any)
    // and runs the DTLS handshake over it.
    base::Result<net::AddrPort> to = r.g.VetUDPAddr(ctx, server);
    if (!to) return to.error();
    base::Result<std::unique_ptr<netio::Datagram>> sock = r.openSocket(*to);
    if (!sock) return sock.error();
    base::Result<std::unique_ptr<netio::Stream>> d = netio::DTLSClient(ctx, std::move(*sock), *to, tls);
    if (!d) return d.error();
    conn = std::move(*d);
  } else {
    return base::errors::New("unsupported nat transport: " + transport);
  }
  // Closes the stream on every return from here on, error paths included.
  struct closer {
    netio::Stream* s;
    ~closer() { (void)s->Close(); }
  } c{conn.get()};
  // Passes the context's deadline down to the stream so blocking reads and writes stop at it.
  if (std::optional<int64_t> dl = ctx.Deadline()) conn->SetDeadline(*dl);
  stun::Message req = stun::NewBindingRequest();
  // Timing starts only now, so the round trip excludes dialing and handshakes.
  const int64_t start = base::time::SteadyNanos();
  if (Error e = conn->Write(ctx, req.Encode())) return e;
  std::string msg;
  // Appends exactly n bytes to msg, looping over short reads until they are all in.
  auto readN = [&](size_t n) -> Error {
    size_t have = msg.size();
    msg.resize(have + n);
    while (have < msg.size()) {
      base::Result<size_t> k = conn->Read(ctx, std::span<char>(msg.data() + have, msg.size() - have));
      if (!k) return k.error();
      have += *k;
    }
    return Error();
  };
  // DTLS delivers whole records, so one read of up to 1500 bytes is taken as the complete message.
  if (transport == "dtls") {
    msg.resize(1500);
    base::Result<size_t> k = conn->Read(ctx, std::span<char>(msg.data(), msg.size()));
    if (!k) return k.error();
    msg.resize(*k);
  } else {
    // Streams have no message boundaries: the fixed header is read first, and the body length it
    // declares says how much more to read.
    if (Error e = readN(stun::kHeaderSize)) return e;
    if (Error e = readN(stun::BodyLength(msg))) return e;
  }
  base::Result<stun::Message> ans = stun::Decode(msg);
  if (!ans) return ans.error();
  const Duration rtt(base::time::SteadyNanos() - start);
  base::Result<std::optional<net::AddrPort>> mapped = mappedOf(*ans);
  if (!mapped) return mapped.error();
  if (!*mapped) return base::errors::New("no XOR-MAPPED-ADDRESS in response");
  return streamResult{**mapped, rtt};
}

}  // namespace

// Collects every IPv4 and IPv6 interface address, skipping entries with no address or another
// family. If getifaddrs fails the list is empty, and then no run can be classified as open.
std::vector<net::Addr> systemLocalAddrs() {
  std::vector<net::Addr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // Copies the 4 raw bytes of sin_addr; the IPv6 branch below copies 16.
      out.push_back(net::Addr::FromBytes(std::string_view(reinterpret_cast<const char*>(&s->sin_addr), 4)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      out.push_back(net::Addr::FromBytes(std::string_view(reinterpret_cast<const char*>(&s->sin6_addr), 16)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// A mapped address equal to any local address means no translation, so the result is open whatever
// the behaviors are. Endpoint-independent mapping picks a cone type by filtering; for example,
// address-dependent filtering gives restricted cone. Either dependent mapping gives symmetric.
int classifyNAT(const net::Addr& mapped, int mapping, int filtering, const std::vector<net::Addr>& local) {
  for (const net::Addr& a : local) {
    if (sameAddr(a, mapped)) return kNATOpen;
  }
  if (mapping == kEndpointIndependent) {
    switch (filtering) {
      case kEndpointIndependent: return kFullCone;
      case kAddressDependent: return kRestrictedCone;
      case kAddressPortDependent: return kPortRestrictedCone;
    }
    // Endpoint-independent mapping with unknown filtering cannot be placed.
    return kNATUnknown;
  }
  if (mapping == kAddressDependent || mapping == kAddressPortDependent) return kSymmetric;
  return kNATUnknown;
}

std::vector<net::Addr> tunnelLocalAddrs(std::string_view text) {
  std::vector<net::Addr> out;
  size_t pos = 0;
  // The <= lets the item after a final comma be read; pos then moves past size and ends the loop.
  // Empty text yields one empty item and no addresses.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = base::text::TrimSpace(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    if (base::Result<net::Prefix> p = net::ParsePrefix(item)) {
      out.push_back(p->addr());
    } else if (base::Result<net::Addr> a = net::ParseAddr(item)) {
      out.push_back(*a);
    }
  }
  return out;
}

// A target that already has a port is used unchanged. Otherwise the port is Params.Port if
// positive, else 5349 for tls and dtls and 3478 for udp and tcp. For example, a bare target probed
// over dtls with no Port gets :5349.
std::string natServer(const config::ProbeTarget& m, const std::string& transport) {
  if (base::Result<net::HostPort> hp = net::SplitHostPort(m.Target); hp && !hp->port.empty()) return m.Target;
  int64_t port = m.Params.Port > 0 ? m.Params.Port : (transport == "tls" || transport == "dtls" ? 5349 : 3478);
  return net::JoinHostPort(m.Target, std::to_string(port));
}

NATCollector::NATCollector(std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies,
                           std::shared_ptr<ProbeGate> gate, NATOptions opts)
    : guard_(std::move(g)),
      proxies_(proxies),
      opts_(std::move(opts)),
      runner_(base::time::Second * 1800, std::move(gate), opts_.clock) {
  // Interface addresses come from the system unless the options supply a source.
  if (!opts_.localAddrs) opts_.localAddrs = systemLocalAddrs;
}

void NATCollector::SetTargets(const std::vector<config::ProbeTarget>& targets) {
  std::vector<config::ProbeTarget> keep;
  std::set<std::string> keys;
  for (const auto& t : targets) {
    if (t.Kind != "nat" || t.Target.empty()) continue;
    keep.push_back(t);
    // Same key format and "udp" default as runTarget and probeNAT, so stored entries line up with
    // the keys later runs commit.
    const std::string transport = t.Params.NATTransport.empty() ? "udp" : t.Params.NATTransport;
    keys.insert(t.MonitorID + "|" + transport + "|" + t.Target);
  }
  {
    // Only current monitors keep their last address, so one that comes back reports again.
    std::lock_guard lock(mu_);
    std::erase_if(lastMapped_, [&](const auto& kv) { return !keys.count(kv.first); });
  }
  // Only nat monitors with a non-empty target reach the runner.
  runner_.setTargets(std::move(keep));
}

base::Result<Result> NATCollector::Collect(const Context& ctx) {
  // The runner decides when a probe runs; this collector supplies only the per-probe work.
  return runner_.collect(ctx, [this](const Context& c, const scheduledProbe& run) { return runTarget(c, run); });
}

RunOutput NATCollector::runTarget(const Context& ctx, const scheduledProbe& run) {
  RunOutput out;
  const config::ProbeTarget& m = run.Target;
  // GlobalTimeoutMs, or 25 s by default, limits the gate wait and the whole run.
  const Duration budget =
      m.Params.GlobalTimeoutMs > 0 ? base::time::Millisecond * m.Params.GlobalTimeoutMs : base::time::Second * 25;
  // Waits for a gate slot no later than a deadline derived from the next due time and the budget;
  // without a slot the run reports nothing.
  GateSlot slot(runner_.gate(), ctx, gateWaitDeadline(base::time::NowFrom(opts_.clock), run.NextDue, budget));
  if (!slot.admitted()) return out;
  if (ctx.Done()) return out;
  // Taken after admission, so metrics and events carry the time the probe actually started.
  const Time ts = base::time::NowFrom(opts_.clock).UTC();
  observation obs;
  {
    base::context::CancelGuard runScope = base::context::WithTimeout(ctx, budget);
    // probeNAT gets both contexts: the caller's to drop output once the collection is cancelled,
    // and the budgeted one for the network work.
    probeNAT(ctx, runScope.ctx, m, ts, out.result, obs);
  }
  // obs is set only by a successful binding with a non-empty mapped address, so failed runs never
  // touch lastMapped_.
  if (obs.seen) {
    const std::string key = m.MonitorID + "|" + obs.transport + "|" + m.Target;
    const int64_t token = run.token;
    // The commit is deferred to the runner's finish callback and carries the run's token, so later
    // runs can be ordered against it.
    out.finish = [this, key, token, obs](Result& r) { commitMapped(key, token, obs, r); };
  }
  return out;
}

void NATCollector::commitMapped(const std::string& key, int64_t token, const observation& obs, Result& out) {
  std::lock_guard lock(mu_);
  auto it = lastMapped_.find(key);
  if (it != lastMapped_.end() && it->second.token > token) return;  // a newer run committed first
  // Each run binds a fresh socket, so the mapped port is new every time; the WAN address is the
  // public address alone.
  const auto publicAddr = [](const std::string& mapped) {
    base::Result<net::HostPort> hp = net::SplitHostPort(mapped);
    return hp ? hp->host : mapped;
  };
  const bool changed = !obs.addr.empty() &&
                       (it == lastMapped_.end() || publicAddr(it->second.addr) != publicAddr(obs.addr));
  // Stored even when unchanged, so the entry's token and full address stay current.
  lastMapped_[key] = mapped{token, obs.addr};
  if (!changed) return;
  Labels attrs = obs.labels;
  out.Events.push_back(telemetry::Event{.ID = newID(), .TS = obs.ts, .Type = kEventWANIPChanged, .Layer = kLayerWAN,
                                        .Severity = kSeverityInfo,
                                        .Message = fmt::format("NAT mapped address {} ({})", obs.addr, obs.transport),
                                        .Attrs = attrs});
}

void NATCollector::probeNAT(const Context& caller, const Context& runCtx, const config::ProbeTarget& m, Time ts,
                            Result& out, observation& obs) const {
  // Same default as SetTargets, keeping the keys consistent.
  const std::string transport = m.Params.NATTransport.empty() ? "udp" : m.Params.NATTransport;
  const std::string server = natServer(m, transport);
  const Labels labels = {{"transport", transport}, {"server", server}};
  auto metric = [&](const char* kind, const char* unit, double v, Labels l) {
    out.Metrics.push_back(telemetry::Metric{.TS = ts, .Kind = kind, .Target = m.Target, .Layer = kLayerWAN, .Value = v,
                                            .Unit = unit, .Labels = std::move(l), .MonitorID = m.MonitorID,
                                            .ConfigSerial = m.ConfigSerial});
  };
  auto event = [&](const char* severity, std::string message) {
    out.Events.push_back(telemetry::Event{.ID = newID(), .TS = ts, .Type = kEventProbeFailed, .Layer = kLayerWAN,
                                          .Severity = severity, .Message = std::move(message), .Attrs = labels});
  };
  // Replaces the whole Result with a single blocked entry, discarding any metrics already written.
  // It is called only with errors for which blockedOf is non-null.
  auto blocked = [&](const Error& e) {
    const guard::BlockedError* b = blockedOf(e);
    out = Result{};
    out.Blocked.push_back(BlockedProbe{.MonitorID = m.MonitorID, .ConfigSerial = m.ConfigSerial,
                                       .Matched = b->Matched, .Reason = b->FromResolve ? kResolvedDenied : kLiteralDenied});
  };
  // The binding report: a refusal, a failure or the mapped address.
  auto binding = [&](Duration rtt, const std::string& mapped, const Error& err) {
    // A refusal becomes a blocked entry. A cancelled caller gets nothing. Any other failure writes
    // ok=0 and a warn probe.failed event.
    if (err) {
      if (blockedOf(err)) return blocked(err);
      if (caller.Done()) return;
      metric(kNATOk, kUnitBool, 0, labels);
      event(kSeverityWarn, fmt::format("NAT binding failed ({}) {}: {}", transport, server, err.text()));
      return;
    }
    Labels ok = labels;
    ok["mapped_addr"] = mapped;
    metric(kNATOk, kUnitBool, 1, ok);
    // Failures pass a zero duration, so they never write an rtt metric.
    if (rtt > Duration()) metric(kNATRttMs, kUnitMs, rtt.Milliseconds(), labels);
    if (!mapped.empty()) obs = observation{.seen = true, .transport = transport, .addr = mapped, .ts = ts, .labels = ok};
  };

  // A proxy lookup failure is reported like a binding failure, a refusal included.
  base::Result<std::shared_ptr<proxy::Dialer>> dialer = resolveProxy(runCtx, proxies_, m);
  if (!dialer) return binding(Duration(), "", dialer.error());
  const int64_t timeoutMs = m.Params.TimeoutMs > 0 ? m.Params.TimeoutMs : 3000;
  natRun r{*guard_, *dialer, m, timeoutMs * 1'000'000};

  // Stream transports stop after the binding: no mapping, filtering or type metrics.
  if (transport != "udp") {
    base::Result<streamResult> s = streamBinding(runCtx, r, transport, server, opts_.rootCAPEM);
    if (!s) return binding(Duration(), "", s.error());
    return binding(s->rtt, s->mapped.String(), Error());
  }

  // Test I; its time includes the name's resolution and any resending.
  const int64_t start = base::time::SteadyNanos();
  base::Result<net::AddrPort> to = guard_->VetUDPAddr(runCtx, server);
  if (!to) return binding(Duration(), "", to.error());
  base::Result<std::unique_ptr<netio::Datagram>> sock = r.openSocket(*to);
  if (!sock) return binding(Duration(), "", sock.error());
  // test I's socket stays open through the mapping tests, which reuse it, and is closed on every
  // return.
  struct closer {
    netio::Datagram* s;
    ~closer() { (void)s->Close(); }
  } c{sock->get()};
  base::Result<stun::Answer> a1 = r.exchangeAddr(runCtx, **sock, *to, 0);
  if (!a1) return binding(Duration(), "", a1.error());
  const Duration rtt(base::time::SteadyNanos() - start);
  base::Result<std::optional<net::AddrPort>> mapped = mappedOf(a1->message);
  if (!mapped) return binding(Duration(), "", mapped.error());
  if (!*mapped) return binding(Duration(), "", base::errors::New("no XOR-MAPPED-ADDRESS in response"));
  const net::AddrPort mapped1 = **mapped;
  base::Result<std::optional<net::AddrPort>> other = stun::OtherAddress(a1->message);
  // An OTHER-ADDRESS that fails to parse is treated as absent.
  std::optional<net::AddrPort> alt = other ? *other : std::nullopt;

  // Without an alternate address, only mapping is tested (against STUNServer2). Filtering is
  // skipped and the type is reported as unknown, with an info event.
  if (!alt) {
    auto [mapping, err] = mappingBehavior(runCtx, r, **sock, mapped1, std::nullopt, server);
    if (err) return blocked(err);
    if (caller.Done()) return;
    binding(rtt, mapped1.String(), Error());
    metric(kNATMapping, kUnitCode, mapping, {{"transport", transport}, {"behavior", behaviorText(mapping)}});
    event(kSeverityInfo,
          fmt::format("NAT discovery inconclusive: STUN server {} lacks OTHER-ADDRESS (RFC 5780)", server));
    metric(kNATType, kUnitCode, kNATUnknown, {{"transport", transport}, {"type", typeText(kNATUnknown)}});
    return;
  }
  // Filtering runs first on its own socket; mapping then runs on test I's socket.
  auto [filtering, ferr] = filteringBehavior(runCtx, r, server);
  if (ferr) return blocked(ferr);
  auto [mapping, merr] = mappingBehavior(runCtx, r, **sock, mapped1, alt, server);
  // An unknown mapping with no refusal is retried at most twice more, three attempts in all. Each
  // pause lasts mappingRetryPause, checked every 10 ms so cancellation cuts it short.
  for (int retry = 0; retry < 2 && !merr && mapping == kBehaviorUnknown && !runCtx.Done(); ++retry) {
    const int64_t end = base::time::SteadyNanos() + nanos(opts_.mappingRetryPause);
    while (!runCtx.Done() && base::time::SteadyNanos() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (runCtx.Done()) break;
    std::tie(mapping, merr) = mappingBehavior(runCtx, r, **sock, mapped1, alt, server);
  }
  if (merr) return blocked(merr);
  if (caller.Done()) return;
  // Behind a WireGuard proxy, the tunnel's own addresses also count as local, so a mapped address
  // equal to one of them classifies as open.
  std::vector<net::Addr> local = opts_.localAddrs();
  if (*dialer && (*dialer)->Spec.Type == config::kProxyWireGuard) {
    for (const net::Addr& a : tunnelLocalAddrs((*dialer)->Spec.WGLocalAddrs)) local.push_back(a);
  }
  const int type = classifyNAT(mapped1.addr, mapping, filtering, local);
  // The metrics go out in this order: ok, rtt, mapping, filtering, type.
  binding(rtt, mapped1.String(), Error());
  metric(kNATMapping, kUnitCode, mapping, {{"transport", transport}, {"behavior", behaviorText(mapping)}});
  metric(kNATFiltering, kUnitCode, filtering, {{"transport", transport}, {"behavior", behaviorText(filtering)}});
  metric(kNATType, kUnitCode, type, {{"transport", transport}, {"type", typeText(type)}});
}

}  // namespace quorvin::agent::collector
