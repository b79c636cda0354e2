#include "agent/internal/admission/admission.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/log.h"
#include "protocol/config/timing.h"

namespace quorvin::agent::admission {
namespace {

using base::time::Second;
using config::ProbeTarget;
using config::ProxySpec;
using frame::MonitorStatusEntry;

permission::Set All() {
  permission::Set s;
  for (const auto& id : permission::All()) s.Add(id);
  return s;
}

// Names for CheckHost; the guard never resolves in these tests.
guard::Guard DefaultGuard(bool bypass = false) { return guard::Guard::New(probepolicy::Default(), bypass); }

ProxySet Proxies(std::vector<ProxySpec> specs) {
  return [specs] {
    std::map<std::string, ProxySpec> m;
    for (const auto& s : specs) m[s.ID] = s;
    return m;
  };
}

ProbeTarget M(std::string id, std::string kind, std::string target, std::string proxy = "") {
  return ProbeTarget{.MonitorID = std::move(id), .Kind = std::move(kind), .Target = std::move(target),
                     .ProxyID = std::move(proxy), .ConfigSerial = 3};
}

struct Tracked {
  std::unique_ptr<Tracker> t;
  Tracked(permission::Set eff, permission::Set granted, permission::Set supported, bool bypass = false,
          Duration minInterval = Duration())
      : t(std::make_unique<Tracker>(std::move(eff), std::move(granted), std::move(supported), DefaultGuard(bypass),
                                    Proxies({
                                        ProxySpec{.ID = "http", .Type = "http", .ConfigSerial = 1},
                                        ProxySpec{.ID = "socks", .Type = "socks5", .ConfigSerial = 1},
                                        ProxySpec{.ID = "socks-remote", .Type = "socks5", .ConfigSerial = 1,
                                                  .DNSMode = "remote"},
                                        ProxySpec{.ID = "wg", .Type = "wireguard", .ConfigSerial = 1},
                                    }),
                                    "hash-1", minInterval, Second * 30)) {}
  MonitorStatusEntry judge(const ProbeTarget& m) {
    auto [run, report] = t->ApplyDesired(1, {m});
    EXPECT_EQ(report.Statuses->size(), 1u);
    EXPECT_EQ(run.size(), report.Statuses->at(0).Status == kActive ? 1u : 0u);
    return report.Statuses->at(0);
  }
};

TEST(Evaluate, Table) {
  const permission::Set all = All();
  permission::Set noExtended = all;
  noExtended.Remove("probe.http.extended");
  permission::Set noICMP = all;
  noICMP.Remove("probe.icmp");
  permission::Set noTCP = all;
  noTCP.Remove("probe.tcp");

  ProbeTarget extendedHTTP = M("m", "http", "https://example.com/");
  extendedHTTP.Params.Method = "POST";
  ProbeTarget dnsVia = M("m", "dns", "example.com");
  dnsVia.Params.ResolverServer = "127.0.0.1:53";
  ProbeTarget dnsSystem = M("m", "dns", "localhost");

  struct Case {
    const char* name;
    permission::Set eff, granted, supported;
    ProbeTarget m;
    std::string status, reason, matched;
    std::vector<std::string> missing;
    bool bypass = false;
  };
  const std::vector<Case> cases = {
      {"public icmp literal", all, all, all, M("m", "icmp", "203.0.113.1"), kActive, "", ""},
      {"not granted is blocked", noICMP, noICMP, all, M("m", "icmp", "203.0.113.1"), kPermissionBlocked, "", "",
       {"probe.icmp"}},
      {"granted but unsupported", noICMP, all, noICMP, M("m", "icmp", "203.0.113.1"), kUnsupported, "", "",
       {"probe.icmp"}},
      {"granted, supported, not effective is blocked", noICMP, all, all, M("m", "icmp", "203.0.113.1"),
       kPermissionBlocked, "", "", {"probe.icmp"}},
      {"blocked wins over unsupported, only blocked listed", noExtended.Clone(), all, noExtended, extendedHTTP,
       kUnsupported, "", "", {"probe.http.extended"}},
      {"proxy missing", all, all, all, M("m", "tcp", "203.0.113.1:443", "nope"), kUnsupported, kProxyMissing, ""},
      {"icmp through http", all, all, all, M("m", "icmp", "203.0.113.1", "http"), kUnsupported, kProxyUnsupported,
       ""},
      {"icmp through socks5", all, all, all, M("m", "icmp", "203.0.113.1", "socks"), kUnsupported,
       kProxyUnsupported, ""},
      {"icmp through wireguard", all, all, all, M("m", "icmp", "203.0.113.1", "wg"), kActive, "", ""},
      {"remote DNS needs a name allowed by itself", all, all, all, M("m", "tcp", "example.com:443", "socks-remote"),
       kUnsupported, kProxyRemoteDNSDenied, ""},
      {"remote DNS on a bypassing guard", all, all, all, M("m", "tcp", "example.com:443", "socks-remote"), kActive,
       "", "", {}, true},
      {"remote DNS with a literal is vetted as a literal", all, all, all,
       M("m", "tcp", "127.0.0.1:443", "socks-remote"), kTargetBlocked, kLiteralDenied, "scope:loopback"},
      {"loopback literal", all, all, all, M("m", "icmp", "127.0.0.1"), kTargetBlocked, kLiteralDenied,
       "scope:loopback"},
      {"localhost by name", all, all, all, M("m", "icmp", "localhost"), kTargetBlocked, kLiteralDenied,
       "scope:loopback"},
      {"public name stays active", all, all, all, M("m", "icmp", "example.com"), kActive, "", ""},
      {"tcp host of host:port", all, all, all, M("m", "tcp", "[::1]:22"), kTargetBlocked, kLiteralDenied,
       "scope:loopback"},
      {"http URL host", all, all, all, M("m", "http", "http://127.0.0.1:8080/x"), kTargetBlocked, kLiteralDenied,
       "scope:loopback"},
      {"http without scheme has no static host", all, all, all, M("m", "http", "127.0.0.1/x"), kActive, "", ""},
      {"dns resolver server is the destination", all, all, all, dnsVia, kTargetBlocked, kLiteralDenied,
       "scope:loopback"},
      {"dns queried name is not a destination", all, all, all, dnsSystem, kActive, "", ""},
      {"gateway is vetted at run time", all, all, all, M("m", "gateway", "127.0.0.1"), kActive, "", ""},
      {"bypass admits loopback", all, all, all, M("m", "icmp", "127.0.0.1"), kActive, "", "", {}, true},
      {"no permission for tcp", noTCP, noTCP, all, M("m", "tcp", "127.0.0.1:1"), kPermissionBlocked, "", "",
       {"probe.tcp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracked tr(c.eff, c.granted, c.supported, c.bypass);
    const MonitorStatusEntry e = tr.judge(c.m);
    EXPECT_EQ(e.MonitorID, "m");
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Reason, c.reason);
    EXPECT_EQ(e.MatchedSelector, c.matched);
    EXPECT_EQ(e.MissingPermissions, c.missing);
    EXPECT_EQ(e.TargetConfigSerial, 3);  // every entry carries its schedule
    EXPECT_GT(e.EffectiveIntervalSeconds, 0);
  }
}

TEST(Evaluate, StaticHostAndHostOnly) {
  EXPECT_EQ(hostOnly("  https://Example.com:8443/x "), "Example.com");
  EXPECT_EQ(hostOnly("[2001:db8::1]:53"), "2001:db8::1");
  EXPECT_EQ(hostOnly("example.com"), "example.com");
  ProbeTarget dns = M("m", "dns", "example.com");
  EXPECT_EQ(staticHost(dns), "");
  dns.Params.ResolverServer = "tls://dns.example:853";
  EXPECT_EQ(staticHost(dns), "dns.example");
  EXPECT_EQ(staticHost(M("m", "nat", "stun.example:3478")), "stun.example");
  EXPECT_EQ(staticHost(M("m", "http", "https://[2001:db8::2]:8443/")), "2001:db8::2");
  EXPECT_EQ(staticHost(M("m", "gateway", "10.0.0.1")), "");
  EXPECT_EQ(redactedTarget("https://u:secret@example.com/p?q=a@b"), "https://u:xxxxx@example.com/p?q=a@b");
  EXPECT_EQ(redactedTarget("https://example.com/a@b"), "https://example.com/a@b");
  EXPECT_EQ(redactedTarget("203.0.113.1:443"), "203.0.113.1:443");
  EXPECT_EQ(ceilSeconds(Duration()), 0);
  EXPECT_EQ(ceilSeconds(-Second), 0);
  EXPECT_EQ(ceilSeconds(Second * 30), 30);
  EXPECT_EQ(ceilSeconds(Second * 30 + base::time::Millisecond), 31);
}

TEST(StampSchedule, IntervalsAndDeadlines) {
  struct Case {
    const char* kind;
    int64_t interval;
    Duration floor;
    int64_t want;
  };
  const Case cases[] = {
      {"nat", 0, Duration(), 1800}, {"dns", 0, Duration(), 30},    {"http", -1, Duration(), 30},
      {"icmp", 0, Duration(), 10},  {"gateway", 0, Duration(), 10}, {"icmp", 5, Second * 60, 60},
      {"tcp", 90, Second * 60, 90}, {"icmp", 5, Duration(), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.interval));
    Tracked tr(All(), All(), All(), true, c.floor);
    ProbeTarget m = M("m", c.kind, "203.0.113.1:1");
    m.Params.IntervalSeconds = c.interval;
    const MonitorStatusEntry e = tr.judge(m);
    EXPECT_EQ(e.EffectiveIntervalSeconds, c.want);
    EXPECT_EQ(e.CycleDeadlineMs, config::CycleDeadline(c.kind, m.Params).WholeMilliseconds());
    EXPECT_EQ(e.TargetConfigSerial, 3);
  }
}

TEST(Tracker, ReportCarriesTrackerFieldsAndOrder) {
  Tracked tr(All(), All(), All());
  auto [run, report] = tr.t->ApplyDesired(
      7, {M("b", "icmp", "203.0.113.1"), M("a", "icmp", "127.0.0.1"), M("c", "tcp", "203.0.113.1:80", "nope")});
  EXPECT_EQ(report.ConfigVersion, 7);
  EXPECT_EQ(report.PolicyHash, "hash-1");
  EXPECT_EQ(report.UploadIntervalSeconds, 30);
  ASSERT_EQ(report.Statuses->size(), 3u);
  EXPECT_EQ(report.Statuses->at(0).MonitorID, "b");
  EXPECT_EQ(report.Statuses->at(1).MonitorID, "a");
  EXPECT_EQ(report.Statuses->at(2).Status, kUnsupported);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].MonitorID, "b");
  EXPECT_FALSE(tr.t->Updates().TryReceive().has_value());  // the caller sends it itself

