/*
 * Exercises the proxy Manager through counting fake constructors and a resolver that knows one
 * name. Apply installs specs, Dialer and DialerForGeneration build entries lazily, and Close tears
 * everything down. The tests observe each step through the build and close counters, through the
 * dialed record, and through the close hook. Further tests cover how ProxyReason sorts errors, how
 * a Dialer vets every destination with the guard before the type's dial sees it, and how
 * guardDialer types its failures.
 */
#include <atomic>
#include <condition_variable>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/netio/testing.h"
#include "agent/internal/proxy/proxy_internal.h"
#include "agent/internal/reason/reason.h"

namespace quorvin::agent::proxy {
namespace {

using config::ProxySpec;

class FakeResolver : public guard::Resolver {
 public:
  base::Result<std::vector<net::Addr>> LookupIPAddr(const Context&, std::string_view host) const override {
    if (host != "svc.test") return base::errors::New("lookup " + std::string(host) + ": no such host");
    return std::vector<net::Addr>{net::ParseAddr("127.0.0.1").value(), net::ParseAddr("203.0.113.5").value()};
  }
};

// Tests pass bypass = true where they expect loopback targets or remote names to get through, as
// with the "open" manager and the "open" guardDialer.
guard::Guard DefaultGuard(bool bypass = false) {
  return guard::Guard::New(probepolicy::Default(), bypass, std::make_shared<FakeResolver>());
}

// Constructors that count builds and closes and record what reaches the type's dial.
struct Types {
  // These counters are atomic because ConcurrentFirstBuildsGiveOneDialer increments builds from
  // two threads at once.
  std::atomic<int> builds{0}, closes{0};
  // Guards dialed, which the fake dial and ping closures append to while test code reads it
  // through takeDialed.
  std::mutex mu;
  std::vector<std::string> dialed;
  std::function<void()> onClose;   // runs inside closeFn
  std::function<Error()> failWith;  // a build failure to return, when set

