/*
 * Runs DNS monitors: each target's query goes over UDP, TCP, DNS over TLS, DNS over HTTPS or the
 * system resolver, chosen by ResolverProtocol and whether a resolver server is set, and the
 * outcome becomes ok, error-class and latency metrics plus a failure event. SetTargets keeps the
 * "dns" targets for the probe runner; Collect lets the runner call runTarget for each due target,
 * which waits for a ProbeGate slot and then calls probe. Connections go through the destination
 * guard directly, through a proxy that resolves names itself, or through proxyDialFunc, which vets
 * names and addresses before dialling the proxy. DoH clients, cached per proxy ID and config
 * serial, and the system resolver list, refreshed every 60 seconds, are shared state guarded by
 * mu_.
 */
#include "agent/internal/collector/dns.h"

#include <fmt/format.h>

#include <charconv>

#include "agent/internal/collector/http.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/collector/proxyuse_internal.h"
#include "agent/internal/netio/tls.h"
#include "agent/internal/reason/reason.h"
#include "base/crypto/crypto.h"
#include "base/text/text.h"

namespace quorvin::agent::collector {

namespace net = base::net;
using base::Error;

namespace {

// Upper bound on a DoH reply body; 65535 is also the largest message a two-byte DNS length can
// describe.
constexpr size_t kMaxDoHBody = 65535;

std::string newID() {
  base::Result<std::string> id = base::crypto::NewUUID();
  // A failed UUID generation gives an empty event ID instead of failing the probe.
  return id ? *id : std::string();
}

// An unknown or empty record type is queried as A.
uint16_t queryType(std::string_view t) {
  if (t == "AAAA") return dnsmsg::kTypeAAAA;
  if (t == "CNAME") return dnsmsg::kTypeCNAME;
  if (t == "MX") return dnsmsg::kTypeMX;
  if (t == "NS") return dnsmsg::kTypeNS;
  if (t == "TXT") return dnsmsg::kTypeTXT;
  return dnsmsg::kTypeA;
}

// Returns the canonical spelling for the failure messages, and "A" for any type not listed.
std::string typeName(std::string_view t) {
  for (const char* k : {"MX", "NS", "TXT", "AAAA", "CNAME"}) {
    if (t == k) return k;
  }
  return "A";
}

dnsOutcome failed(int code, std::string detail, Error err = Error()) {
  return dnsOutcome{.ok = false, .code = code, .detail = std::move(detail), .err = std::move(err)};
}

// returnErr decides whether the raw error is kept in the outcome, where probe looks for guard
// blocks and proxy failures; only dial failures keep it.
dnsOutcome netFailure(const Error& e, bool returnErr) {
  return failed(classifyNetError(e), errText(e), returnErr ? e : Error());
}

// A port of zero or less uses the default; for example, port 0 with default 53 gives "host:53",
// with an IPv6 host bracketed by JoinHostPort.
std::string joinPort(std::string_view host, int64_t port, int64_t dflt) {
  return net::JoinHostPort(host, std::to_string(port > 0 ? port : dflt));
}

// Answers of another query (a late reply, a spoofed datagram) are read past until the deadline.
dnsOutcome lookupUDP(const Context& ctx, const dnsDialFunc& dial, const config::ProbeTarget& m) {
  auto q = buildDNSQuery(m.Target, m.Params.RecordType);
  if (!q) return failed(reason::kOther, errText(q.error()));
  base::Result<std::unique_ptr<netio::Stream>> conn = dial(ctx, "udp", joinPort(m.Params.ResolverServer, m.Params.ResolverPort, 53));
  // The dial error is kept so that a guard block or proxy failure can be recognised by probe.
  if (!conn) return netFailure(conn.error(), true);
  struct closer {
    netio::Stream* s;
    // The closer closes the socket on every return path below.
    ~closer() { (void)s->Close(); }
  } c{conn->get()};
  // The socket deadline follows the context's, so a silent server ends the read loop.
  if (std::optional<int64_t> dl = ctx.Deadline()) (*conn)->SetDeadline(*dl);
  if (Error e = (*conn)->Write(ctx, q->second)) return netFailure(e, false);
  char buf[4096];
  for (;;) {
    base::Result<size_t> n = (*conn)->Read(ctx, buf);
    if (!n) return netFailure(n.error(), false);
    base::Result<dnsmsg::Message> resp = dnsmsg::Decode(std::string_view(buf, *n));
    // Replies that do not decode or do not match the query are skipped, so stray datagrams end in
    // a read error at the deadline instead of a wrong answer.
    if (!resp || !dnsMatches(q->first, *resp)) continue;
    return dnsResult(*resp, m.Params.RecordType);
  }
}

dnsOutcome lookupStream(const Context& ctx, const dnsDialFunc& dial, const config::ProbeTarget& m, bool tls,
                        const std::string& rootCA) {
  auto q = buildDNSQuery(m.Target, m.Params.RecordType);
  if (!q) return failed(reason::kOther, errText(q.error()));
  base::Result<std::unique_ptr<netio::Stream>> conn =
      dial(ctx, "tcp", joinPort(m.Params.ResolverServer, m.Params.ResolverPort, tls ? 853 : 53));
  if (!conn) return netFailure(conn.error(), true);
  std::unique_ptr<netio::Stream> s = std::move(*conn);
  if (tls) {
    netio::TLSConfig cfg{.server_name = m.Params.ResolverServer, .insecure_skip_verify = m.Params.IgnoreTLS,
                         .root_ca_pem = rootCA, .alpn = {}};
    base::Result<std::unique_ptr<netio::TLSStream>> t = netio::TLSClient(ctx, std::move(s), cfg);
    if (!t) {
      auto [code, isTLS] = classifyTLSError(t.error());
      // A handshake failure that is not a TLS error, or whose code is zero, is still reported as
      // kTLS.
      return failed(isTLS && code != 0 ? code : reason::kTLS, errText(t.error()));
    }
    // From here on, reads and writes go over the TLS stream that wraps the TCP one.
    s = std::move(*t);
  }
  struct closer {
    netio::Stream* s;
    ~closer() { (void)s->Close(); }
  } c{s.get()};
  if (std::optional<int64_t> dl = ctx.Deadline()) s->SetDeadline(*dl);
  std::string framed;
  // DNS over a stream needs a two-byte big-endian length before the message; for example, a
  // 29-byte query is sent after the bytes 0x00 0x1d.
  framed += static_cast<char>(q->second.size() >> 8);
  framed += static_cast<char>(q->second.size() & 0xff);
  framed += q->second;
  if (Error e = s->Write(ctx, framed)) return netFailure(e, false);
  char len[2];
  if (Error e = netio::ReadFull(ctx, *s, std::span<char>(len, 2))) return netFailure(e, false);
  // The reply length is read the same way; for example, the bytes 0x01 0x2c give 300.
  const size_t n = (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]);
  // A zero length is rejected before any body is read.
  if (n == 0) return failed(reason::kOther, "malformed DNS response length");
  std::string body(n, '\0');
  if (Error e = netio::ReadFull(ctx, *s, std::span<char>(body.data(), n))) return netFailure(e, false);
  base::Result<dnsmsg::Message> resp = dnsmsg::Decode(body);
  if (!resp) return failed(reason::kOther, errText(resp.error()));
  // Unlike UDP, a single mismatching reply fails the query, since a stream carries only this
  // exchange.
  if (!dnsMatches(q->first, *resp)) return failed(reason::kOther, "DNS response does not match the query");
  return dnsResult(*resp, m.Params.RecordType);
}

// One POST of a DNS message through the DoH client, whose connections are pooled and reused.
dnsOutcome lookupDoH(const Context& ctx, httpclient::Client& client, const config::ProbeTarget& m) {
  auto q = buildDNSQuery(m.Target, m.Params.RecordType);
  if (!q) return failed(reason::kOther, errText(q.error()));
  const std::string url = dohURL(m.Params.ResolverServer, m.Params.ResolverPort);
  // Each outcome records the URL it used, so the resolver label names it even on failure.
  auto fail = [&](dnsOutcome o, std::string used) {
    o.url = std::move(used);
    return o;
  };
  httpclient::Request req{.method = "POST", .url = url,
                          .headers = {{"Content-Type", "application/dns-message"},
                                      {"Accept", "application/dns-message"}},
                          .body = q->second};
  base::Result<httpclient::Response> resp = client.Do(ctx, req);
  if (!resp) {
    // A guard block keeps its error and an empty detail, so probe records a blocked probe instead
    // of metrics.
    if (base::errors::As<guard::BlockedError>(resp.error())) return fail(failed(reason::kOther, "", resp.error()), url);
    return fail(netFailure(resp.error(), true), url);
  }
  struct closer {
    httpclient::Body* b;
    ~closer() { b->Close(); }
  } c{resp->body.get()};
  // After redirects, the final URL is the one reported.
  const std::string used = resp->final_url.empty() ? url : resp->final_url;
  if (resp->status != 200) return fail(failed(reason::kOther, fmt::format("DoH HTTP {}", resp->status)), used);
  std::string body;
  char buf[4096];
  // Each read is limited to the room left under kMaxDoHBody; for example, with 65000 bytes read,
  // the next read asks for at most 535.
  while (body.size() < kMaxDoHBody) {
    base::Result<size_t> n = resp->body->Read(ctx, std::span<char>(buf, std::min(sizeof buf, kMaxDoHBody - body.size())));
    if (!n) return fail(netFailure(n.error(), false), used);
    if (*n == 0) break;
    body.append(buf, *n);
  }
  // What is left of a longer body is dropped with its connection when the body closes.
  base::Result<dnsmsg::Message> msg = dnsmsg::Decode(body);
  if (!msg) return fail(failed(reason::kOther, errText(msg.error())), used);
  return fail(dnsResult(*msg, m.Params.RecordType), used);
}

dnsOutcome lookupSystem(const Context& ctx, const netio::Resolver& r, const config::ProbeTarget& m) {
  const std::string& t = m.Params.RecordType;
  // An error is classified as a network failure, and an empty answer list gives kNoRecord with a
  // message such as "no MX record".
  auto result = [&](const Error& e, bool empty) {
    if (e) return failed(classifyNetError(e), errText(e));
    if (empty) return failed(reason::kNoRecord, "no " + typeName(t) + " record");
    return dnsOutcome{.ok = true};
  };
  if (t == "MX") {
    auto v = r.LookupMX(ctx, m.Target);
    return result(v ? Error() : v.error(), v && v->empty());
  }
  if (t == "NS") {
    auto v = r.LookupNS(ctx, m.Target);
    return result(v ? Error() : v.error(), v && v->empty());
  }
  if (t == "TXT") {
    auto v = r.LookupTXT(ctx, m.Target);
    return result(v ? Error() : v.error(), v && v->empty());
  }
  if (t == "CNAME") {
    auto v = r.LookupCNAME(ctx, m.Target);
    return result(v ? Error() : v.error(), v && v->empty());
  }
  // A asks for IPv4, AAAA for IPv6, and any other type for either family.
  const netio::Family fam = t == "A" ? netio::Family::kIPv4 : t == "AAAA" ? netio::Family::kIPv6 : netio::Family::kAny;
  auto v = r.LookupIP(ctx, m.Target, fam);
  return result(v ? Error() : v.error(), v && v->empty());
}

}  // namespace

