/*
 * Pins the exact rendered titles in both languages. Each table row is one signal checked against
 * its Chinese and its English string. The tables cover every probe kind, the detector keys that
 * take precedence over the kind, the host-resource families, the language switch and the
 * port-suffix rule. Expected strings are literal, so any wording change in the title functions
 * must be mirrored here.
 */
#include "server-core/fault/titles.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvin::servercore::fault {
namespace {

// One signal with the titles it must give under "zh" and under "en"; what labels the row in
// failure output.
struct Case {
  std::string what;
  Signal sig;
  std::string zh;
  std::string en;
};

// SCOPED_TRACE attaches c.what to each failure so a broken row in a long table can be found. Both
// languages are checked for every row, and since EXPECT_EQ does not abort, one failing row does
// not hide the later ones.
void ExpectTitles(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SignalTitleLang("zh", c.sig), c.zh);
    EXPECT_EQ(SignalTitleLang("en", c.sig), c.en);
  }
}

// Includes empty inputs: dns still renders empty brackets or quotes, while gateway and unknown
// kinds switch to their nameless wording. The tcp rows show that TargetName is ignored and that an
// address already ending in a port keeps it over Port.
TEST(Titles, ProbeKinds) {
  ExpectTitles({
      {"dns", {.TargetName = "内网 DNS", .TargetAddr = "10.0.0.53", .ProbeKind = "dns"},
       "「内网 DNS」解析失败", "\"内网 DNS\" failed to resolve"},
      {"dns without name or address", {.ProbeKind = "dns"}, "「」解析失败",
       "\"\" failed to resolve"},
      {"nat falls back to the address",
       {.TargetAddr = "stun.example.net:3478", .ProbeKind = "nat"},
       "无法访问 STUN 服务 stun.example.net:3478",
       "Cannot reach the STUN service stun.example.net:3478"},
      {"tcp uses the address and port, not the name",
       {.TargetName = "Web", .TargetAddr = "10.0.0.8", .Port = 8080, .ProbeKind = "tcp"},
       "无法连接 10.0.0.8:8080", "Cannot connect to 10.0.0.8:8080"},
      {"tcp address already carrying a port",
       {.TargetName = "Web", .TargetAddr = "10.0.0.8:22", .Port = 8080, .ProbeKind = "tcp"},
       "无法连接 10.0.0.8:22", "Cannot connect to 10.0.0.8:22"},
      {"http", {.TargetName = "Portal", .ProbeKind = "http"}, "「Portal」HTTP 探测失败",
       "The HTTP check for \"Portal\" failed"},
      {"icmp quotes with escapes in English",
       {.TargetName = "a\"b\\c", .ProbeKind = "icmp"}, "「a\"b\\c」的 ICMP 探测不可达",
       "\"a\\\"b\\\\c\" is not answering ICMP"},
      {"gateway", {.TargetAddr = "192.168.1.1", .ProbeKind = "gateway"},
       "网关「192.168.1.1」ICMP 探测不可达", "Gateway \"192.168.1.1\" is not answering ICMP"},
      {"gateway without name or address", {.ProbeKind = "gateway"}, "网关 ICMP 探测不可达",
       "The gateway is not answering ICMP"},
      {"other kind", {.TargetName = "X", .ProbeKind = "udp"}, "「X」探测失败",
       "The probe for \"X\" failed"},
      {"other kind without name", {.ProbeKind = ""}, "探测失败", "The probe failed"},
  });
}

// Each signal sets a probe kind that would give a different title, so a row passes only when the
// detector key is checked first. The "host_gpu|0" row shows that a host_ prefix is not enough to
// reach the host titles.
TEST(Titles, DetectorKeysComeBeforeProbeKind) {
  ExpectTitles({
      {"agent offline by name",
       {.AgentID = "ag_1", .AgentName = "办公室", .DetectorKey = "agent_connectivity"},
       "Agent「办公室」已离线", "Agent \"办公室\" is offline"},
      {"agent offline without a name uses the id",
       {.AgentID = "ag_1", .DetectorKey = "agent_connectivity", .ProbeKind = "tcp"},
       "Agent「ag_1」已离线", "Agent \"ag_1\" is offline"},
      {"latency degradation",
       {.TargetAddr = "1.1.1.1", .DetectorKey = "latency_degradation", .ProbeKind = "icmp"},
       "「1.1.1.1」延迟明显高于平时", "\"1.1.1.1\" is markedly slower than usual"},
      {"loss degradation",
       {.TargetName = "ISP", .DetectorKey = "loss_degradation", .ProbeKind = "icmp"},
       "「ISP」丢包明显高于平时", "\"ISP\" is losing more packets than usual"},
      {"availability falls through to the probe kind",
       {.TargetName = "ISP", .DetectorKey = "availability", .ProbeKind = "icmp"},
       "「ISP」的 ICMP 探测不可达", "\"ISP\" is not answering ICMP"},
      {"a family outside the host families is not a host title",
       {.TargetName = "X", .DetectorKey = "host_gpu|0", .ProbeKind = "http"},
       "「X」HTTP 探测失败", "The HTTP check for \"X\" failed"},
  });
}