  // The same fake constructor is registered under all three type names. Every dial and ping
  // records its arguments and then fails, so a test can see what reached the type without any
  // network.
  Registry registry() {
    Registry r;
    for (const char* type : {"http", "socks5", "wireguard"}) {
      r.Register(type, [this](const Context&, const ProxySpec& spec, const guard::Guard&) -> base::Result<Funcs> {
        ++builds;
        // failWith runs on every build after builds has been counted, so a failed build still
        // counts. A null Error from it lets the build go ahead, which the transient case at the
        // end of BuildErrorsCachedOnlyWhenDeterministic relies on.
        if (failWith)
          if (Error e = failWith()) return e;
        Funcs f;
        f.dial = [this](const Context&, std::string_view network, std::string_view address)
            -> base::Result<std::unique_ptr<netio::Stream>> {
          std::lock_guard l(mu);
          dialed.push_back(std::string(network) + " " + std::string(address));
          return base::errors::New("fake dial");
        };
        // Only wireguard entries get a pinger. The http entry in ProxyReason.Table is the one
        // whose DialPing fails with "cannot carry ICMP".
        if (spec.Type == "wireguard")
          f.pinger = [this](const Context&, std::string_view, std::string_view address)
              -> base::Result<std::unique_ptr<netio::Datagram>> {
            std::lock_guard l(mu);
            dialed.push_back("ping " + std::string(address));
            return base::errors::New("fake ping");
          };
        // Counts the close, then runs the test's hook, if one is set, at the moment the manager
        // closes the entry.
        f.closeFn = [this] {
          ++closes;
          if (onClose) onClose();
        };
        return f;
      });
    }
    return r;
  }
  // Swaps in an empty vector so that each case checks only the dials it caused itself.
  std::vector<std::string> takeDialed() {
    std::lock_guard l(mu);
    return std::exchange(dialed, {});
  }
};

// Every spec gets the same public host and port. ConfigSerial is the value these tests change to
// force a rebuild; a change of Name alone does not force one.
ProxySpec P(std::string id, int64_t serial, std::string type = "http", std::string name = "proxy") {
  return ProxySpec{.ID = std::move(id), .Name = std::move(name), .Type = std::move(type), .ConfigSerial = serial,
                   .Host = "203.0.113.1", .Port = 3128};
}

// An empty id succeeds with a null dialer. An id that is not in the config fails with
// ErrNotInConfig.
TEST(Manager, LookupsOfEmptyAndUnknownIds) {
  Types t;
  Manager m(DefaultGuard(), t.registry());
  auto none = m.Dialer(Context(), "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  auto missing = m.Dialer(Context(), "p9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "pinned proxy is not in the pushed config: p9");
  EXPECT_TRUE(base::errors::Is(missing.error(), ErrNotInConfig()));
}

TEST(Manager, KeepRenameRebuildAndCloseAfterUnlock) {
  Types t;
  Manager m(DefaultGuard(), t.registry());
  // A close hook that reads the manager: it must run after the lock is released.
  std::vector<size_t> seenAtClose;
  // The recorded sizes {2, 0} show that the first close already saw the new config (p1 and p2),
  // and the second saw it empty.
  t.onClose = [&] { seenAtClose.push_back(m.Specs().size()); };

  m.Apply({P("p1", 1)});
  auto d1 = m.Dialer(Context(), "p1");
  ASSERT_TRUE(d1);
  ASSERT_TRUE((*d1)->built());

  // Reapplying the identical spec, and then one renamed at the same serial, keeps the built
  // dialer. builds stays at 1 and Dialer returns the same pointer.
  m.Apply({P("p1", 1)});
  m.Apply({P("p1", 1, "http", "renamed")});
  EXPECT_EQ(m.Specs().at("p1").Name, "renamed");
  EXPECT_EQ(m.Dialer(Context(), "p1").value(), *d1);
  EXPECT_EQ(t.closes, 0);
  EXPECT_EQ(t.builds, 1);

  // Raising p1's serial to 2 closes the old dialer during Apply. The new one is built only on the
  // next Dialer call, and p2 is added without being built.
  m.Apply({P("p1", 2), P("p2", 1)});
  EXPECT_EQ(t.closes, 1);
  auto d2 = m.Dialer(Context(), "p1");
  ASSERT_TRUE(d2);
  EXPECT_NE(*d2, *d1);
  EXPECT_EQ((*d2)->Spec.ConfigSerial, 2);
  EXPECT_EQ(t.builds, 2);

  m.Apply({});
  EXPECT_EQ(t.closes, 2);  // p2 was never built: nothing to close
  EXPECT_EQ(seenAtClose, (std::vector<size_t>{2, 0}));
  EXPECT_TRUE(m.Specs().empty());
}

TEST(Manager, EmptyIdsSkippedLaterDuplicateWinsCloseEmpties) {
  Types t;
  Manager m(DefaultGuard(), t.registry());
  // The spec with an empty id is dropped. The two p1 specs collapse into the later one, the socks5
  // "second".
  m.Apply({P("", 1), P("p1", 1, "http", "first"), P("p1", 2, "socks5", "second")});
  auto specs = m.Specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs.at("p1").Name, "second");
  EXPECT_EQ(specs.at("p1").Type, "socks5");