  auto [none, empty] = tr.t->ApplyDesired(8, {});
  ASSERT_TRUE(empty.Statuses.has_value());
  EXPECT_TRUE(empty.Statuses->empty());
}

TEST(Tracker, MonitorWithoutIdIsRefusedAndLoggedOncePerVersion) {
  char dir[] = "/tmp/admission-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/desktop.log";
  ASSERT_FALSE(base::log::Open(path));
  Tracked tr(All(), All(), All());
  const ProbeTarget anon = M("", "http", "https://u:secret@example.com/");
  for (int64_t version : {1, 1, 2}) {
    auto [run, report] = tr.t->ApplyDesired(version, {anon, M("a", "icmp", "203.0.113.1")});
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].MonitorID, "a");
    ASSERT_EQ(report.Statuses->size(), 1u);
  }
  base::log::Close();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("monitor without monitor_id refused", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find(R"((kind "http", target "https://u:xxxxx@example.com/", configuration 1))"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  std::remove(path.c_str());
  ::rmdir(dir);
}

TEST(Tracker, OverlaysFollowTheSerialAndTheNewestReportWins) {
  Tracked tr(All(), All(), All());
  auto& q = tr.t->Updates();
  (void)tr.t->ApplyDesired(1, {M("a", "tcp", "example.com:443"), M("b", "icmp", "127.0.0.1")});

  tr.t->RuntimeBlocked("a", 3, "scope:loopback", "resolved_denied");
  auto r1 = q.TryReceive();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Statuses->at(0),
            (MonitorStatusEntry{.MonitorID = "a", .Status = kTargetBlocked, .MatchedSelector = "scope:loopback",
                                .Reason = "resolved_denied", .EffectiveIntervalSeconds = 30,
                                .CycleDeadlineMs = r1->Statuses->at(0).CycleDeadlineMs, .TargetConfigSerial = 3}));
  tr.t->RuntimeBlocked("a", 3, "scope:loopback", "resolved_denied");  // unchanged: no report
  EXPECT_FALSE(q.TryReceive());
  tr.t->RuntimeBlocked("a", 2, "scope:lan", "resolved_denied");  // another serial: ignored
  tr.t->RuntimeBlocked("zz", 3, "scope:lan", "resolved_denied");  // unknown monitor: ignored
  tr.t->RuntimeOK("a", 2);
  EXPECT_FALSE(q.TryReceive());

  // A monitor already blocked by its base verdict keeps reporting that verdict.
  tr.t->RuntimeBlocked("b", 3, "scope:lan", "resolved_denied");
  auto rb = q.TryReceive();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->Statuses->at(1).Reason, kLiteralDenied);

  // Three changes while the reader is away leave one report, the last.
  tr.t->RuntimeBlocked("a", 3, "", "literal_denied");
  tr.t->RuntimeOK("a", 3);
  tr.t->RuntimeBlocked("a", 3, "scope:link-local", "resolved_denied");
  EXPECT_EQ(q.Size(), 1u);
  auto last = q.TryReceive();
  EXPECT_EQ(last->Statuses->at(0).MatchedSelector, "scope:link-local");

  tr.t->RuntimeOK("a", 3);
  auto back = q.TryReceive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Statuses->at(0).Status, kActive);

  // A new configuration drops every overlay, and a report of the old one still waiting.
  tr.t->RuntimeBlocked("a", 3, "scope:lan", "resolved_denied");
  auto [run, fresh] = tr.t->ApplyDesired(2, {M("a", "tcp", "example.com:443")});
  EXPECT_EQ(fresh.Statuses->at(0).Status, kActive);
  EXPECT_FALSE(q.TryReceive());
  tr.t->RuntimeOK("a", 3);
  EXPECT_FALSE(q.TryReceive());
}

