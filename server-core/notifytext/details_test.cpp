/*
 * Checks the detail sentences and the pieces they are built from against literal expected texts:
 * the number format, whole sentences in both languages for each metric family, the agent clause,
 * probe reason texts, the notice order of sortedDetails and the five-line cap of RenderDetails.
 * Detail builds a FaultDetail from a probe kind, metric kind and value. Each With* helper takes a
 * copy, sets one group of fields and returns it, so they nest to build a case in one expression.
 */
#include "server-core/notifytext/details_internal.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvin::servercore::notifytext {
namespace {

// Every other field keeps its default (no comparator, empty name and target, reason code 0), so a
// case shows only what it sets.
FaultDetail Detail(std::string probe, std::string metric, double value) {
  FaultDetail d;
  d.ProbeKind = std::move(probe);
  d.MetricKind = std::move(metric);
  d.Value = value;
  return d;
}

FaultDetail WithTarget(FaultDetail d, std::string name, std::string target) {
  d.TargetName = std::move(name);
  d.Target = std::move(target);
  return d;
}

FaultDetail WithThreshold(FaultDetail d, std::string cmp, double thr) {
  d.Comparator = std::move(cmp);
  d.Threshold = thr;
  return d;
}

// The detail defaults to empty, which gives a case with a reason code and no added text.
FaultDetail WithReason(FaultDetail d, int64_t code, std::string detail = "") {
  d.ReasonCode = code;
  d.ReasonDetail = std::move(detail);
  return d;
}

// The cases pin rounding to the stored binary value. 12.25 is exactly representable, so it is a
// true tie and goes to the even digit, 12.2. 0.35 is stored slightly below the tie and falls to
// 0.3. 99.96 rounds up to 100.0 and keeps its decimal because the input is not integral. 1e21 is
// integral and is printed in full without an exponent.
TEST(Num, OneDecimalRoundedFromTheExactBinaryValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {12.25, "12.2"},  // exact tie: to even
      {0.35, "0.3"},    // just below the tie in binary
      {12.34, "12.3"},
      {99.96, "100.0"},
      {180, "180"},
      {-70, "-70"},
      {0, "0"},
      {1e21, "1000000000000000000000"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The table has no labels, so the input value is streamed to show which case failed.
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.want) << c.in;
}

TEST(DescribeDetail, Sentences) {
  // gw and shop are shared bases. The lambdas copy gw and change only the loss value, so the cases
  // around the 99.5% boundary differ in nothing else.
  const FaultDetail gw = WithTarget(Detail("icmp", "probe.icmp.loss_pct", 0), "gateway", "192.168.1.1");
  const FaultDetail shop =
      WithThreshold(WithTarget(Detail("http", "probe.http.status", 503), "shop", "https://shop.example"),
                    "eq", 200);
  // Each case names its language, so one table covers both renderers. The last two cases show that
  // anything other than exactly en takes the Chinese path.
  const struct {
    const char* lang;
    FaultDetail d;
    const char* want;
  } cases[] = {
      // Loss of at least 99.5% reads as unreachable and drops the threshold.
      {"en", WithThreshold([&] { auto d = gw; d.Value = 100; return d; }(), "gt", 5),
       "target gateway (192.168.1.1) is completely unreachable (100% packet loss)"},
      {"en", WithThreshold([&] { auto d = gw; d.Value = 99.5; return d; }(), "gt", 5),
       "target gateway (192.168.1.1) is completely unreachable (100% packet loss)"},
      {"en", WithThreshold([&] { auto d = gw; d.Value = 99.4; return d; }(), "gt", 5),
       "target gateway (192.168.1.1) has 99.4% packet loss (threshold > 5%)"},
      {"zh", WithThreshold([&] { auto d = gw; d.Value = 100; return d; }(), "gt", 5),
       "目标 gateway（192.168.1.1） 完全不可达（丢包 100%）"},
      {"zh", WithThreshold([&] { auto d = gw; d.Value = 12.25; return d; }(), "gt", 5),
       "目标 gateway（192.168.1.1） 丢包率 12.2%（阈值 > 5%）"},
      // The status sentence already says the status was unexpected; other reasons are added.
      {"en", WithReason(shop, 71), "site shop (https://shop.example) returned HTTP 503"},
      {"en", WithReason(shop, 5, "x509 expired"),
       "site shop (https://shop.example) returned HTTP 503 (reason: TLS handshake failed · x509 expired)"},
      {"zh", WithReason(shop, 5, "x509 expired"),
       "网站 shop（https://shop.example） 返回状态码 503（原因：TLS 握手失败 · x509 expired）"},
      // Error-class metrics carry the reason code as their value, fraction dropped.
      {"en", WithTarget(Detail("tcp", "probe.tcp.error_class", 1.9), "db", "10.0.0.5:5432"),
       "service db (10.0.0.5:5432) connection error: timed out (no response)"},
      {"zh", WithReason(WithTarget(Detail("dns", "probe.dns.error_class", 41), "", "nope.example"), 41),
       "域名 nope.example 探测错误：域名不存在"},
      {"en", WithReason(Detail("http", "probe.http.error_class", 99), 0, "boom"),
       "site probe error: unknown error (99) · boom"},
      // A reason detail that only repeats the reason text is not shown twice.
      {"en", WithReason(Detail("tcp", "probe.tcp.ok", 0), 2, "refused by peer"),
       "service port connection failed (reason: refused by peer)"},
      // Comparators without a symbol drop the clause entirely.
      {"en", WithThreshold(Detail("icmp", "probe.icmp.rtt_ms", 180), "ne", 100), "target latency is 180ms"},
      {"en", WithThreshold(Detail("icmp", "probe.icmp.rtt_ms", 180), "", 100), "target latency is 180ms"},
      {"en", WithThreshold(Detail("icmp", "probe.icmp.rtt_ms", 180), "gt", 100),
       "target latency is 180ms (threshold > 100ms)"},
      // Subjects: the name once when it equals the address, the name alone without an address.
      {"en", WithTarget(Detail("dns", "probe.dns.ok", 0), "a.example", "a.example"),
       "domain a.example failed to resolve"},
      {"en", WithTarget(Detail("http", "probe.http.ok", 0), "shop", ""), "site shop is unavailable"},
      {"zh", Detail("icmp", "probe.icmp.jitter_ms", 31.5), "目标 抖动 31.5ms"},
      // Units of the other rows.
      {"en", WithThreshold(WithTarget(Detail("", "wifi.signal_dbm", -78), "x", "wlan0"), "lt", -70),
       "Wi-Fi adapter wlan0 signal strength is -78 dBm (threshold < -70 dBm)"},
      {"zh", WithThreshold(WithTarget(Detail("host", "host.cpu.pct", 97.5), "pc", ""), "gte", 90),
       "主机 pc CPU 使用率 97.5%（阈值 ≥ 90%）"},
      {"en", WithThreshold(Detail("host", "host.net.rx_mbps", 0.5), "lte", 1),
       "host download rate is 0.5 Mbps (threshold ≤ 1 Mbps)"},
      {"en", WithTarget(Detail("", "iface.up", 0), "", "eth0"), "interface eth0 is down"},
      // Metrics without a sentence of their own.
      {"en", WithThreshold(Detail("nat", "probe.nat.type", 3), "eq", 1), "target: probe.nat.type = 3 (threshold = 1)"},
      {"zh", Detail("nat", "PROBE.ICMP.RTT_MS", 3), "目标：PROBE.ICMP.RTT_MS = 3"},
      // Only exactly "en" is English.
      {"EN", Detail("dns", "probe.dns.ok", 0), "域名 解析失败"},
      {"zh-CN", Detail("dns", "probe.dns.ok", 0), "域名 解析失败"},
  };
  // Failures are labelled only by metric kind. Cases that share one, such as the loss cases, are
  // told apart by the expected text in the failure message.
  for (const auto& c : cases) EXPECT_EQ(DescribeDetail(c.lang, c.d), c.want) << c.d.MetricKind;
}

// AgentHost is set after the builders. In both languages its clause ends the sentence, after the
// reason clause for code 6.
TEST(DescribeDetail, AgentClauseComesLast) {
  FaultDetail d = WithReason(WithTarget(Detail("tcp", "probe.tcp.ok", 0), "db", "10.0.0.5:5432"), 6);
  d.AgentHost = "office-pc";
  EXPECT_EQ(DescribeDetail("en", d),
            "service db (10.0.0.5:5432) port connection failed (reason: connection reset) (on office-pc)");
  EXPECT_EQ(DescribeDetail("zh", d),
            "服务 db（10.0.0.5:5432） 端口连接失败（原因：连接被重置）（来自 office-pc）");
}

// Code 85 has a text in each language. Codes without one, 7 and -1 here, fall back to a generic
// text that shows the number as given, sign included.
TEST(ProbeReason, KnownAndUnknownCodes) {
  EXPECT_EQ(probeReasonEn(85), "proxy config unusable (no direct fallback)");
  EXPECT_EQ(probeReasonZh(85), "代理配置不可用（未回退直连）");
  EXPECT_EQ(probeReasonEn(7), "unknown error (7)");
  EXPECT_EQ(probeReasonZh(-1), "未知错误（-1）");
}

// Every Ranked detail renders as the same unavailable-site sentence, so only its target tells the
// output order apart.
FaultDetail Ranked(std::string severity, std::string layer, std::string target) {
  FaultDetail d = WithTarget(Detail("http", "probe.http.ok", 0), "", std::move(target));
  d.Severity = std::move(severity);
  d.Layer = std::move(layer);
  return d;
}

// Traced: c, b and f are critical, and local ranks below service, so c comes first and b comes
// before f by input order. a is warn. d's unknown severity ties e's info on the same layer, so
// input order puts d before e.
TEST(SortedDetails, SeverityThenLayerThenInputOrder) {
  const std::vector<FaultDetail> in = {
      Ranked("warn", "lan", "a"),      Ranked("critical", "service", "b"),
      Ranked("critical", "local", "c"), Ranked("fatal", "wan", "d"),  // unknown severity ranks as info
      Ranked("info", "wan", "e"),      Ranked("critical", "service", "f"),
  };
  std::vector<std::string> order;
  for (const auto& d : sortedDetails(in)) order.push_back(d.Target);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "f", "a", "d", "e"}));
  EXPECT_EQ(in[0].Target, "a");  // the argument is left as it was
}

// Seven details: six warn ones, t0 to t5, then one critical added last. The critical one moves to
// the front and four warn sentences follow. The two left over (t4 and t5) become the count line,
// which makes six lines.
TEST(RenderDetails, AtMostFiveLinesThenTheRest) {
  std::vector<FaultDetail> six;
  for (int i = 0; i < 6; ++i) six.push_back(Ranked("warn", "wan", fmt::format("t{}", i)));
  six.push_back(Ranked("critical", "wan", "worst"));

  auto en = RenderDetails(six, "en");
  ASSERT_EQ(en.size(), 6u);
  EXPECT_EQ(en.front(), "site worst is unavailable");
  EXPECT_EQ(en.back(), "+2 more");
  EXPECT_EQ(RenderDetails(six, "zh").back(), "另有 2 项");

  // resize keeps t0 to t4 and drops worst and t5, leaving exactly five. No count line is added,
  // and equal ranks keep input order, so t4 is last.
  six.resize(5);
  auto five = RenderDetails(six, "en");
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five.back(), "site t4 is unavailable");
  // An empty input yields no lines at all, not a zero count line.
  EXPECT_TRUE(RenderDetails({}, "en").empty());
}

}  // namespace
}  // namespace quorvin::servercore::notifytext
