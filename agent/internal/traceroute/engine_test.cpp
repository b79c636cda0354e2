/*
 * Drives Engine::Run with the raw probe functions replaced by scripted ones. path() simulates
 * routers up to a chosen TTL, and per-test lambdas add time-outs, errors, sleeps, cancellation or
 * blocking. The engine helper always uses the same guard and supported set; only the effective and
 * granted permissions, the limiter and the egress resolver vary. The tests cover validation and
 * clamping, the order in which the policy and the budget refuse, hop recording and per-attempt
 * timeouts, dropping of an unfinished hop, the concurrency limit, cancellation, and reverse
 * lookups.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/internal/traceroute/traceroute.h"

namespace quorvin::agent::traceroute {
namespace {

using base::time::Millisecond;
using base::time::Second;

// Both traceroute permissions, used as the default effective, granted and supported sets.
const permission::Set kBoth = permission::NewSet({"diagnostic.traceroute.icmp", "diagnostic.traceroute.tcp"});

std::shared_ptr<const guard::Guard> bypass() {
  return std::make_shared<guard::Guard>(guard::Guard::New({}, true));
}

net::Addr A(std::string_view s) { return *net::ParseAddr(s); }

// Routers 10.0.0.<ttl> answer until the destination's TTL, where the destination answers.
ProbeFunc path(int destTTL, std::atomic<int>* calls = nullptr, Duration* lastTimeout = nullptr) {
  return [=](const Context&, const net::Addr& dst, int64_t, int ttl, Duration timeout) -> Result<Outcome> {
    if (calls) ++*calls;
    if (lastTimeout) *lastTimeout = timeout;
    Outcome o;
    if (ttl >= destTTL) {
      o.Responder = dst, o.Reached = true, o.RTTMs = 1.5;
    } else {
      o.Responder = A("10.0.0." + std::to_string(ttl)), o.RTTMs = 0.5;
    }
    return o;
  };
}

Engine engine(permission::Set eff = kBoth, permission::Set granted = kBoth, std::shared_ptr<Limiter> lim = nullptr,
              EgressResolver egress = nullptr) {
  Engine e(bypass(), eff, granted, kBoth, std::move(lim), std::move(egress));
  e.icmpProbe = path(3);
  e.tcpProbe = path(3);
  return e;
}

Request req(std::string mode = "icmp", std::string host = "192.0.2.9", int64_t port = 0) {
  Request r;
  r.ReportID = "trace_1";
  r.Mode = mode;
  r.DestKey = "ip:" + host;
  r.DestHost = host;
  r.Port = port;
  r.SubjectKind = "target";
  r.TriggerReason = "consecutive_failures";
  r.TriggerStreak = 3;
  return r;
}

// The expected hops and attempts are 0 for refusals made before clamping. Permission, egress and
// address refusals happen after clamping, so they report the clamped 30 and 3. started is true
// only for traces that got as far as resolving their destination.
TEST(Engine, ClampsAndStatuses) {
  struct Case {
    std::string name;
    std::function<void(Request&)> edit;
    permission::Set eff = kBoth, granted = kBoth;
    std::string status, reason;
    int64_t hops = 0, attempts = 0;
    bool started = false;
    EgressResolver egress = nullptr;
  };
  const permission::Set none;
  std::vector<Case> cases = {
      {"udp mode", [](Request& r) { r.Mode = "udp"; }, kBoth, kBoth, "failed", "invalid_mode"},
      {"tcp with egress", [](Request& r) { r.Mode = "tcp", r.Port = 443, r.EgressProxyID = "wg"; }, kBoth, kBoth,
       "failed", "invalid_mode"},
      {"empty host", [](Request& r) { r.DestHost = ""; }, kBoth, kBoth, "failed", "invalid_destination"},
      {"tcp port 0", [](Request& r) { r.Mode = "tcp"; }, kBoth, kBoth, "failed", "invalid_port"},
      {"tcp port 65536", [](Request& r) { r.Mode = "tcp", r.Port = 65536; }, kBoth, kBoth, "failed", "invalid_port"},
      {"icmp port 0 runs, hops 0 and attempts -1", [](Request& r) { r.MaxHops = 0, r.AttemptsPerHop = -1; }, kBoth,
       kBoth, "succeeded", "", 30, 3, true},
      {"hops 100 attempts 9", [](Request& r) { r.MaxHops = 100, r.AttemptsPerHop = 9; }, kBoth, kBoth, "succeeded", "",
       64, 5, true},
      {"tcp granted not effective", [](Request& r) { r.Mode = "tcp", r.Port = 443; },
       permission::NewSet({"diagnostic.traceroute.icmp"}), kBoth, "unsupported", "raw_socket_unavailable", 30, 3},
      {"icmp granted not effective", [](Request&) {}, none, kBoth, "unsupported", "unsupported_platform", 30, 3},
      {"icmp not granted", [](Request&) {}, none, none, "unsupported", "permission_denied", 30, 3},
      {"egress granted, not effective, runs", [](Request& r) { r.EgressProxyID = "wg", r.EgressConfigSerial = 4; },
       none, kBoth, "succeeded", "", 30, 3, true,
       [](const Context&, const std::string&, int64_t) -> Result<EgressProbeFunc> {
         // Every tunnel probe reports the destination as reached in 2 ms, so the trace succeeds at
         // TTL 1.
         return EgressProbeFunc([](const Context&, const net::Addr& d, int, Duration) -> Result<EgressReply> {
           return EgressReply{d, true, false, 2};
         });
       }},
      {"egress without resolver", [](Request& r) { r.EgressProxyID = "wg"; }, kBoth, kBoth, "failed",
       "egress_not_available", 30, 3},
      {"egress generation", [](Request& r) { r.EgressProxyID = "wg"; }, kBoth, kBoth, "failed",
       "egress_generation_mismatch", 30, 3, false,
       [](const Context&, const std::string&, int64_t) -> Result<EgressProbeFunc> {
         // A resolver error carrying the generation-mismatch sentinel is enough; its text is
         // ignored.
         return base::errors::Make("traceroute: egress generation mismatch: x", {ErrEgressGenerationMismatch()});
       }},
      {"ipv6 literal", [](Request& r) { r.DestHost = "2001:db8::1"; }, kBoth, kBoth, "failed", "no_ipv4_address", 30,
       3},
      {"mapped literal runs", [](Request& r) { r.DestHost = "::ffff:192.0.2.9"; }, kBoth, kBoth, "succeeded", "", 30, 3,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = engine(c.eff, c.granted, nullptr, c.egress);
    Request r = req();
    c.edit(r);
    auto got = e.Run(Context::Background(), r, base::time::Now());
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Reason, c.reason);
    EXPECT_EQ(got.MaxHops, c.hops);
    EXPECT_EQ(got.AttemptsPerHop, c.attempts);
    // StartedAt being set is what shows that a case got past destination resolution.
    EXPECT_EQ(!got.StartedAt.IsZero(), c.started);
    EXPECT_FALSE(got.CompletedAt.IsZero());
    EXPECT_EQ(got.ReportID, "trace_1");
    EXPECT_EQ(got.TriggerStreak, 3);
    EXPECT_EQ(got.PathScope, r.EgressProxyID.empty() ? "direct" : "wireguard_inner");
    // The config serial is echoed only for egress traces; direct traces leave it at 0.
    EXPECT_EQ(got.EgressConfigSerial, r.EgressProxyID.empty() ? 0 : r.EgressConfigSerial);
  }
}

// The deny policy covers the destination, so the first run is refused by the guard. The second run
// starts 301 s in the past, beyond the default 300 s budget, and is refused before resolution, so
// DestinationIP stays empty. Neither run probes.
TEST(Engine, PolicyAndBudgetDecideBeforeProbing) {
  probepolicy::Policy deny;
  deny.Deny = {probepolicy::Selector{.Kind = "cidr", .Prefix = *net::ParsePrefix("192.0.2.0/24")}};
  Engine e(std::make_shared<guard::Guard>(guard::Guard::New(deny, false)), kBoth, kBoth, kBoth, nullptr, nullptr);
  std::atomic<int> calls{0};
  e.icmpProbe = path(1, &calls);
  EXPECT_EQ(e.Run(Context::Background(), req(), base::time::Now()).Reason, "policy_denied");
  auto old = e.Run(Context::Background(), req(), base::time::Now().Add(-Second * 301));
  EXPECT_EQ(old.Status + "/" + old.Reason, "timed_out/deadline_exceeded");
  EXPECT_TRUE(old.DestinationIP.empty());
  EXPECT_EQ(calls, 0);
}

TEST(Engine, WalkRecordsHopsAndPerAttemptTimeouts) {
  Engine e = engine();
  Duration seen;
  e.icmpProbe = path(3, nullptr, &seen);
  auto r = e.Run(Context::Background(), req(), base::time::Now());
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_TRUE(r.Reached);
  EXPECT_EQ(r.ReachedTTL, 3);
  ASSERT_EQ(r.Hops.size(), 3u);
  EXPECT_EQ(r.Hops[0].Attempts[0].ResponderAddr, "10.0.0.1");
  EXPECT_EQ(r.Hops[2].Attempts.size(), 3u);  // every attempt at the reaching TTL runs
  EXPECT_EQ(r.Hops[2].Attempts[2].ResponderAddr, "192.0.2.9");
  EXPECT_EQ(r.DestinationIP, "192.0.2.9");
  EXPECT_EQ(seen, Second * 3);  // 300 s / 30 hops, lowered to 3 s

  Request quick = req();
  quick.PerHopTimeoutMs = 100;
  e.Run(Context::Background(), quick, base::time::Now());
  // 100 ms is raised to the 500 ms floor.
  EXPECT_EQ(seen, Millisecond * 500);

  // Nobody answers: partial with every attempt a time-out.
  e.icmpProbe = [](const Context&, const net::Addr&, int64_t, int, Duration) -> Result<Outcome> {
    Outcome o;
    o.Timeout = true;
    return o;
  };
  Request few = req();
  few.MaxHops = 4;
  // Four hops with three timed-out attempts each; no hop answers, so the trace ends as partial.
  auto silent = e.Run(Context::Background(), few, base::time::Now());
  EXPECT_EQ(silent.Status, "partial");
  EXPECT_EQ(silent.Reason, "");
  ASSERT_EQ(silent.Hops.size(), 4u);
  for (const auto& h : silent.Hops)
    for (const auto& a : h.Attempts) EXPECT_TRUE(a.Timeout && a.ResponderAddr.empty() && a.RTTMs == 0);

  // A probe error: the class only.
  e.icmpProbe = [](const Context&, const net::Addr&, int64_t, int ttl, Duration) -> Result<Outcome> {
    if (ttl == 2) return base::errors::New("sendto: no buffer space");
    return Outcome{A("10.0.0.1"), false, false, 1};
  };
  // TTL 2 fails on its first attempt, so hop 2 is dropped and only hop 1 is kept; the error text
  // is not reported.
  auto broken = e.Run(Context::Background(), req(), base::time::Now());
  EXPECT_EQ(broken.Status + "/" + broken.Reason, "failed/probe_failed");
  EXPECT_EQ(broken.Hops.size(), 1u);
  e.icmpProbe = [](const Context&, const net::Addr&, int64_t, int, Duration) -> Result<Outcome> {
    // This sentinel maps to unsupported and not to failed.
    return ErrModeNotSupported();
  };
  auto unsupported = e.Run(Context::Background(), req(), base::time::Now());
  EXPECT_EQ(unsupported.Status + "/" + unsupported.Reason, "unsupported/unsupported_platform");
}

TEST(Engine, BudgetEndingMidHopDropsThatHop) {
  Engine e = engine();
  e.icmpProbe = [](const Context& ctx, const net::Addr&, int64_t, int ttl, Duration timeout) -> Result<Outcome> {
    if (ttl > 1) (void)ctx.Sleep(timeout);
    Outcome o;
    o.Timeout = true;
    return o;
  };
  Request r = req();
  // The budget is 300 ms, and 300 ms / 30 hops = 10 ms, raised to 500 ms, so each attempt's
  // timeout is whatever time is left. TTL 1's attempts return at once. TTL 2's first attempt
  // sleeps through the rest of the budget, and the next attempt finds no time left, so hop 2 is
  // dropped.
  r.TotalTimeoutMs = 300;
  auto got = e.Run(Context::Background(), r, base::time::Now());
  EXPECT_EQ(got.Status + "/" + got.Reason, "timed_out/deadline_exceeded");
  ASSERT_EQ(got.Hops.size(), 1u);
  EXPECT_EQ(got.Hops[0].TTL, 1);
}

TEST(Engine, FifthTraceWaitsForASlotAndTimesOut) {
  auto lim = NewLimiter(4);
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  Engine e = engine(kBoth, kBoth, lim);
  // The first four traces take every slot and block inside the probe until release is set.
  e.icmpProbe = [&](const Context&, const net::Addr& dst, int64_t, int, Duration) -> Result<Outcome> {
    ++inside;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Outcome{dst, true, false, 1};
  };
  std::vector<std::jthread> first;
  for (int i = 0; i < 4; ++i)
    first.emplace_back([&] { EXPECT_EQ(e.Run(Context::Background(), req(), base::time::Now()).Status, "succeeded"); });
  while (inside < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Request fifth = req();
  // A 200 ms budget runs out while the fifth trace waits in Acquire. Destination resolution and
  // StartedAt come before Acquire, so they are set even though it never probes.
  fifth.TotalTimeoutMs = 200;
  auto got = e.Run(Context::Background(), fifth, base::time::Now());
  const int probing = inside;  // read before the first four go on to their next hops
  release = true;
  EXPECT_EQ(got.Status + "/" + got.Reason, "timed_out/deadline_exceeded");
  EXPECT_FALSE(got.StartedAt.IsZero());
  EXPECT_EQ(got.DestinationIP, "192.0.2.9");
  EXPECT_TRUE(got.Hops.empty());
  EXPECT_EQ(probing, 4);  // the fifth never probed
}

TEST(Engine, CancelledCallerEndsTheWalk) {
  Engine e = engine();
  auto [ctx, cancel] = base::context::WithCancel(Context::Background());
  // TTL 2's first attempt cancels and still returns a reply. The second attempt then sees the
  // cancellation, so hop 2 is dropped and one hop remains.
  e.icmpProbe = [&, c = cancel](const Context&, const net::Addr&, int64_t, int ttl, Duration) -> Result<Outcome> {
    if (ttl == 2) c();
    return Outcome{A("10.0.0.1"), false, false, 1};
  };
  auto got = e.Run(ctx, req(), base::time::Now());
  EXPECT_EQ(got.Status + "/" + got.Reason, "canceled/canceled");
  EXPECT_EQ(got.Hops.size(), 1u);
}

TEST(Engine, HopNamesWhenAsked) {
  Engine e = engine();
  e.reverseLookup = [](const Context&, const net::Addr& a) -> Result<std::vector<std::string>> {
    if (a.String() == "10.0.0.2") return base::errors::New("no name");
    return std::vector<std::string>{"h-" + a.String() + "."};
  };
  Request r = req();
  r.ResolveHopHostnames = true;
  auto got = e.Run(Context::Background(), r, base::time::Now());
  ASSERT_EQ(got.Hops.size(), 3u);
  // Every attempt with the same responder gets the name, not only the first one.
  EXPECT_EQ(got.Hops[0].Attempts[1].Hostname, "h-10.0.0.1.");
  EXPECT_EQ(got.Hops[1].Attempts[0].Hostname, "");
  EXPECT_EQ(got.Hops[2].Attempts[0].Hostname, "h-192.0.2.9.");
}

}  // namespace
}  // namespace quorvin::agent::traceroute
