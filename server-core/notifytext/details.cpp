/*
 * Turns fault details into one-line sentences in English or Chinese. RenderDetails stable-sorts
 * the details by severity and layer through noticeBefore, describes at most five, and appends a
 * "+N more" line. describe builds a body chosen by metric kind, then appends a reason clause and
 * the agent host. The body draws on constexpr tables for value metrics, fixed-suffix metrics and
 * reason codes, with num formatting every value.
 */
#include "server-core/notifytext/details_internal.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/notifytext/bilingual.h"

namespace quorvin::servercore::notifytext {

namespace {

// For example, eight details give five sentences plus "+3 more".
constexpr size_t kMaxLines = 5;

// Metrics whose sentence is "<first> <value> <threshold>": the first argument is the subject or,
// for Wi-Fi adapter metrics, the adapter's name as it stands.
struct ValueRow {
  std::string_view kind;
  bool adapter;
  std::string_view en;
  std::string_view zh;
  std::string_view unit;
};

// Every en and zh text has exactly three placeholders: the subject or adapter, the value, and the
// threshold clause from thr.
constexpr std::array<ValueRow, 20> kValueRows{{
    {"host.cpu.pct", false, "{} CPU usage is {}%{}", "{} CPU 使用率 {}%{}", "%"},
    {"host.mem.pct", false, "{} memory usage is {}%{}", "{} 内存使用率 {}%{}", "%"},
    {"host.disk.pct", false, "{} disk usage is {}%{}", "{} 磁盘使用率 {}%{}", "%"},
    {"host.load.per_core", false, "{} load per core is {}{}", "{} 每核负载 {}{}", ""},
    {"host.net.rx_mbps", false, "{} download rate is {} Mbps{}", "{} 下载速率 {} Mbps{}", " Mbps"},
    {"host.net.tx_mbps", false, "{} upload rate is {} Mbps{}", "{} 上传速率 {} Mbps{}", " Mbps"},
    {"wifi.signal_dbm", true, "Wi-Fi adapter {} signal strength is {} dBm{}",
     "Wi-Fi 网卡 {} 信号强度 {} dBm{}", " dBm"},
    {"wifi.quality_pct", true, "Wi-Fi adapter {} link quality is {}%{}",
     "Wi-Fi 网卡 {} 链路质量 {}%{}", "%"},
    {"probe.icmp.rtt_ms", false, "{} latency is {}ms{}", "{} 延迟 {}ms{}", "ms"},
    {"probe.icmp.rtt_max_ms", false, "{} max latency is {}ms{}", "{} 最大延迟 {}ms{}", "ms"},
    {"probe.icmp.rtt_min_ms", false, "{} min latency is {}ms{}", "{} 最小延迟 {}ms{}", "ms"},
    {"probe.icmp.jitter_ms", false, "{} jitter is {}ms{}", "{} 抖动 {}ms{}", "ms"},
    {"probe.icmp.loss_pct", false, "{} has {}% packet loss{}", "{} 丢包率 {}%{}", "%"},
    {"probe.icmp.sent", false, "{} sent {} echoes this round{}", "{} 本轮发包数 {}{}", ""},
    {"probe.icmp.samples", false, "{} valid samples is {}{}", "{} 有效采样数 {}{}", ""},
    {"probe.dns.resolve_ms", false, "{} resolved in {}ms{}", "{} 解析耗时 {}ms{}", "ms"},
    {"probe.tcp.connect_ms", false, "{} connected in {}ms{}", "{} 连接耗时 {}ms{}", "ms"},
    {"probe.tcp.dns_ms", false, "{} DNS resolved in {}ms{}", "{} DNS 解析耗时 {}ms{}", "ms"},
    {"probe.tcp.tls_ms", false, "{} TLS handshake in {}ms{}", "{} TLS 握手耗时 {}ms{}", "ms"},
    {"probe.http.latency_ms", false, "{} responded in {}ms{}", "{} 响应延迟 {}ms{}", "ms"},
}};

// Metrics whose sentence is the subject followed by a fixed text.
struct SuffixRow {
  std::string_view kind;
  std::string_view en;
  std::string_view zh;
};

// The suffix is appended to the subject whatever the Value is, so these kinds never show a number
// or a threshold.
constexpr std::array<SuffixRow, 3> kSuffixRows{{
    {"probe.dns.ok", " failed to resolve", " 解析失败"},
    {"probe.tcp.ok", " port connection failed", " 端口连接失败"},
    {"probe.http.ok", " is unavailable", " 不可用"},
}};

struct ReasonRow {
  int64_t code;
  std::string_view en;
  std::string_view zh;
};

// Codes missing from this table are reported by probeReasonEn and probeReasonZh as unknown errors
// that include the code.
constexpr std::array<ReasonRow, 21> kReasons{{
    {0, "none", "无"},
    {1, "timed out (no response)", "超时无响应"},
    {2, "refused by peer", "请求被拒绝"},
    {3, "network unreachable", "网络不可达"},
    {4, "DNS resolution failed", "DNS 解析失败"},
    {5, "TLS handshake failed", "TLS 握手失败"},
    {6, "connection reset", "连接被重置"},
    {9, "other error", "其它错误"},
    {41, "domain does not exist (NXDOMAIN)", "域名不存在"},
    {42, "DNS server failure (SERVFAIL)", "DNS 服务器故障"},
    {43, "no matching DNS record", "无匹配解析记录"},
    {51, "certificate expired", "证书已过期"},
    {52, "certificate not trusted", "证书不受信任"},
    {53, "certificate hostname mismatch", "证书域名不匹配"},
    {71, "unexpected HTTP status", "状态码不符合预期"},
    {72, "response content mismatch", "响应内容不匹配"},
    {81, "proxy unreachable", "代理不可达"},
    {82, "proxy authentication failed", "代理认证失败"},
    {83, "proxy could not resolve the target", "代理端域名解析失败"},
    {84, "proxy refused to relay to the target", "代理拒绝转发到目标"},
    {85, "proxy config unusable (no direct fallback)", "代理配置不可用（未回退直连）"},
}};

// Returns a pointer into the static table, or nullptr when no row has the code.
const ReasonRow* findReason(int64_t code) {
  for (const auto& r : kReasons) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

std::string targetText(const FaultDetail& d, bool en) {
  if (d.TargetName.empty() || d.TargetName == d.Target) return d.Target;
  if (d.Target.empty()) return d.TargetName;
  return Bilingual(en, "{} ({})", "{}（{}）", d.TargetName, d.Target);
}

std::string subject(const FaultDetail& d, bool en) {
  const std::string joined = kindNoun(d.ProbeKind, en ? "en" : "zh") + " " + targetText(d, en);
  // The noun is never empty, so trimming only removes the trailing space left when the target text
  // is empty, giving for example "domain".
  return std::string(base::text::TrimSpace(joined));
}

// Gives an empty clause for an unknown comparator. For example, "gt" with threshold 80 and unit
// "%" gives " (threshold > 80%)".
std::string thr(std::string_view unit, const FaultDetail& d, bool en) {
  const std::string_view sym = cmpSymbol(d.Comparator);
  if (sym.empty()) return "";
  return Bilingual(en, " (threshold {} {}{})", "（阈值 {} {}{}）", sym, num(d.Threshold), unit);
}

// The sentence body, chosen by the metric kind.
std::string body(const FaultDetail& d, bool en) {
  const std::string s = subject(d, en);
  const std::string_view kind = d.MetricKind;

  // Interface and Wi-Fi link kinds use the raw Target, without the probe-kind noun.
  if (kind == "wifi.up") {
    return Bilingual(en, "Wi-Fi adapter {} is disconnected", "Wi-Fi 网卡 {} 已断开连接", d.Target);
  }
  if (kind == "iface.up") {
    return Bilingual(en, "interface {} is down", "网卡 {} 已断开", d.Target);
  }
  for (const auto& row : kSuffixRows) {
    if (row.kind == kind) return s + std::string(en ? row.en : row.zh);
  }
  if (kind == "probe.icmp.loss_pct" && d.Value >= 99.5) {
    return s + (en ? " is completely unreachable (100% packet loss)" : " 完全不可达（丢包 100%）");
  }
  for (const auto& row : kValueRows) {
    if (row.kind != kind) continue;
    // For example, host.cpu.pct with ProbeKind "host", Target "web1", Value 93.5 and comparator gt
    // 90 gives "host web1 CPU usage is 93.5% (threshold > 90%)".
    return fmt::format(fmt::runtime(en ? row.en : row.zh), row.adapter ? d.Target : s,
                       num(d.Value), thr(row.unit, d, en));
  }
  if (kind == "probe.http.status") {
    return Bilingual(en, "{} returned HTTP {}", "{} 返回状态码 {}", s, num(d.Value));
  }
  if (isErrorClassKind(kind)) {
    // For error-class kinds the value is a reason code, truncated to an integer. For example, 4.0
    // gives "DNS resolution failed", followed by " · detail" when ReasonDetail adds something.
    const int64_t code = base::text::TruncToInt64(d.Value);
    const std::string r =
        reasonText(en ? probeReasonEn(code) : probeReasonZh(code), d.ReasonDetail);
    if (kind == "probe.tcp.error_class") {
      return Bilingual(en, "{} connection error: {}", "{} 连接错误：{}", s, r);
    }
    return Bilingual(en, "{} probe error: {}", "{} 探测错误：{}", s, r);
  }
  // The fallback for unlisted kinds prints the raw metric kind, the value, and a threshold clause
  // without a unit.
  return Bilingual(en, "{}: {} = {}{}", "{}：{} = {}{}", s, kind, num(d.Value), thr("", d, en));
}

// The reason clause is added before the agent host, so a sentence ends with its reason and then "
// (on host)".
std::string describe(const FaultDetail& d, bool en) {
  std::string out = body(d, en);
  const std::string reason = en ? reasonClauseEn(d) : reasonClause(d);
  if (!reason.empty()) out += Bilingual(en, " (reason: {})", "（原因：{}）", reason);
  if (!d.AgentHost.empty()) out += Bilingual(en, " (on {})", "（来自 {}）", d.AgentHost);
  return out;
}

std::string reasonClauseFor(const FaultDetail& d, bool en) {
  // Error-class bodies already contain the reason, and a zero code means no reason, so neither
  // case gets a clause.
  if (d.ReasonCode == 0 || isErrorClassKind(d.MetricKind)) return "";
  // The status sentence already says the status was wrong.
  if (d.ReasonCode == 71 && d.MetricKind == "probe.http.status") return "";
  return reasonText(en ? probeReasonEn(d.ReasonCode) : probeReasonZh(d.ReasonCode),
                    d.ReasonDetail);
}

}  // namespace

// Works on a copy, so the caller's order is kept. The stable sort keeps details of equal severity
// and layer in their input order.
std::vector<FaultDetail> sortedDetails(const std::vector<FaultDetail>& details) {
  std::vector<FaultDetail> out = details;
  std::stable_sort(out.begin(), out.end(), [](const FaultDetail& a, const FaultDetail& b) {
    return noticeBefore(a.Severity, a.Layer, b.Severity, b.Layer);
  });
  return out;
}

std::vector<std::string> RenderDetails(const std::vector<FaultDetail>& details,
                                       std::string_view lang) {
  const std::vector<FaultDetail> sorted = sortedDetails(details);
  std::vector<std::string> lines;
  for (size_t i = 0; i < sorted.size() && i < kMaxLines; ++i) {
    lines.push_back(DescribeDetail(lang, sorted[i]));
  }
  if (sorted.size() > kMaxLines) {
    // The count is of the sorted details that were left out.
    lines.push_back(Bilingual(isEnglish(lang), "+{} more", "另有 {} 项", sorted.size() - kMaxLines));
  }
  return lines;
}

std::string DescribeDetail(std::string_view lang, const FaultDetail& d) {
  return isEnglish(lang) ? describeEn(d) : describeZh(d);
}

std::string describeEn(const FaultDetail& d) { return describe(d, true); }
std::string describeZh(const FaultDetail& d) { return describe(d, false); }

std::string subjectEn(const FaultDetail& d) { return subject(d, true); }
std::string subjectZh(const FaultDetail& d) { return subject(d, false); }

std::string kindNoun(std::string_view probeKind, std::string_view lang) {
  const bool en = isEnglish(lang);
  if (probeKind == "dns") return en ? "domain" : "域名";
  if (probeKind == "tcp") return en ? "service" : "服务";
  if (probeKind == "host") return en ? "host" : "主机";
  if (probeKind == "http") return en ? "site" : "网站";
  // Probe kinds other than the four listed, including empty, fall back to the generic noun.
  return en ? "target" : "目标";
}

std::string thrEn(std::string_view unit, const FaultDetail& d) { return thr(unit, d, true); }
std::string thrZh(std::string_view unit, const FaultDetail& d) { return thr(unit, d, false); }

std::string_view cmpSymbol(std::string_view comparator) {
  if (comparator == "eq") return "=";
  if (comparator == "gt") return ">";
  if (comparator == "lt") return "<";
  if (comparator == "gte") return "≥";
  if (comparator == "lte") return "≤";
  // An unknown or empty comparator gives an empty symbol, and thr then omits the threshold clause.
  return "";
}

std::string reasonClauseEn(const FaultDetail& d) { return reasonClauseFor(d, true); }
std::string reasonClause(const FaultDetail& d) { return reasonClauseFor(d, false); }

bool isErrorClassKind(std::string_view metricKind) {
  return metricKind == "probe.dns.error_class" || metricKind == "probe.http.error_class" ||
         metricKind == "probe.icmp.error_class" || metricKind == "probe.tcp.error_class";
}

std::string reasonText(std::string_view reason, std::string_view detail) {
  // For example, reason "timed out (no response)" with detail "after 5s" gives "timed out (no
  // response) · after 5s". A detail equal to the reason is not repeated.
  if (detail.empty() || detail == reason) return std::string(reason);
  return fmt::format("{} · {}", reason, detail);
}

std::string probeReasonEn(int64_t code) {
  if (const ReasonRow* r = findReason(code)) return std::string(r->en);
  // An unlisted code such as 17 gives "unknown error (17)".
  return fmt::format("unknown error ({})", code);
}

std::string probeReasonZh(int64_t code) {
  if (const ReasonRow* r = findReason(code)) return std::string(r->zh);
  return fmt::format("未知错误（{}）", code);
}

std::string num(double v) {
  // FormatFloatFixed prints the special values as "+Inf", "-Inf" and "NaN" itself.
  if (std::isfinite(v) && v == std::trunc(v)) return base::text::FormatFloatFixed(v, 0);
  return base::text::FormatFloatFixed(v, 1);
}

}  // namespace quorvin::servercore::notifytext
