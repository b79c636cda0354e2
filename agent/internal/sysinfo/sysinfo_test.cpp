/*
 * Tests System against fixture trees under QUORVIN_TESTDATA, whose files fix every expected
 * number, and against the live machine for processes and sockets. The "host" tree is the full one;
 * "cpu2" holds only a second /proc/stat reading, and "lo-only" has interfaces without device
 * entries.
 */
#include "agent/internal/sysinfo/sysinfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace quorvin::agent::sysinfo {
namespace {

const std::string kHost = std::string(QUORVIN_TESTDATA) + "/host";
// A later CPU reading for the same two processors, used as the second sample against kHost.
const std::string kCPU2 = std::string(QUORVIN_TESTDATA) + "/cpu2";

TEST(SysinfoTest, CPUDeltasOverallAndPerCPU) {
  auto a = System(kHost).CPU();
  auto b = System(kCPU2).CPU();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(a->PerCPU.size(), 2u);
  ASSERT_EQ(b->PerCPU.size(), 2u);
  // Aggregate ticks rise by 1500, of which 700 are idle, so 800 are busy. cpu0 rises by 600 with
  // 100 idle, and cpu1 by 900 with 600 idle.
  EXPECT_NEAR(BusyPercent(a->All, b->All), 800.0 / 1500 * 100, 1e-9);
  EXPECT_NEAR(BusyPercent(a->PerCPU[0], b->PerCPU[0]), 500.0 / 600 * 100, 1e-9);
  EXPECT_NEAR(BusyPercent(a->PerCPU[1], b->PerCPU[1]), 300.0 / 900 * 100, 1e-9);
  // No time passed, or counters going backwards: nothing to measure.
  EXPECT_EQ(BusyPercent(a->All, a->All), 0);
  // Swapped readings make the total go backwards, which BusyPercent reports as 0.
  EXPECT_EQ(BusyPercent(b->All, a->All), 0);
  auto n = System(kHost).CPUCount();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

TEST(SysinfoTest, MemoryUsesAvailableNotFree) {
  auto m = System(kHost).Memory();
  ASSERT_TRUE(m) << m.error().text();
  // Free sits below Available in the fixture, and Used is taken from Available: 8000000 - 6000000
  // kB.
  EXPECT_EQ(m->Total, 8000000ull * 1024);
  EXPECT_EQ(m->Available, 6000000ull * 1024);
  EXPECT_EQ(m->Free, 1000000ull * 1024);
  EXPECT_EQ(m->Used(), 2000000ull * 1024);
  EXPECT_DOUBLE_EQ(m->UsedPercent(), 25.0);
}

TEST(SysinfoTest, MountsSkipNodevTypesAndUnescape) {
  auto ms = System(kHost).Mounts();
  ASSERT_TRUE(ms) << ms.error().text();
  std::vector<std::string> got;
  for (const Mount& m : *ms) got.push_back(m.MountPoint + " " + m.Device + " " + m.FSType);
  // nodev types are gone, "/media/my cd" is unescaped from mountinfo's octal form, and /dev/sda2
  // appears once per mount point.
  EXPECT_EQ(got, (std::vector<std::string>{"/ /dev/sda2 ext4", "/boot/efi /dev/sda1 vfat",
                                           "/media/my cd /dev/sr0 ext4", "/srv/data /dev/sda2 ext4"}));
  auto ro = [](const Mount& m) { return std::ranges::count(m.Options, "ro") == 1; };
  // Index 2, the /dev/sr0 mount, carries ro; the root mount does not.
  EXPECT_TRUE(ro((*ms)[2]));
  EXPECT_FALSE(ro((*ms)[0]));

  auto u = System(kHost).Usage("/");  // statvfs on the fixture directory itself
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_GT(u->Total, 0u);
  // A missing directory under the root makes statvfs fail.
  EXPECT_FALSE(System(kHost).Usage("/no/such/dir"));
}

TEST(SysinfoTest, LoadAndUptime) {
  auto l = System(kHost).Load();
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_DOUBLE_EQ(l->One, 0.52);
  EXPECT_DOUBLE_EQ(l->Five, 0.58);
  EXPECT_DOUBLE_EQ(l->Fifteen, 0.59);
  auto up = System(kHost).Uptime();
  ASSERT_TRUE(up);
  EXPECT_DOUBLE_EQ(*up, 350735.47);
}

TEST(SysinfoTest, NetworkCountsEachPacketOnce) {
  struct Case {
    const char* root;
    const char* why;
  } cases[] = {
      {"host", "eth0 and wlan0 have devices; lo, the bridge and the veth do not"},
      {"lo-only", "no interface has a device: every one but lo"},
  };
  for (const Case& c : cases) {
    auto n = System(std::string(QUORVIN_TESTDATA) + "/" + c.root).Network();
    ASSERT_TRUE(n) << c.why << ": " << n.error().text();
    // Both trees must give the same totals: "host" through the device rule, "lo-only" through the
    // all-but-lo rule.
    EXPECT_EQ(n->RxBytes, 1020000u) << c.why;
    EXPECT_EQ(n->TxBytes, 304000u) << c.why;
  }
}

TEST(SysinfoTest, MissingFilesAreErrors) {
  System empty(kCPU2);  // only proc/stat there
  EXPECT_FALSE(empty.Memory());
  EXPECT_FALSE(empty.Mounts());
  EXPECT_FALSE(empty.Load());
  EXPECT_FALSE(empty.Uptime());
  EXPECT_FALSE(empty.Network());
  auto s = empty.Sockets();
  ASSERT_FALSE(s);
  // The first required socket table is missing, and its path appears in the error.
  EXPECT_NE(s.error().text().find("proc/net/tcp"), std::string::npos) << s.error().text();
  // Without a /proc directory the PID listing fails, and so does Processes.
  EXPECT_FALSE(System("/no/such/root").Processes());
}

TEST(SysinfoTest, ProcessesFromFixture) {
  auto ps = System(kHost).Processes();
  ASSERT_TRUE(ps) << ps.error().text();
  ASSERT_EQ(ps->size(), 2u);  // 300 has no stat: gone while listing
  const Process& a = (*ps)[0];
  EXPECT_EQ(a.PID, 100);
  EXPECT_EQ(a.Name, "nginx");
  EXPECT_EQ(a.State, "sleeping");
  // UserName looks the uid up on the machine running the test, not in the fixture.
  EXPECT_EQ(a.User, "root");
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // CPUSeconds is ticks over sysconf's clock rate, so the expectation divides the fixture's 300
  // ticks the same way.
  EXPECT_DOUBLE_EQ(a.CPUSeconds.value_or(-1), 300 / hz);
  EXPECT_DOUBLE_EQ(a.StartUnix.value_or(-1), 1700000000 + 1000 / hz);
  EXPECT_EQ(a.VirtBytes, 104857600u);
  EXPECT_EQ(a.RSSBytes, 2560u * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(a.ReadBytes, 4096u);
  EXPECT_EQ(a.WriteBytes, 8192u);

  const Process& b = (*ps)[1];
  EXPECT_EQ(b.PID, 200);
  EXPECT_EQ(b.Name, "my (odd) app");  // no comm file: the name from stat, parentheses kept
  EXPECT_EQ(b.State, "zombie");
  EXPECT_EQ(b.User, "4242999");  // no such user: the numeric uid
  EXPECT_FALSE(b.ReadBytes.has_value());
  EXPECT_FALSE(b.WriteBytes.has_value());
}

TEST(SysinfoTest, SocketsFromFixture) {
  auto ss = System(kHost).Sockets();
  ASSERT_TRUE(ss) << ss.error().text();
  struct Want {
    Proto proto;
    std::string local;
    uint16_t lport;
    std::string remote;
    uint16_t rport;
    std::string state;
    int32_t pid;
  } want[] = {
      {Proto::TCP, "0.0.0.0", 80, "0.0.0.0", 0, "LISTEN", 100},  // 100 and 200 share it: lowest
      {Proto::TCP, "127.0.0.1", 80, "127.0.0.1", 54321, "ESTABLISHED", 200},
      {Proto::TCP, "127.0.0.1", 54322, "127.0.0.1", 80, "SYN_RECEIVED", 0},  // NEW_SYN_RECV
      {Proto::TCP, "::1", 80, "::", 0, "LISTEN", 100},
      {Proto::TCP, "127.0.0.1", 8080, "127.0.0.2", 50000, "CLOSED", 0},  // v4-mapped
      {Proto::UDP, "0.0.0.0", 5353, "0.0.0.0", 0, "", 0},
  };
  // Order follows the tables: tcp, then tcp6, then udp, each in file order. PID 0 marks a socket
  // that no fd link pointed to.
  ASSERT_EQ(ss->size(), std::size(want));
  for (size_t i = 0; i < ss->size(); i++) {
    const Socket& s = (*ss)[i];
    const Want& w = want[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.Protocol, w.proto);
    EXPECT_EQ(s.LocalAddr.String(), w.local);
    EXPECT_EQ(s.LocalPort, w.lport);
    EXPECT_EQ(s.RemoteAddr.String(), w.remote);
    EXPECT_EQ(s.RemotePort, w.rport);
    EXPECT_EQ(s.State, w.state);
    EXPECT_EQ(s.PID, w.pid);
  }
  // The ::1 entry must stay an IPv6 address.
  EXPECT_TRUE((*ss)[3].LocalAddr.Is6());
}

TEST(SysinfoTest, LiveProcessAndSockets) {
  // The default root reads the live /proc.
  System sys;
  const int32_t self = static_cast<int32_t>(getpid());
  auto ps = sys.Processes();
  ASSERT_TRUE(ps) << ps.error().text();
  auto me = std::ranges::find(*ps, self, &Process::PID);
  ASSERT_NE(me, ps->end());
  // The kernel truncates comm to 15 characters, hence the substr.
  EXPECT_EQ(me->Name, std::string("agent_sysinfo_test").substr(0, 15));
  // The test process is reading its own stat, so it is running at that moment.
  EXPECT_EQ(me->State, "running");
  EXPECT_TRUE(me->User.has_value());
  EXPECT_GT(me->RSSBytes.value_or(0), 0u);
  EXPECT_GT(me->VirtBytes.value_or(0), 0u);
  EXPECT_GT(me->StartUnix.value_or(0), 1.6e9);

  // A listener and a connected pair on 127.0.0.1.
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ln, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(ln, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);
  int cl = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int acc = accept(ln, nullptr, nullptr);
  ASSERT_GE(acc, 0);

  auto ss = sys.Sockets();
  ASSERT_TRUE(ss) << ss.error().text();
  int listening = 0, established = 0;
  for (const Socket& s : *ss) {
    // Only TCP sockets owned by this process are counted.
    if (s.Protocol != Proto::TCP || s.PID != self) continue;
    if (s.State == "LISTEN" && s.LocalPort == port && s.LocalAddr.String() == "127.0.0.1") listening++;
    if (s.State == "ESTABLISHED" && (s.LocalPort == port || s.RemotePort == port) &&
        s.RemoteAddr.String() == "127.0.0.1")
      established++;
  }
  EXPECT_EQ(listening, 1);
  // Both ends of the connection belong to this process: the accepted socket has the listener's
  // port as its local port, and the client has it as its remote port.
  EXPECT_EQ(established, 2);
  close(acc);
  close(cl);
  close(ln);
}

}  // namespace
}  // namespace quorvin::agent::sysinfo
