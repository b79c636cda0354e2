/*
 * Renders the one-line titles of signals and group incidents in Chinese or English.
 * SignalTitleLang first picks by detector key: agent connectivity, then latency or loss
 * degradation, then the host-resource families parsed by SplitHostDetectorKey. Any other key falls
 * to a probe-kind title built from the target name, or the address when the name is empty. Chinese
 * forms wrap names in 「」 inside the pattern, while English forms pass names through Quote, which
 * the tests show escaping quotes and backslashes. Each title is built from the arguments alone,
 * with no shared state.
 */
#include "server-core/fault/titles_internal.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/fault/vocab.h"

namespace quorvin::servercore::fault {

using base::text::Quote;

namespace {

// Exact match only: "EN", "en-US" and " en" all give Chinese, as the tests check.
bool English(std::string_view lang) { return lang == kLangEnglish; }

// Falls back only on an empty a; a name made of spaces is kept as it is.
std::string_view Or(std::string_view a, std::string_view b) { return a.empty() ? b : a; }

// Disk is in this set although FormsOf has no disk forms; hostSignalTitle handles disk before it
// reaches FormsOf.
bool IsHostFamily(std::string_view family) {
  return family == kDetectorHostCPU || family == kDetectorHostMem ||
         family == kDetectorHostNet || family == kDetectorHostDisk ||
         family == kDetectorHostLoad;
}

// Checks kinds in the same order and with the same fallbacks as signalTitleEn. The tcp title
// ignores name and shows TargetAddr with its port suffix, and nat puts name in without brackets.
std::string SignalTitleZh(std::string_view name, const Signal& sig) {
  const std::string_view kind = sig.ProbeKind;
  if (kind == "dns") return fmt::format("「{}」解析失败", name);
  if (kind == "nat") return fmt::format("无法访问 STUN 服务 {}", name);
  if (kind == "tcp") return fmt::format("无法连接 {}{}", sig.TargetAddr, TargetPortSuffix(sig));
  if (kind == "http") return fmt::format("「{}」HTTP 探测失败", name);
  if (kind == "icmp") return fmt::format("「{}」的 ICMP 探测不可达", name);
  if (kind == "gateway")
    return name.empty() ? "网关 ICMP 探测不可达" : fmt::format("网关「{}」ICMP 探测不可达", name);
  return name.empty() ? "探测失败" : fmt::format("「{}」探测失败", name);
}

// The Chinese and English forms of one host family, each with and without a host name.
struct HostForms {
  const char* zhNamed;
  const char* zh;
  const char* enNamed;
  const char* en;
};

// Any family other than CPU, memory or net gets the load forms. For host_net only the subject "tx"
// means upload; "rx", an empty subject or any other value gives the download forms. Each named
// form holds one "{}" for the host.
HostForms FormsOf(std::string_view family, std::string_view subject) {
  if (family == kDetectorHostCPU)
    return {"「{}」CPU 使用率持续过高", "CPU 使用率持续过高",
            "CPU usage on {} is persistently high", "CPU usage is persistently high"};
  if (family == kDetectorHostMem)
    return {"「{}」内存使用率持续过高", "内存使用率持续过高",
            "Memory usage on {} is persistently high", "Memory usage is persistently high"};
  if (family == kDetectorHostNet && subject == "tx")
    return {"「{}」上传速率持续超过阈值", "上传速率持续超过阈值",
            "Upload rate on {} is persistently above the threshold",
            "The upload rate is persistently above the threshold"};
  if (family == kDetectorHostNet)
    return {"「{}」下载速率持续超过阈值", "下载速率持续超过阈值",
            "Download rate on {} is persistently above the threshold",
            "The download rate is persistently above the threshold"};
  return {"「{}」系统负载持续过高", "系统负载持续过高", "System load on {} is persistently high",
          "System load is persistently high"};
}

}  // namespace

std::string SignalTitleLang(std::string_view lang, const Signal& sig) {
  const bool en = English(lang);
  // Name first, address second; with both empty the probe titles still render, e.g. dns gives
  // 「」解析失败.
  const std::string_view target = Or(sig.TargetName, sig.TargetAddr);
  if (sig.DetectorKey == kDetectorAgentConnectivity) {
    // The agent title uses AgentName, else AgentID, and never the target.
    const std::string_view agent = Or(sig.AgentName, sig.AgentID);
    return en ? fmt::format("Agent {} is offline", Quote(agent))
              : fmt::format("Agent「{}」已离线", agent);
  }
  if (sig.DetectorKey == kDetectorLatencyDegradation)
    return en ? fmt::format("{} is markedly slower than usual", Quote(target))
              : fmt::format("「{}」延迟明显高于平时", target);
  if (sig.DetectorKey == kDetectorLossDegradation)
    return en ? fmt::format("{} is losing more packets than usual", Quote(target))
              : fmt::format("「{}」丢包明显高于平时", target);
  // A key without a bar gives an empty subject; "host_disk|/a|b" splits at its first bar into
  // family host_disk and mount "/a|b".
  HostDetectorKey key = SplitHostDetectorKey(sig.DetectorKey);
  // A family outside the host set, such as host_gpu, falls through to the probe-kind title below.
  if (IsHostFamily(key.Family))
    return hostSignalTitle(key.Family, key.Subject, sig.TargetName, sig.AgentName, en);
  return en ? signalTitleEn(target, sig) : SignalTitleZh(target, sig);
}

std::string signalTitleEn(std::string_view name, const Signal& sig) {
  const std::string_view kind = sig.ProbeKind;
  if (kind == "dns") return fmt::format("{} failed to resolve", Quote(name));
  if (kind == "nat") return fmt::format("Cannot reach the STUN service {}", name);
  if (kind == "tcp")
    return fmt::format("Cannot connect to {}{}", sig.TargetAddr, TargetPortSuffix(sig));
  if (kind == "http") return fmt::format("The HTTP check for {} failed", Quote(name));
  if (kind == "icmp") return fmt::format("{} is not answering ICMP", Quote(name));
  if (kind == "gateway")
    return name.empty() ? "The gateway is not answering ICMP"
                        : fmt::format("Gateway {} is not answering ICMP", Quote(name));
  return name.empty() ? "The probe failed" : fmt::format("The probe for {} failed", Quote(name));
}

std::string hostSignalTitle(std::string_view family, std::string_view subject,
                            std::string_view target_name, std::string_view agent_name,
                            bool english) {
  const std::string_view host = Or(target_name, agent_name);
  // Disk is handled here because the mount goes into the text; the mount is shown unquoted in both
  // languages.
  if (family == kDetectorHostDisk) {
    if (english)
      return host.empty() ? fmt::format("Disk {} is almost full", subject)
                          : fmt::format("Disk {} on {} is almost full", subject, Quote(host));
    return host.empty() ? fmt::format("磁盘 {} 空间不足", subject)
                        : fmt::format("「{}」磁盘 {} 空间不足", host, subject);
  }
  const HostForms f = FormsOf(family, subject);
  if (english)
    return host.empty() ? std::string(f.en) : fmt::format(fmt::runtime(f.enNamed), Quote(host));
  return host.empty() ? std::string(f.zh) : fmt::format(fmt::runtime(f.zhNamed), host);
}

std::string DegradationGroupTitle(std::string_view group_name, std::string_view lang) {
  return English(lang) ? fmt::format("Network quality in {} has degraded", Quote(group_name))
                       : fmt::format("「{}」网络质量下降", group_name);
}

std::string HostGroupTitle(std::string_view group_name, std::string_view lang) {
  return English(lang) ? fmt::format("System status in {} is abnormal", Quote(group_name))
                       : fmt::format("「{}」系统状态异常", group_name);
}

// Walks TargetAddr from its end. A ':' met before any ']' means a port is already present, or the
// address is bare IPv6, so nothing is added; a ']' met first, or no colon at all, adds the port.
// E.g. "[2001:db8::1]" with 443 gives ":443", "[2001:db8::1]:8443" gives "", and an empty address
// with 80 gives ":80".
std::string TargetPortSuffix(const Signal& sig) {
  if (sig.Port <= 0) return {};
  const std::string& addr = sig.TargetAddr;
  for (auto it = addr.rbegin(); it != addr.rend(); ++it) {
    if (*it == ']') break;
    if (*it == ':') return {};
  }
  return fmt::format(":{}", sig.Port);
}

}  // namespace quorvin::servercore::fault