  ASSERT_TRUE(m.Dialer(Context(), "p1"));
  // Kept by the first spec and replaced by a later one of the same id: closed exactly once.
  m.Apply({P("p1", 2, "socks5"), P("p1", 3, "socks5")});
  EXPECT_EQ(t.closes, 1);
  ASSERT_TRUE(m.Dialer(Context(), "p1"));
  // Close closes the built dialer and also empties the config, so p1 is afterwards not in the
  // config. A later Apply brings it back.
  m.Close();
  EXPECT_EQ(t.closes, 2);
  auto gone = m.Dialer(Context(), "p1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::errors::Is(gone.error(), ErrNotInConfig()));
  m.Apply({P("p1", 3)});  // usable again
  EXPECT_TRUE(m.Dialer(Context(), "p1"));
}

// Unknown types fail before any constructor runs, so builds stays 0. Configuration errors and
// policy refusals are built once and then cached. A transient failure is rebuilt on each of the
// three calls, giving 3. Every one of these is an ErrNotInitialized with reason kProxyConfig.
TEST(Manager, BuildErrorsCachedOnlyWhenDeterministic) {
  struct Case {
    const char* name;
    std::string type;
    std::function<Error()> fail;
    std::string text;
    int buildsAfterThreeCalls;
  };
  const Case cases[] = {
      {"unknown type", "ftp", nullptr, R"(pinned proxy could not be initialized: unknown proxy type "ftp")", 0},
      {"configuration error", "http",
       [] { return invalidConfigError(base::errors::New("http proxy: port out of range")); },
       "pinned proxy could not be initialized: http proxy: port out of range", 1},
      {"policy refusal", "wireguard",
       [] { return guard::Blocked({.Target = "127.0.0.1", .Matched = "scope:loopback"}); },
       R"(pinned proxy could not be initialized: probe target "127.0.0.1" blocked by policy selector scope:loopback)",
       1},
      {"transient", "wireguard", [] { return base::errors::New("tunnel start: timed out"); },
       "pinned proxy could not be initialized: tunnel start: timed out", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Types t;
    t.failWith = c.fail;
    Manager m(DefaultGuard(), t.registry());
    m.Apply({P("p1", 1, c.type)});
    for (int i = 0; i < 3; ++i) {
      auto d = m.Dialer(Context(), "p1");
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), c.text);
      EXPECT_TRUE(base::errors::Is(d.error(), ErrNotInitialized()));
      EXPECT_EQ(ProxyReason(d.error()).code, reason::kProxyConfig);
    }
    EXPECT_EQ(t.builds, c.buildsAfterThreeCalls);
  }
  // A transient failure leaves the entry unbuilt: the next call builds it.
  Types t;
  int calls = 0;
  // Only the first call fails. Later calls return an empty Error, so the second Dialer call builds
  // successfully.
  t.failWith = [&] { return ++calls == 1 ? base::errors::New("resolve proxy: timed out") : Error(); };
  Manager m(DefaultGuard(), t.registry());
  m.Apply({P("p1", 1)});
  EXPECT_FALSE(m.Dialer(Context(), "p1"));
  EXPECT_TRUE(m.Dialer(Context(), "p1"));
}

TEST(Manager, UnregisteredTypeFailsAsUnknown) {
  // A type that is missing from the registry fails with the same text as an unknown type.
  Manager m(DefaultGuard(), Registry());
  m.Apply({P("p1", 1, "socks5")});
  auto d = m.Dialer(Context(), "p1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), R"(pinned proxy could not be initialized: unknown proxy type "socks5")");
}

// The latch holds both threads inside the constructor together, so both builds run (builds == 2).
// Both callers still get the same dialer, and the losing build is closed.
TEST(Manager, ConcurrentFirstBuildsGiveOneDialer) {
  Types t;
  std::latch bothBuilding(2);
  Registry r;
  r.Register("http", [&](const Context&, const ProxySpec&, const guard::Guard&) -> base::Result<Funcs> {
    ++t.builds;
    // The latch needs two arrivals, so the test can only finish when the two builds are in flight
    // at the same time.
    bothBuilding.arrive_and_wait();
    Funcs f;
    f.dial = [](const Context&, std::string_view, std::string_view) -> base::Result<std::unique_ptr<netio::Stream>> {
      return base::errors::New("unused");
    };
    f.closeFn = [&] { ++t.closes; };
    return f;
  });
  Manager m(DefaultGuard(), r);
  m.Apply({P("p1", 1)});
  std::shared_ptr<Dialer> a, b;
  std::thread ta([&] { a = m.Dialer(Context(), "p1").value(); });
  std::thread tb([&] { b = m.Dialer(Context(), "p1").value(); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(t.builds, 2);
  EXPECT_EQ(t.closes, 1);  // the losing build's dialer
}

TEST(Manager, SupersededDuringBuild) {
  Types t;
  Manager* mp = nullptr;
  Registry r = t.registry();
  // inner keeps the counting constructor from Types, so the wrapped builds still count closes.
  const Constructor inner = *r.Find("http");
  r.Register("http", [&](const Context& ctx, const ProxySpec& spec, const guard::Guard& g) {
    // While serial 1 is still building, p1 is replaced by serial 2. The finished build then
    // belongs to a superseded spec.
    if (spec.ConfigSerial == 1) mp->Apply({P("p1", 2)});
    return inner(ctx, spec, g);
  });
  Manager m(DefaultGuard(), r);
  // Set before any build, because the wrapper dereferences mp during Dialer.
  mp = &m;
  m.Apply({P("p1", 1)});
  auto d = m.Dialer(Context(), "p1");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "pinned proxy could not be initialized: p1 superseded during initialization");
  EXPECT_EQ(t.closes, 1);  // the superseded build was closed
  ASSERT_TRUE(m.Dialer(Context(), "p1"));
}

TEST(Manager, DialerForGeneration) {
  Types t;
  Manager m(DefaultGuard(), t.registry());
  m.Apply({P("p1", 4)});
  // The requested generation is compared with the entry's ConfigSerial (4 here). A mismatch is an
  // ErrGenerationMismatch and not a proxy reason.
  auto wrong = m.DialerForGeneration(Context(), "p1", 3);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "pinned proxy generation does not match: p1 is at generation 4, not 3");
  EXPECT_TRUE(base::errors::Is(wrong.error(), ErrGenerationMismatch()));
  EXPECT_FALSE(ProxyReason(wrong.error()).ok);

  // An empty id here is an error, "empty id", unlike Dialer, which returns a null dialer for it.
  auto empty = m.DialerForGeneration(Context(), "", 4);
  EXPECT_EQ(empty.error().text(), "pinned proxy is not in the pushed config: empty id");
  EXPECT_EQ(m.DialerForGeneration(Context(), "p2", 4).error().text(), "pinned proxy is not in the pushed config: p2");

  auto right = m.DialerForGeneration(Context(), "p1", 4);
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, m.Dialer(Context(), "p1").value());
}

// ProxyErrors keep their code and at_target even when wrapped. Cannot-carry, not-in-config and
// not-initialized errors map to 85. Generation mismatches, policy refusals, plain failures and a
// null Error give ok == false with code 0.
TEST(ProxyReason, Table) {
  Types t;
  Manager m(DefaultGuard(), t.registry());
  m.Apply({P("h", 1, "http")});
  auto h = m.Dialer(Context(), "h").value();
  // The http entry has no pinger, so ping, UDP and in-tunnel probes all fail as "cannot carry"
  // errors that name the type.
  const Error ping = h->DialPing(Context(), "ping4", "203.0.113.9").error();
  EXPECT_EQ(ping.text(), "pinned proxy cannot carry this probe kind: http cannot carry ICMP");
  EXPECT_EQ(h->ListenPacket().error().text(), "pinned proxy cannot carry this probe kind: http cannot carry UDP");
  EXPECT_EQ(h->TraceProbe(Context(), net::ParseAddr("203.0.113.9").value(), 1, base::time::Second).error().text(),
            "pinned proxy cannot carry this probe kind: http cannot carry in-tunnel probes");

  const Error cause = base::errors::New("read: connection reset by peer");
  struct Case {
    const char* name;
    Error err;
    ProxyReasonResult want;
  };
  const Case cases[] = {
      {"proxy error", base::errors::Wrap(MakeProxyError(82, false, cause), "http probe"), {82, false, true}},
      {"refused at target", MakeProxyError(2, true, cause), {2, true, true}},
      {"cannot carry", ping, {85, false, true}},
      {"not in config", m.Dialer(Context(), "x").error(), {85, false, true}},
      {"not initialised", base::errors::Make("pinned proxy could not be initialized: x", {ErrNotInitialized()}),
       {85, false, true}},
      {"generation mismatch", m.DialerForGeneration(Context(), "h", 9).error(), {0, false, false}},
      {"policy refusal", guard::Blocked({.Target = "10.0.0.1"}), {0, false, false}},
      {"direct failure", cause, {0, false, false}},
      {"none", Error(), {0, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyReasonResult got = ProxyReason(c.err);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.at_target, c.want.at_target);
    EXPECT_EQ(got.ok, c.want.ok);
  }
  // With no cause the text is "proxy error". With a cause, the text is the cause's text and Is
  // still finds the cause.
  EXPECT_EQ(MakeProxyError(81, false, Error()).text(), "proxy error");
  EXPECT_EQ(MakeProxyError(81, false, cause).text(), cause.text());
  EXPECT_TRUE(base::errors::Is(MakeProxyError(81, false, cause), cause));
}

// Every destination is vetted before the type's dial sees it.
TEST(Dialer, VetsDestinationsBeforeTheTypesDial) {
  Types t;
  Manager m(DefaultGuard(), t.registry());
  ProxySpec remote = P("remote", 1, "socks5");
  // Remote DNS mode makes the socks5 dialer report ResolvesRemotely. The wireguard spec below
  // ignores the same setting.
  remote.DNSMode = "remote";
  ProxySpec wgRemote = P("wg", 1, "wireguard");
  wgRemote.DNSMode = "remote";  // a tunnel always resolves on the agent's side
  m.Apply({P("http", 1, "http"), remote, wgRemote});
  auto http = m.Dialer(Context(), "http").value();
  auto socks = m.Dialer(Context(), "remote").value();
  auto wg = m.Dialer(Context(), "wg").value();
  EXPECT_FALSE(http->ResolvesRemotely());
  EXPECT_TRUE(socks->ResolvesRemotely());
  EXPECT_FALSE(wg->ResolvesRemotely());

  struct Case {
    const char* name;
    std::shared_ptr<Dialer> d;
    std::string network, address;
    std::string blockedMatched;  // "-" when it must reach the type's dial
    std::string reached;
  };
  const Case cases[] = {
      {"loopback literal over tcp", http, "tcp", "127.0.0.1:80", "scope:loopback", ""},
      {"loopback literal over udp", socks, "udp", "127.0.0.1:53", "scope:loopback", ""},
      {"mapped loopback", http, "tcp", "[::ffff:127.0.0.1]:80", "scope:loopback", ""},
      {"link-local into a tunnel", wg, "udp", "169.254.169.254:80", "scope:link-local", ""},
      {"denied name", http, "tcp", "localhost:80", "scope:loopback", ""},
      {"public literal", http, "tcp", "203.0.113.7:443", "-", "tcp 203.0.113.7:443"},
      {"local name gets the first vetted address", http, "tcp", "svc.test:443", "-", "tcp 203.0.113.5:443"},
      {"remote DNS needs a name allowed by itself", socks, "tcp", "svc.test:443", "", ""},
      {"a tunnel gets the name", wg, "tcp", "svc.test:443", "-", "tcp svc.test:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.d->DialContext(Context(), c.network, c.address);
    ASSERT_FALSE(s);
    // A guard refusal is told apart from the fake dial's own "fake dial" error by its BlockedError
    // type.
    const auto* b = base::errors::As<guard::BlockedError>(s.error());
    if (c.blockedMatched == "-") {
      EXPECT_EQ(b, nullptr) << s.error().text();
      EXPECT_EQ(t.takeDialed(), std::vector<std::string>{c.reached});
    } else {
      ASSERT_NE(b, nullptr) << s.error().text();
      EXPECT_EQ(b->Matched, c.blockedMatched);
      EXPECT_FALSE(ProxyReason(s.error()).ok);
      EXPECT_TRUE(t.takeDialed().empty());
    }
  }
  // DialPing is vetted as well: the loopback ping never reaches the pinger, while the public one
  // does.
  EXPECT_TRUE(base::errors::As<guard::BlockedError>(wg->DialPing(Context(), "ping4", "127.0.0.1").error()));
  EXPECT_TRUE(t.takeDialed().empty());
  EXPECT_EQ(wg->DialPing(Context(), "ping4", "203.0.113.9").error().text(), "fake ping");
  EXPECT_EQ(t.takeDialed(), std::vector<std::string>{"ping 203.0.113.9"});

  // A bypassing guard lets the remote proxy have the name.
  Manager open(DefaultGuard(true), t.registry());
  // With a bypassing guard, the remote socks5 dialer passes svc.test through unresolved.
  open.Apply({remote});
  EXPECT_EQ(open.Dialer(Context(), "remote").value()->DialContext(Context(), "tcp", "svc.test:443").error().text(),
            "fake dial");
  EXPECT_EQ(t.takeDialed(), std::vector<std::string>{"tcp svc.test:443"});
}

// With the bypass guard, a closed loopback port gives a proxy-reach error that keeps ECONNREFUSED.
// The default guard refuses the same address before dialing; that refusal is not a proxy-reach
// error but is a deterministic init error.
TEST(GuardDialer, ReachFailuresAndRefusals) {
  const guardDialer open(std::make_shared<guard::Guard>(DefaultGuard(true)), base::time::Second);
  // No listener is bound to this port, so the bypassing dial is refused by the kernel.
  const std::string closed = netio::testing::Loopback(netio::testing::UnusedPort()).String();
  auto refused = open.Dial("tcp", closed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isProxyReach(refused.error()));
  EXPECT_EQ(netio::ErrnoOf(refused.error()), ECONNREFUSED);

  const guardDialer vetted(std::make_shared<guard::Guard>(DefaultGuard()), base::time::Second);
  auto blocked = vetted.Dial("tcp", closed);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(isProxyReach(blocked.error()));
  EXPECT_TRUE(base::errors::As<guard::BlockedError>(blocked.error()));
  EXPECT_TRUE(isDeterministicInitError(blocked.error()));

  netio::testing::Listener l;
  auto ok = open.DialContext(Context(), "tcp", l.addr().String());
  EXPECT_TRUE(ok) << ok.error().text();
}

}  // namespace
}  // namespace quorvin::agent::proxy
