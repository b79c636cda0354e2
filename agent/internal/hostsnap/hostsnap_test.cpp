/*
 * Tests Collect and its helpers against FakeFacts, whose process and socket lists are fixed fields
 * and whose reads return procErr or sockErr when set. Each case sets only the errors it needs
 * before calling. Results flattens scope results into scope=status/reason strings for comparison.
 * The cases cover the scope-result matrix, connection formatting and owners, which process fields
 * each scope admits, a deadline shorter than the processor sample, and a run on the live machine
 * with a listening socket of its own.
 */
#include "agent/internal/hostsnap/hostsnap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace quorvin::agent::hostsnap {
namespace {

using base::errors::New;
using telemetry::SnapshotScopeResult;

// Fixtures pass only valid literals, so the parse result is dereferenced directly.
base::net::Addr IP(std::string_view s) { return *base::net::ParseAddr(s); }

class FakeFacts : public Facts {
 public:
  base::Result<std::vector<sysinfo::Process>> Processes() const override {
    if (procErr) return procErr;
    return procs;
  }
  base::Result<std::vector<sysinfo::Socket>> Sockets() const override {
    if (sockErr) return sockErr;
    return socks;
  }
  // PID 1 carries every field; PID 7 has an empty name and no optional values, to show values left
  // out per record.
  std::vector<sysinfo::Process> procs{
      {.PID = 1, .Name = "init", .State = "sleeping", .User = "root", .CPUSeconds = 1.0, .StartUnix = 1.7e9,
       .RSSBytes = 4096, .VirtBytes = 8192, .ReadBytes = 10, .WriteBytes = 20},
      {.PID = 7, .Name = "", .State = "zombie"},
  };
  // ConnectionsAndOwners indexes by position: a UDP socket, an IPv6 listener owned by the unnamed
  // PID 7, and an IPv4 listener whose PID 999 has no process.
  std::vector<sysinfo::Socket> socks{
      {.Protocol = sysinfo::Proto::UDP, .LocalAddr = IP("0.0.0.0"), .RemoteAddr = IP("0.0.0.0"), .LocalPort = 5353, .PID = 1},
      {.Protocol = sysinfo::Proto::TCP, .LocalAddr = IP("::1"), .RemoteAddr = IP("::"), .LocalPort = 80, .State = "LISTEN", .PID = 7},
      {.Protocol = sysinfo::Proto::TCP, .LocalAddr = IP("0.0.0.0"), .RemoteAddr = IP("0.0.0.0"), .LocalPort = 22, .State = "LISTEN", .PID = 999},
  };
  // A default, unset error lets the read return the fixed list.
  base::Error procErr, sockErr;
};

protocol::permission::Set Scopes(std::initializer_list<const char*> ids) {
  protocol::permission::Set s;
  for (const char* id : ids) s.Add(id);
  return s;
}

std::vector<std::string> Results(const telemetry::HostSnapshot& s) {
  std::vector<std::string> out;
  // A snapshot without Scopes yields no entries; an empty reason adds no slash, giving x=collected
  // versus x=failed/timeout.
  for (const auto& r : s.Scopes.value_or(std::vector<SnapshotScopeResult>{}))
    out.push_back(r.Scope + "=" + r.Status + (r.Reason.empty() ? "" : "/" + r.Reason));
  return out;
}

TEST(HostsnapTest, AddrText) {
  EXPECT_EQ(addrText("0.0.0.0", 5353), "0.0.0.0:5353");
  EXPECT_EQ(addrText("::1", 80), "[::1]:80");
  // Port 0 alone does not give empty text; only together with an empty IP.
  EXPECT_EQ(addrText("0.0.0.0", 0), "0.0.0.0:0");
  EXPECT_EQ(addrText("", 0), "");
}

// Expected results are listed in any order, since both sides are sorted before comparing.
TEST(HostsnapTest, ScopeResultMatrix) {
  const base::Error boom = New("read /proc: permission denied");
  struct Case {
    const char* name;
    base::Error procErr, sockErr;
    std::initializer_list<const char*> scopes;
    std::vector<std::string> want;
    // Whether ProcessTotal must be present after the call.
    bool total;
  } cases[] = {
      {"basic only", {}, {}, {"host.process.basic.read"}, {"host.process.basic.read=collected"}, true},
      {"process list fails", boom, {},
       {"host.process.basic.read", "host.process.owner.read", "host.connection.summary.read", "host.connection.owner.read"},
       {"host.process.basic.read=failed/collection_failed", "host.process.owner.read=failed/collection_failed",
        "host.connection.summary.read=collected", "host.connection.owner.read=failed/collection_failed"},
       false},
      {"socket table fails", {}, boom,
       {"host.process.basic.read", "host.connection.summary.read", "host.connection.local.read"},
       {"host.process.basic.read=collected", "host.connection.summary.read=failed/collection_failed",
        "host.connection.local.read=failed/collection_failed"},
       true},
      {"unknown scope", {}, {}, {"host.cpu.read"}, {"host.cpu.read=collected"}, false},
  };
  // With the list failing, summary still collects from the sockets while connection.owner takes
  // the list reason. With the sockets failing, process scopes are untouched. An unknown ID is
  // collected, and without basic no total is set.
  for (const Case& c : cases) {
    FakeFacts f;
    f.procErr = c.procErr;
    f.sockErr = c.sockErr;
    auto s = Collect(base::Context::Background(), "req-1", Scopes(c.scopes), f);
    EXPECT_EQ(s.RequestID, "req-1");
    auto want = c.want;
    auto got = Results(s);
    std::ranges::sort(want);
    std::ranges::sort(got);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(s.ProcessTotal.has_value(), c.total) << c.name;
  }
}

TEST(HostsnapTest, ConnectionsAndOwners) {
  FakeFacts f;
  auto s = Collect(base::Context::Background(), "r",
                   Scopes({"host.connection.summary.read", "host.connection.local.read", "host.connection.remote.read",
                           "host.connection.owner.read"}),
                   f);
  EXPECT_FALSE(s.ProcessTotal.has_value());  // the list is read for owners only
  EXPECT_TRUE(s.Processes.empty());
  // Connections keep the socket table's order.
  ASSERT_EQ(s.Connections.size(), 3u);
  const auto& udp = s.Connections[0];
  EXPECT_EQ(udp.Proto, "udp");
  // The fixture's UDP socket has no state, and its remote side prints empty even though a remote
  // address is set.
  EXPECT_EQ(udp.State, "");
  EXPECT_EQ(udp.LocalAddr, "0.0.0.0:5353");
  EXPECT_EQ(udp.RemoteAddr, "");
  EXPECT_EQ(udp.ProcessName, "init");
  const auto& v6 = s.Connections[1];
  EXPECT_EQ(v6.Proto, "tcp6");
  EXPECT_EQ(v6.LocalAddr, "[::1]:80");
  // A TCP remote of :: with port 0 is not the empty pair, so it prints bracketed with its port.
  EXPECT_EQ(v6.RemoteAddr, "[::]:0");
  EXPECT_EQ(v6.ProcessName, "");  // owner has no name
  const auto& stray = s.Connections[2];
  EXPECT_EQ(stray.RemoteAddr, "0.0.0.0:0");
  EXPECT_EQ(stray.PID, 999);  // not in the process list
  EXPECT_EQ(stray.ProcessName, "");

  // Without the owner scope, or with a failed process list, no owners.
  f.procErr = New("nope");
  // The list fails here, so owners are dropped without failing the summary; without local.read,
  // LocalAddr is unset, not empty.
  auto s2 = Collect(base::Context::Background(), "r", Scopes({"host.connection.summary.read", "host.connection.owner.read"}), f);
  ASSERT_EQ(s2.Connections.size(), 3u);
  EXPECT_FALSE(s2.Connections[0].PID.has_value());
  EXPECT_FALSE(s2.Connections[0].LocalAddr.has_value());
}

TEST(HostsnapTest, ProcessFieldsFollowScopes) {
  FakeFacts f;
  auto s = Collect(base::Context::Background(), "r", Scopes({"host.process.basic.read"}), f);
  ASSERT_EQ(s.Processes.size(), 2u);
  EXPECT_EQ(s.ProcessTotal, 2);
  // With only basic, every optional field stays unset.
  EXPECT_EQ(s.Processes[0], (telemetry::ProcessInfo{.PID = 1, .Name = "init", .Status = "sleeping"}));

  auto full = Collect(base::Context::Background(), "r",
                      Scopes({"host.process.basic.read", "host.process.owner.read", "host.process.io.read"}), f);
  EXPECT_EQ(full.Processes[0].User, "root");
  EXPECT_EQ(full.Processes[0].DiskWriteBytes, 20u);
  EXPECT_FALSE(full.Processes[1].User.has_value());  // unreadable: left out, not a failure
  // RSS needs resource.read, which this call lacks.
  EXPECT_FALSE(full.Processes[0].RSSBytes.has_value());
}

// 200 ms is shorter than the 300 ms sample, so the sleep fails on the deadline: both process
// scopes report timeout, with no total and no processes.
TEST(HostsnapTest, ResourceSampleUnderShortDeadline) {
  FakeFacts f;
  auto [ctx, cancel] = base::context::WithTimeout(base::Context::Background(), base::time::Millisecond * 200);
  auto s = Collect(ctx, "r", Scopes({"host.process.basic.read", "host.process.resource.read"}), f);
  EXPECT_EQ(Results(s), (std::vector<std::string>{"host.process.basic.read=failed/timeout",
                                                  "host.process.resource.read=failed/timeout"}));
  EXPECT_FALSE(s.ProcessTotal.has_value());
  EXPECT_TRUE(s.Processes.empty());
}

TEST(HostsnapTest, LiveMachine) {
  // A loopback listener gives a connection the live socket table must show with this process as
  // owner.
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ln, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ln, 1), 0);
  socklen_t len = sizeof a;
  // The kernel picked the port, so it is read back to build the expected local address.
  ASSERT_EQ(getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string want = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  SystemFacts facts;
  auto s = Collect(base::Context::Background(), "live",
                   Scopes({"host.process.basic.read", "host.process.owner.read", "host.process.resource.read",
                           "host.connection.summary.read", "host.connection.local.read", "host.connection.owner.read"}),
                   facts);
  for (const auto& r : *s.Scopes) EXPECT_EQ(r.Status, "collected") << r.Scope;
  auto me = std::ranges::find(s.Processes, static_cast<int32_t>(getpid()), &telemetry::ProcessInfo::PID);
  ASSERT_NE(me, s.Processes.end());
  EXPECT_TRUE(me->User.has_value());
  EXPECT_GT(me->RSSBytes.value_or(0), 0u);
  EXPECT_GT(me->RunTimeSeconds.value_or(-1), 0);
  // This process appears in both readings, so its CPU percentage is present.
  EXPECT_TRUE(me->CPUPct.has_value());
  auto c = std::ranges::find(s.Connections, std::optional<std::string>(want), &telemetry::ConnectionInfo::LocalAddr);
  ASSERT_NE(c, s.Connections.end());
  EXPECT_EQ(c->State, "LISTEN");
  EXPECT_EQ(c->PID, static_cast<int32_t>(getpid()));
  // The owner's name comes from the same process list the details use.
  EXPECT_EQ(c->ProcessName, me->Name);
  close(ln);
}

}  // namespace
}  // namespace quorvin::agent::hostsnap