// Used when the proxy does not resolve names itself: an IP literal is checked by the guard and
// dialled as given, while a host name is checked, resolved locally through ResolveVetted and each
// address is dialled in turn, returning the first success or the last error. The guard is captured
// by reference and must outlive the returned function.
dnsDialFunc proxyDialFunc(const guard::Guard& g, std::shared_ptr<proxy::Dialer> d) {
  return [&g, d](const Context& ctx, std::string_view network, std::string_view address)
             -> base::Result<std::unique_ptr<netio::Stream>> {
    base::Result<net::HostPort> hp = net::SplitHostPort(address);
    if (!hp) return hp.error();
    if (net::ParseAddr(hp->host)) {
      base::Result<guard::AddrDecision> dec = g.CheckAddrString(hp->host);
      if (!dec) return dec.error();
      if (!dec->allowed) return guard::Blocked({.Target = hp->host, .Matched = dec->matched});
      return d->DialContext(ctx, network, address);
    }
    const guard::HostDecision hd = g.CheckHost(hp->host);
    if (hd.denied) return guard::Blocked({.Target = hp->host, .Matched = hd.matched});
    base::Result<std::vector<net::Addr>> addrs = g.ResolveVetted(ctx, hp->host);
    if (!addrs) return addrs.error();
    // Returned when the vetted resolution yields no addresses.
    Error last = base::errors::New("no address to dial");
    for (const net::Addr& a : *addrs) {
      auto s = d->DialContext(ctx, network, net::JoinHostPort(a.String(), hp->port));
      if (s) return s;
      last = s.error();
    }
    return last;
  };
}