// Reports are queued under the tracker's lock: whatever interleaving, the one waiting at the end
// describes the final state, and never a configuration older than the last applied one.
TEST(Tracker, QueuedReportIsAlwaysTheNewest) {
  Tracked tr(All(), All(), All());
  std::vector<ProbeTarget> monitors;
  for (int i = 0; i < 4; ++i) monitors.push_back(M("m" + std::to_string(i), "tcp", "example.com:443"));
  (void)tr.t->ApplyDesired(1, monitors);
  std::atomic<bool> stop{false}, readerGone{false};
  std::atomic<int64_t> lastVersion{1};
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2200; ++i) {
        // The last stretch runs after the reader left, so reports stay queued.
        if (i == 2000)
          while (!readerGone) std::this_thread::yield();
        const std::string id = fmt::format("m{}", (w + i) % 4);
        if (i % 3 == 0)
          tr.t->RuntimeOK(id, 3);
        else
          tr.t->RuntimeBlocked(id, 3, "sel-" + std::to_string(w) + "-" + std::to_string(i), "resolved_denied");
      }
    });
  }
  threads.emplace_back([&] {  // a reader that is sometimes there
    while (!stop) (void)tr.t->Updates().TryReceive();
    readerGone = true;
  });
  std::thread applier([&] {
    for (int64_t v = 2; v <= 40; ++v) {
      (void)tr.t->ApplyDesired(v, monitors);
      lastVersion = v;
      std::this_thread::yield();
    }
  });
  applier.join();
  stop = true;
  threads.back().join();
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();

  auto& q = tr.t->Updates();
  ASSERT_LE(q.Size(), 1u);
  auto r = q.TryReceive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ConfigVersion, lastVersion.load());
  // Re-reporting what the waiting report shows must change nothing: it was the final state.
  for (const MonitorStatusEntry& e : *r->Statuses) {
    if (e.Status == kTargetBlocked)
      tr.t->RuntimeBlocked(e.MonitorID, 3, e.MatchedSelector, e.Reason);
    else
      tr.t->RuntimeOK(e.MonitorID, 3);
  }
  EXPECT_FALSE(q.TryReceive().has_value());
}

}  // namespace
}  // namespace quorvin::agent::admission