// Host titles choose TargetName over AgentName, as the load row with both shows, and never fall
// back to AgentID. Subjects matter only for host_net and host_disk, and a disk mount keeps any
// bars after the first.
TEST(Titles, HostResources) {
  ExpectTitles({
      {"cpu", {.TargetName = "nas", .DetectorKey = "host_cpu"}, "「nas」CPU 使用率持续过高",
       "CPU usage on \"nas\" is persistently high"},
      {"cpu subject is ignored", {.AgentName = "box", .DetectorKey = "host_cpu|tx"},
       "「box」CPU 使用率持续过高", "CPU usage on \"box\" is persistently high"},
      {"mem without host", {.DetectorKey = "host_mem"}, "内存使用率持续过高",
       "Memory usage is persistently high"},
      {"net tx", {.TargetName = "nas", .DetectorKey = "host_net|tx"},
       "「nas」上传速率持续超过阈值", "Upload rate on \"nas\" is persistently above the threshold"},
      {"net rx without host", {.DetectorKey = "host_net|rx"}, "下载速率持续超过阈值",
       "The download rate is persistently above the threshold"},
      {"net without subject is download", {.TargetName = "nas", .DetectorKey = "host_net"},
       "「nas」下载速率持续超过阈值",
       "Download rate on \"nas\" is persistently above the threshold"},
      {"disk names the agent when the host has no name",
       {.AgentID = "ag_1", .AgentName = "box", .DetectorKey = "host_disk|/var"},
       "「box」磁盘 /var 空间不足", "Disk /var on \"box\" is almost full"},
      {"disk without any name", {.AgentID = "ag_1", .DetectorKey = "host_disk|C:"},
       "磁盘 C: 空间不足", "Disk C: is almost full"},
      {"disk mount keeps later bars", {.TargetName = "nas", .DetectorKey = "host_disk|/a|b"},
       "「nas」磁盘 /a|b 空间不足", "Disk /a|b on \"nas\" is almost full"},
      {"load", {.AgentName = "box", .TargetName = "nas", .DetectorKey = "host_load"},
       "「nas」系统负载持续过高", "System load on \"nas\" is persistently high"},
  });
}

// Every code other than exactly "en" must give Chinese, including case and region variants and a
// leading space, for the signal title and both group titles.
TEST(Titles, OnlyExactlyEnGivesEnglish) {
  const Signal sig{.TargetName = "X", .ProbeKind = "http"};
  for (const char* lang : {"", "zh", "EN", "en-US", "en_GB", " en"}) {
    EXPECT_EQ(SignalTitleLang(lang, sig), "「X」HTTP 探测失败") << lang;
    EXPECT_EQ(DegradationGroupTitle("g", lang), "「g」网络质量下降") << lang;
    EXPECT_EQ(HostGroupTitle("g", lang), "「g」系统状态异常") << lang;
  }
  // English group titles quote the group name, here a non-ASCII one.
  EXPECT_EQ(DegradationGroupTitle("总部", "en"), "Network quality in \"总部\" has degraded");
  EXPECT_EQ(HostGroupTitle("总部", "en"), "System status in \"总部\" is abnormal");
}

// Rows cover a hostname, IPv4, bracketed and bare IPv6, an empty address and non-positive ports.
// The bare IPv6 row gives "" because its last colon is read as a port separator.
TEST(Titles, TargetPortSuffix) {
  struct PortCase {
    std::string addr;
    int64_t port;
    std::string suffix;
  };
  for (const PortCase& c : std::vector<PortCase>{
           {"example.com", 443, ":443"},
           {"10.0.0.1", 443, ":443"},
           {"10.0.0.1:8443", 443, ""},
           {"[2001:db8::1]", 443, ":443"},
           {"[2001:db8::1]:8443", 443, ""},
           {"2001:db8::1", 443, ""},
           {"", 80, ":80"},
           {"example.com", 0, ""},
           {"example.com", -1, ""},
       }) {
    EXPECT_EQ(TargetPortSuffix(Signal{.TargetAddr = c.addr, .Port = c.port}), c.suffix)
        << c.addr << " " << c.port;
  }
}

}  // namespace
}  // namespace quorvin::servercore::fault