base::Result<std::pair<dnsmsg::Message, std::string>> buildDNSQuery(std::string_view name, std::string_view type) {
  std::string fq(name);
  // A trailing dot makes the name fully qualified; an empty name becomes ".".
  if (fq.empty() || fq.back() != '.') fq += '.';
  dnsmsg::Message m;
  base::Result<std::string> rnd = base::crypto::RandomBytes(2);
  // The query ID is 16 random bits; if RandomBytes fails, the ID keeps the Message's default.
  if (rnd) m.header.id = static_cast<uint16_t>((static_cast<uint8_t>((*rnd)[0]) << 8) | static_cast<uint8_t>((*rnd)[1]));
  m.header.recursion_desired = true;
  m.questions.push_back(dnsmsg::Question{.name = fq, .type = queryType(type), .klass = dnsmsg::kClassIN});
  base::Result<std::string> wire = dnsmsg::Encode(m);
  if (!wire) return wire.error();
  return std::pair{std::move(m), std::move(*wire)};
}

bool dnsMatches(const dnsmsg::Message& q, const dnsmsg::Message& r) {
  // A reply counts only if it is a response with the query's ID and exactly one question of the
  // same type and class, with the name compared case-insensitively; for example, "Example.COM."
  // matches "example.com.".
  if (!r.header.response || r.header.id != q.header.id || r.questions.size() != 1) return false;
  const dnsmsg::Question& a = q.questions[0];
  const dnsmsg::Question& b = r.questions[0];
  return a.type == b.type && a.klass == b.klass && base::text::EqualFold(a.name, b.name);
}

dnsOutcome dnsResult(const dnsmsg::Message& resp, std::string_view type) {
  const uint8_t rc = resp.header.rcode;
  if (rc == 0) {
    const uint16_t want = queryType(type);
    for (const auto& a : resp.answers) {
      // Any answer of the asked type is success, so a reply holding only other record types gives
      // no record.
      if (a.type == want) return dnsOutcome{.ok = true};
    }
    // With the truncation bit set, a missing answer may simply have been cut off, so it is
    // reported as kResolve instead of kNoRecord.
    if (resp.header.truncated) return failed(reason::kResolve, "truncated response (TC set), answer incomplete");
    return failed(reason::kNoRecord, "no " + typeName(type) + " record");
  }
  // These are the standard DNS response codes: 3 NXDOMAIN, 2 SERVFAIL and 5 REFUSED; any other
  // nonzero code is kOther.
  const int code = rc == 3 ? reason::kNXDomain : rc == 2 ? reason::kServFail : rc == 5 ? reason::kRefused : reason::kOther;
  return failed(code, dnsmsg::RcodeText(rc));
}

std::string dohURL(std::string_view server, int64_t port) {
  // A full URL is used as given and the port is ignored.
  if (server.starts_with("http://") || server.starts_with("https://")) return std::string(server);
  std::string host = server.find(':') != std::string_view::npos ? "[" + std::string(server) + "]" : std::string(server);
  if (port > 0 && port != 443) host += ":" + std::to_string(port);
  return "https://" + host + "/dns-query";
}

DNSCollector::DNSCollector(std::shared_ptr<const guard::Guard> g, proxy::Manager* proxies,
                           std::shared_ptr<ProbeGate> gate, protocol::permission::Set effective, DNSOptions opts)
    : guard_(std::move(g)),
      proxies_(proxies),
      effective_(std::move(effective)),
      opts_(std::move(opts)),
      runner_(base::time::Second * 30, std::move(gate), opts_.clock) {}

void DNSCollector::SetTargets(const std::vector<config::ProbeTarget>& targets) {
  std::vector<config::ProbeTarget> keep;
  for (const auto& t : targets) {
    // Targets of any other kind, or without a target name, are dropped.
    if (t.Kind == "dns" && !t.Target.empty()) keep.push_back(t);
  }
  runner_.setTargets(std::move(keep));
}

base::Result<Result> DNSCollector::Collect(const Context& ctx) {
  return runner_.collect(ctx, [this](const Context& c, const scheduledProbe& run) { return runTarget(c, run); });
}

RunOutput DNSCollector::runTarget(const Context& ctx, const scheduledProbe& run) {
  RunOutput out;
  const config::ProbeTarget& m = run.Target;
  // A monitor without a time-out gets 3 seconds.
  const Duration timeout =
      m.Params.TimeoutMs > 0 ? base::time::Millisecond * m.Params.TimeoutMs : base::time::Second * 3;
  // The wait for a gate slot is bounded by gateWaitDeadline from the current time, the target's
  // next due time and the time-out; a target that gets no slot yields an empty result.
  GateSlot slot(runner_.gate(), ctx, gateWaitDeadline(base::time::NowFrom(opts_.clock), run.NextDue, timeout));
  if (!slot.admitted()) return out;
  // The caller may have been cancelled while waiting for the slot.
  if (ctx.Done()) return out;
  // The timestamp is taken once the slot is granted, so it marks when the query ran.
  probe(ctx, m, base::time::NowFrom(opts_.clock).UTC(), out.result);
  return out;
}

std::shared_ptr<httpclient::Client> DNSCollector::newDoHClient(const std::shared_ptr<proxy::Dialer>& d) const {
  httpclient::DialFunc dial;
  // Without a proxy the guard dials directly; a proxy that resolves names itself gets the address
  // unchanged; any other proxy goes through proxyDialFunc.
  if (!d) {
    auto g = guard_;
    dial = [g](const Context& c, std::string_view n, std::string_view a) { return g->DialContext(c, n, a); };
  } else if (d->ResolvesRemotely()) {
    dial = [d](const Context& c, std::string_view n, std::string_view a) { return d->DialContext(c, n, a); };
  } else {
    dial = proxyDialFunc(*guard_, d);
  }
  httpclient::Options o{.dial = std::move(dial), .root_ca_pem = opts_.rootCAPEM};
  auto g = guard_;
  // Each redirect target is vetted by classifyRedirect against the guard and the proxy; made
  // counts the redirects so far, and a count above 10 stops.
  o.check_redirect = [g, d](const net::URL& next, int made) -> Error {
    if (Error e = classifyRedirect(next, *g, d.get())) return e;
    if (made > 10) return base::errors::New("stopped after 10 redirects");
    return Error();
  };
  return std::make_shared<httpclient::Client>(std::move(o));
}

std::shared_ptr<httpclient::Client> DNSCollector::dohClientFor(const std::shared_ptr<proxy::Dialer>& d) {
  // mu_ guards the DoH client cache and the system resolver cache.
  std::lock_guard lock(mu_);
  if (!d) {
    if (!httpClient_) httpClient_ = newDoHClient(nullptr);
    return httpClient_;
  }
  // Clients are keyed by proxy ID and config serial, for example "p1@7".
  const std::string key = fmt::format("{}@{}", d->Spec.ID, d->Spec.ConfigSerial);
  if (auto it = dohClients_.find(key); it != dohClients_.end()) return it->second;
  // A new generation of a proxy replaces the client of the earlier ones.
  const std::string prefix = d->Spec.ID + "@";
  // The prefix includes "@", so a new serial for "p1" drops "p1@6" but not "p10@7"; idle
  // connections are closed before the old client is dropped.
  for (auto it = dohClients_.begin(); it != dohClients_.end();) {
    if (it->first.starts_with(prefix)) {
      it->second->CloseIdleConnections();
      it = dohClients_.erase(it);
    } else {
      ++it;
    }
  }
  auto c = newDoHClient(d);
  dohClients_[key] = c;
  return c;
}

std::string DNSCollector::systemResolverAddr() {
  // Without the permission or a resolver source, no address is reported and resolverLabels returns
  // no labels.
  if (!effective_.Has("network.interface.address.read") || !opts_.systemResolvers) return "";
  std::lock_guard lock(mu_);
  const Time now = base::time::NowFrom(opts_.clock);
  // The list is fetched on first use and again once it is more than 60 seconds old.
  if (sysResolversAt_.IsZero() || now.Sub(sysResolversAt_) > base::time::Second * 60) {
    sysResolvers_ = opts_.systemResolvers();
    sysResolversAt_ = now;
  }
  // Only a single system resolver is reported; with none or several, the address stays empty.
  if (sysResolvers_.size() != 1) return "";
  return net::JoinHostPort(sysResolvers_[0], "53");
}

Labels DNSCollector::resolverLabels(const config::ProbeTarget& m, const std::string& url) {
  const std::string server(base::text::TrimSpace(m.Params.ResolverServer));
  const std::string& proto = m.Params.ResolverProtocol;
  std::string addr, p;
  if (proto == "doh") {
    addr = url.empty() ? dohURL(server, m.Params.ResolverPort) : std::string(base::text::TrimSpace(url));
    p = "doh";
  } else if (proto == "dot") {
    addr = joinPort(server, m.Params.ResolverPort, 853);
    p = "dot";
  } else if (!server.empty()) {
    addr = joinPort(server, m.Params.ResolverPort, 53);
    p = proto == "tcp" ? "tcp" : "udp";
  } else {
    addr = systemResolverAddr();
    p = "udp";
  }
  // With no known resolver address, the labels are left out entirely.
  if (addr.empty()) return {};
  return {{"resolver", addr}, {"resolver_protocol", p}};
}

void DNSCollector::probe(const Context& caller, const config::ProbeTarget& m, Time ts, Result& out) {
  auto metric = [&](const char* kind, const char* unit, double v, Labels l, const char* layer = kLayerDNS) {
    out.Metrics.push_back(telemetry::Metric{.TS = ts, .Kind = kind, .Target = m.Target, .Layer = layer, .Value = v,
                                            .Unit = unit, .Labels = std::move(l), .MonitorID = m.MonitorID,
                                            .ConfigSerial = m.ConfigSerial});
  };
  auto event = [&](std::string message, const char* layer) {
    Labels attrs;
    // The tls_verify attribute is added only for DNS over TLS with IgnoreTLS set.
    if (m.Params.IgnoreTLS && m.Params.ResolverProtocol == "dot") attrs["tls_verify"] = "off";
    out.Events.push_back(telemetry::Event{.ID = newID(), .TS = ts, .Type = kEventProbeFailed, .Layer = layer,
                                          .Severity = kSeverityWarn, .Message = std::move(message), .Attrs = attrs});
  };
  auto notAttempted = [&](const Error& e, const Labels& labels) {
    // The proxy failure metrics replace the normal ones, and the event is raised at the service
    // layer, not the DNS layer.
    for (auto& x : proxyFailureMetrics(ts, kDNSOk, kDNSErrorClass, labels, m, e)) out.Metrics.push_back(x);
    event("DNS query not attempted — egress proxy unavailable: " + m.Target, kLayerService);
  };

  base::Result<std::shared_ptr<proxy::Dialer>> dialer = resolveProxy(caller, proxies_, m);
  // A proxy that cannot be resolved means the query is never sent; the labels still name the
  // configured resolver.
  if (!dialer) return notAttempted(dialer.error(), resolverLabels(m, ""));
  // A proxied monitor without a resolver server cannot be carried, because the system resolver
  // cannot go through the proxy.
  if (*dialer && base::text::TrimSpace(m.Params.ResolverServer).empty()) {
    return notAttempted(
        base::errors::Make(fmt::format("{}: a proxied DNS monitor needs an explicit resolver server (the system "
                                       "resolver cannot be relayed)",
                                       proxy::ErrCannotCarry().text()),
                           {proxy::ErrCannotCarry()}),
        {});
  }
  dnsDialFunc dial;
  // The same three-way dial choice as newDoHClient: guard direct, proxy as given, or
  // proxyDialFunc.
  if (!*dialer) {
    auto g = guard_;
    dial = [g](const Context& c, std::string_view n, std::string_view a) { return g->DialContext(c, n, a); };
  } else if ((*dialer)->ResolvesRemotely()) {
    auto d = *dialer;
    dial = [d](const Context& c, std::string_view n, std::string_view a) { return d->DialContext(c, n, a); };
  } else {
    dial = proxyDialFunc(*guard_, *dialer);
  }
  const Duration timeout =
      m.Params.TimeoutMs > 0 ? base::time::Millisecond * m.Params.TimeoutMs : base::time::Second * 3;
  dnsOutcome o;
  // The steady clock times only the lookup, not the proxy and dial setup above.
  const int64_t start = base::time::SteadyNanos();
  {
    // The per-probe time-out scope ends when this block closes.
    base::context::CancelGuard scope = base::context::WithTimeout(caller, timeout);
    const std::string& proto = m.Params.ResolverProtocol;
    const bool server = !m.Params.ResolverServer.empty();
    if (proto == "doh") {
      o = lookupDoH(scope.ctx, *dohClientFor(*dialer), m);
    } else if (proto == "dot") {
      o = lookupStream(scope.ctx, dial, m, true, opts_.rootCAPEM);
    } else if (server) {
      o = proto == "tcp" ? lookupStream(scope.ctx, dial, m, false, "") : lookupUDP(scope.ctx, dial, m);
    } else {
      o = lookupSystem(scope.ctx, resolver_, m);
    }
  }
  const int64_t took = base::time::SteadyNanos() - start;
  if (o.err) {
    const proxy::ProxyReasonResult pr = proxy::ProxyReason(o.err);
    // A proxy failure that did not happen at the target replaces the code and detail with the
    // proxy's reason.
    if (pr.ok && !pr.at_target) {
      o.code = pr.code;
      o.detail = errText(o.err);
    }
    // A guard block records only a BlockedProbe, with no metrics or events.
    if (const auto* b = base::errors::As<guard::BlockedError>(o.err)) {
      out.Blocked.push_back(BlockedProbe{.MonitorID = m.MonitorID, .ConfigSerial = m.ConfigSerial,
                                         .Matched = b->Matched,
                                         .Reason = b->FromResolve ? kResolvedDenied : kLiteralDenied});
      return;
    }
  }
  // A failure after the caller's context is done is not reported, so cancelling the collection
  // does not show up as a DNS failure.
  if (!o.ok && caller.Done()) return;
  metric(kDNSOk, kUnitBool, o.ok ? 1 : 0, {});
  // On success the error class is 0 with no labels; on failure it carries the resolver labels plus
  // the normalised detail.
  metric(kDNSErrorClass, kUnitCode, o.ok ? 0 : o.code, o.ok ? Labels{} : withDetail(resolverLabels(m, o.url), o.detail));
  if (o.ok) {
    // The nanoseconds are first cut to whole microseconds, then shown as milliseconds; for
    // example, 12345678 ns gives 12345 µs and 12.345 ms.
    metric(kDNSResolveMs, kUnitMs, static_cast<double>(took / 1000) / 1000.0, {});
  } else {
    event("DNS resolve failed: " + m.Target, kLayerDNS);
  }
}

}  // namespace quorvin::agent::collector
