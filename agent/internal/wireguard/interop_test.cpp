// Interop with wireguard-go: the peer runs on a TUN device in a network namespace of its own,
// reached over a veth pair; our device speaks to it from a UDP socket in a namespace the test's
// thread has to itself, so the outer addresses and interface names are this test's alone.
// Needs root, ip(8), wireguard-go and wg; skipped otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "agent/internal/netio/testing_peer.h"
#include "agent/internal/platform/testing.h"
#include "agent/internal/wireguard/device.h"
#include "agent/internal/wireguard/endpoint.h"
#include "agent/internal/wireguard/fakestack_test.h"
#include "agent/internal/wireguard/netstack.h"
#include "agent/internal/wireguard/newwireguard.h"
#include "agent/internal/wireguard/tunnel.h"
#include "base/crypto/crypto.h"

namespace quorvin::agent::wireguard {
namespace {

Key Fill(uint8_t b) {
  Key k{};
  k.fill(b);
  return ClampPrivate(k);
}
std::string Hex(const Key& k) { return base::crypto::HexEncode(View(k)); }
std::string B64(const Key& k) { return base::crypto::Base64Std(View(k)); }

uint16_t Checksum(std::string_view b) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += (static_cast<uint8_t>(b[i]) << 8) | static_cast<uint8_t>(b[i + 1]);
  if (b.size() % 2) sum += static_cast<uint8_t>(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo (request type 8, reply type 0) with the given identifier and data.
std::string Echo(std::string_view src, std::string_view dst, int type, uint16_t id, std::string_view data) {
  std::string icmp(8, '\0');
  icmp[0] = static_cast<char>(type);
  icmp[4] = static_cast<char>(id >> 8);
  icmp[5] = static_cast<char>(id);
  icmp[7] = 1;
  icmp += data;
  uint16_t c = Checksum(icmp);
  icmp[2] = static_cast<char>(c >> 8);
  icmp[3] = static_cast<char>(c);
  std::string ip(20, '\0');
  ip[0] = 0x45;
  ip[2] = static_cast<char>((20 + icmp.size()) >> 8);
  ip[3] = static_cast<char>(20 + icmp.size());
  ip[8] = 64;
  ip[9] = 1;
  ip.replace(12, 4, (*base::net::ParseAddr(src)).Bytes());
  ip.replace(16, 4, (*base::net::ParseAddr(dst)).Bytes());
  uint16_t h = Checksum(ip);
  ip[10] = static_cast<char>(h >> 8);
  ip[11] = static_cast<char>(h);
  return ip + icmp;
}

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }


// A UDP relay on the outer path between our device and the peer. It drops some transport
// datagrams and holds others back until later ones have passed, in both directions; each
// direction decides from its own generator with a fixed seed, so the n-th datagram of a
// direction meets the same fate in every run. Handshake messages pass untouched so the session
// comes up at once. WireGuard's replay window takes reordered datagrams, so the inner TCP sees
// the reordering and the loss.
class LossyRelay {
 public:
  // Of the transport datagrams, dropPct in a hundred are dropped and holdPct held back.
  LossyRelay(const std::string& peer, uint16_t port, unsigned seed, int dropPct, int holdPct)
      : dropPct_(dropPct), holdPct_(holdPct), rng_{std::mt19937(seed), std::mt19937(seed + 1)} {
    down_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    up_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    ok_ = down_ >= 0 && up_ >= 0 && ::bind(down_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(down_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    sockaddr_in p{};
    p.sin_family = AF_INET;
    p.sin_port = htons(port);
    inet_pton(AF_INET, peer.c_str(), &p.sin_addr);
    ok_ = ok_ && ::connect(up_, reinterpret_cast<sockaddr*>(&p), sizeof p) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (down_ >= 0) ::close(down_);
    if (up_ >= 0) ::close(up_);
  }
  bool ok() const { return ok_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int dropped() const { return dropped_; }
  int reordered() const { return reordered_; }

 private:
  struct Held {
    std::string data;
    int after = 0;  // datagrams still to pass before this one
    int polls = 0;  // idle polls before it goes anyway
  };
  void Send(bool toPeer, const std::string& d) {
    if (toPeer)
      (void)::send(up_, d.data(), d.size(), 0);
    else if (haveClient_)
      (void)::sendto(down_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
  }
  void Release(bool toPeer, bool idle) {
    auto& q = held_[toPeer];
    for (auto it = q.begin(); it != q.end();) {
      if (idle ? ++it->polls >= 3 : --it->after <= 0) {
        Send(toPeer, it->data);
        it = q.erase(it);
      } else {
        ++it;
      }
    }
  }
  void Forward(bool toPeer, std::string d) {
    if (!d.empty() && d[0] == 4) {
      auto& rng = rng_[toPeer];
      int roll = static_cast<int>(rng() % 100);
      if (roll < dropPct_) {
        ++dropped_;
        return;
      }
      if (roll < dropPct_ + holdPct_) {
        ++reordered_;
        held_[toPeer].push_back({std::move(d), 1 + static_cast<int>(rng() % 4), 0});
        return;
      }
    }
    Send(toPeer, d);
    Release(toPeer, false);
  }
  void Run() {
    char buf[2048];
    while (!stop_) {
      pollfd p[2] = {{down_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) {
        Release(true, true);
        Release(false, true);
        continue;
      }
      if (p[0].revents & POLLIN) {
        socklen_t len = sizeof client_;
        ssize_t n = ::recvfrom(down_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client_), &len);
        haveClient_ = true;
        if (n > 0) Forward(true, std::string(buf, n));
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::recv(up_, buf, sizeof buf, 0);
        if (n > 0) Forward(false, std::string(buf, n));
      }
    }
  }
  int dropPct_, holdPct_;
  int down_ = -1, up_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  sockaddr_in client_{};
  bool haveClient_ = false;
  std::mt19937 rng_[2];  // by direction: toward us, toward the peer
  std::vector<Held> held_[2];
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0}, reordered_{0};
  std::thread thread_;
};

// As a limit: the wait ends with the line or with the process, however long a loaded machine
// takes to start the program.
constexpr std::chrono::milliseconds kUntilItEnds = std::chrono::milliseconds::max();

// The next line the process behind f prints, without its line feed; "" when none comes within
// limit. Read byte by byte from the descriptor, so nothing waits in a buffer of f.
std::string Line(FILE* f, std::chrono::milliseconds limit) {
  std::string line;
  const bool bounded = limit != kUntilItEnds;
  auto end = bounded ? std::chrono::steady_clock::now() + limit : std::chrono::steady_clock::time_point::max();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{::fileno(f), POLLIN, 0};
    if (bounded && left.count() <= 0) return "";
    if (::poll(&p, 1, bounded ? static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)) : -1) != 1) return "";
    char ch = 0;
    if (::read(::fileno(f), &ch, 1) != 1) return "";
    if (ch == '\n') return line;
    line.push_back(ch);
  }
}

// A Python program run in a network namespace from a file of its own; it prints its process
// id first, which making the object waits for, and ends with this object.
class NsProgram {
 public:
  NsProgram(const std::string& ns, const std::filesystem::path& file, const std::string& body) {
    std::ofstream(file) << "import os\nprint(os.getpid(), flush=True)\n" << body;
    f_ = ::popen(("exec ip netns exec " + ns + " timeout 300 python3 " + file.string()).c_str(), "r");
    if (f_ != nullptr) pid_ = std::atoi(Line(kUntilItEnds).c_str());
  }
  ~NsProgram() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (f_ != nullptr) ::pclose(f_);
  }
  NsProgram(const NsProgram&) = delete;
  NsProgram& operator=(const NsProgram&) = delete;
  bool ok() const { return pid_ > 0; }
  // The next line it prints, without its line feed; "" when none comes within limit.
  std::string Line(std::chrono::milliseconds limit) { return wireguard::Line(f_, limit); }

 private:
  FILE* f_ = nullptr;
  pid_t pid_ = 0;
};

// wireguard-go in a network namespace of its own on a TUN device with 10.9.0.1/24, reached over
// a veth pair at outer.2 port 51820 from outer.1 in the test's namespace.
struct PeerNs {
  std::unique_ptr<platform::testing::Netns> netns;
  std::string ns, veth, wg, outer;
  std::filesystem::path dir;
  std::unique_ptr<netio::testing::Peer> wireguard;
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN device";
    if (Sh("command -v wireguard-go") != 0 || Sh("command -v wg") != 0 || Sh("command -v ip") != 0)
      GTEST_SKIP() << "wireguard-go, wg or ip is not installed";
    if (std::string why = platform::testing::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // Everything on our side from here on (sockets, tunnels' threads, the commands run) is in
    // this namespace.
    net_.emplace();
    if (!net_->error().empty()) GTEST_SKIP() << "no network namespace of our own: " << net_->error();
    PeerNs& p = StartPeer("", "10.231", peerPriv_, ourPriv_);
    ASSERT_FALSE(HasFailure());
    ns_ = p.ns, veth_ = p.veth, wg_ = p.wg, outer_ = p.outer, dir_ = p.dir;

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(51820);
    inet_pton(AF_INET, (outer_ + ".2").c_str(), &peer.sin_addr);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    ASSERT_FALSE(dev_.IpcSet("private_key=" + Hex(ourPriv_) + "\npublic_key=" + Hex(PublicKey(peerPriv_)) +
                             "\nendpoint=" + outer_ + ".2:51820\npreshared_key=" + Hex(psk_) +
                             "\nallowed_ip=10.9.0.0/24\n"));
  }
  // Starts a peer with private key peerPriv that takes ourPriv's key (and the preshared key)
  // from 10.9.0.2; its veth is named after tag, its outer addresses are in prefix (two octets),
  // one prefix per peer. A failure is fatal to the test; the peer is torn down with the fixture.
  PeerNs& StartPeer(const std::string& tag, const std::string& prefix, const Key& peerPriv, const Key& ourPriv) {
    PeerNs& p = peers_.emplace_back();
    // Short: the name is an interface's too (at most 15 characters).
    p.netns = std::make_unique<platform::testing::Netns>("qwg");
    p.ns = p.netns->name;
    // Both ends live in namespaces no one else uses, ours and the peer's.
    p.veth = "wgo" + tag;
    // wireguard-go's control socket is named after the interface in one directory for all
    // namespaces; the namespace's name is claimed machine-wide, so the interface takes it.
    p.wg = p.ns;
    p.outer = prefix + ".0";
    char dir[] = "/tmp/qvwg-XXXXXX";
    if (::mkdtemp(dir) == nullptr || !p.netns->made()) {
      ADD_FAILURE() << "cannot make a directory or namespace " << p.ns;
      return p;
    }
    p.dir = dir;
    std::ofstream(p.dir / "key") << B64(peerPriv) << "\n";
    std::ofstream(p.dir / "psk") << B64(psk_) << "\n";
    std::string in = "ip netns exec " + p.ns + " ";
    EXPECT_EQ(Sh("ip link add " + p.veth + "a type veth peer name " + p.veth + "b netns " + p.ns), 0);
    EXPECT_EQ(Sh("ip addr add " + p.outer + ".1/30 dev " + p.veth + "a && ip link set " + p.veth + "a up"), 0);
    EXPECT_EQ(Sh(in + "ip addr add " + p.outer + ".2/30 dev " + p.veth + "b && " + in + "ip link set " + p.veth +
                 "b up && " + in + "ip link set lo up"),
              0);
    if (HasFailure()) {
      ADD_FAILURE() << "cannot make namespace " << p.ns;
      return p;
    }
    // wireguard-go in the foreground, so the test owns its process; ended with SIGTERM, so it
    // shuts down in order.
    p.wireguard = std::make_unique<netio::testing::Peer>(
        std::vector<std::string>{"ip", "netns", "exec", p.ns, "wireguard-go", "-f", p.wg},
        netio::testing::PeerOptions{.stop_signal = SIGTERM});
    if (!p.wireguard->started()) {
      ADD_FAILURE() << "cannot start wireguard-go";
      return p;
    }
    for (int i = 0; i < 400 && Sh(in + "ip link show " + p.wg) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Sh(in + "wg set " + p.wg + " private-key " + (p.dir / "key").string() + " listen-port 51820 peer " +
                 B64(PublicKey(ourPriv)) + " preshared-key " + (p.dir / "psk").string() + " allowed-ips 10.9.0.2/32"),
              0);
    EXPECT_EQ(Sh(in + "ip addr add 10.9.0.1/24 dev " + p.wg + " && " + in + "ip link set " + p.wg + " up"), 0);
    return p;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    for (auto& p : peers_) {
      p.wireguard.reset();
      p.netns.reset();  // and the veth pair with it
      if (!p.dir.empty()) std::filesystem::remove_all(p.dir);
    }
    net_.reset();
  }
  void Flush(const Output& o) {
    for (const auto& d : o.datagrams) ASSERT_EQ(::send(fd_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  // Runs the device until a packet arrives for the stack (or the time is up); answers handshakes
  // and ticks the timers on the way.
  std::optional<std::string> Await(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char buf[2048];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
          Output o = dev_.Receive({buf, static_cast<size_t>(n)});
          Flush(o);
          if (!o.packets.empty()) return o.packets[0];
        }
      }
      Flush(dev_.Tick());
    }
    return std::nullopt;
  }

  Key ourPriv_ = Fill(0x11), peerPriv_ = Fill(0x22), psk_ = Fill(0x33);
  std::optional<platform::testing::PrivateNet> net_;
  std::deque<PeerNs> peers_;  // the first is the fixture's own peer, below
  std::string ns_, veth_, wg_, outer_;
  std::filesystem::path dir_;
  int fd_ = -1;
  Device dev_{DeviceOptions{}};
};

TEST_F(Interop, WeInitiateAndPingThePeer) {
  Flush(dev_.Send(Echo("10.9.0.2", "10.9.0.1", 8, 0x5151, "quorvin-interop")));
  auto reply = Await(std::chrono::seconds(10));
  ASSERT_TRUE(reply) << "no echo reply through wireguard-go";
  EXPECT_EQ(static_cast<uint8_t>((*reply)[20]), 0);  // echo reply
  EXPECT_EQ(reply->substr(12, 4), (*base::net::ParseAddr("10.9.0.1")).Bytes());
  EXPECT_EQ(reply->substr(28), "quorvin-interop");
  // A larger packet both ways on the same session.
  std::string big(1200, 'b');
  Flush(dev_.Send(Echo("10.9.0.2", "10.9.0.1", 8, 0x5152, big)));
  auto reply2 = Await(std::chrono::seconds(5));
  ASSERT_TRUE(reply2);
  EXPECT_EQ(reply2->substr(28), big);
}

TEST_F(Interop, PeerInitiatesAndWeAnswer) {
  // The peer learns our endpoint and a UDP client behind it sends first: we answer its
  // handshake as responder, then its datagram.
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len), 0);
  ASSERT_EQ(Sh("ip netns exec " + ns_ + " wg set " + wg_ + " peer " + B64(PublicKey(ourPriv_)) + " endpoint " + outer_ +
               ".1:" + std::to_string(ntohs(self.sin_port))),
            0);
  NsProgram client(ns_, dir_ / "client.py",
                   "import socket\n"
                   "s = socket.socket(2, 2); s.bind(('10.9.0.1', 9999)); s.settimeout(10)\n"
                   "print('sending', flush=True)\n"
                   "s.sendto(b'hello', ('10.9.0.2', 7777)); print(s.recv(100).decode(), flush=True)\n");
  ASSERT_TRUE(client.ok() && client.Line(kUntilItEnds) == "sending") << "the client did not start";
  auto req = Await(std::chrono::seconds(10));
  std::string answer;
  if (req && req->size() == 33 && req->substr(28) == "hello") {
    answer = req->substr(0, 20) + req->substr(22, 2) + req->substr(20, 2) + std::string("\0\15\0\0", 4) + "olleh";
    answer.replace(12, 4, req->substr(16, 4));
    answer.replace(16, 4, req->substr(12, 4));
    answer[10] = answer[11] = 0;
    uint16_t h = Checksum(answer.substr(0, 20));
    answer[10] = static_cast<char>(h >> 8);
    answer[11] = static_cast<char>(h);
    Flush(dev_.Send(answer));
  }
  const std::string line = client.Line(kUntilItEnds);
  ASSERT_TRUE(req) << "no datagram from behind wireguard-go";
  ASSERT_FALSE(answer.empty()) << "unexpected packet from the peer";
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line, "olleh");
}


TEST_F(Interop, TunnelCarriesTraceProbes) {
  // The namespace routes on toward the veth's far end, so ttl 1 expires at the peer.
  ASSERT_EQ(Sh("ip netns exec " + ns_ + " sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'"), 0);
  auto stack = std::make_shared<FakeStack>();
  auto mux = std::make_shared<traceMux>(stack, *base::net::ParseAddr("10.9.0.2"));
  auto tunnel = Tunnel::Start(mux,
                              "private_key=" + Hex(ourPriv_) + "\npublic_key=" + Hex(PublicKey(peerPriv_)) +
                                  "\nendpoint=" + outer_ + ".2:51820\npreshared_key=" + Hex(psk_) +
                                  "\nallowed_ip=10.9.0.0/24\nallowed_ip=" + outer_ + ".0/30\n");
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  auto reached = mux->traceProbe(base::Context(), *base::net::ParseAddr("10.9.0.1"), 64, base::time::Second * 10);
  ASSERT_TRUE(reached);
  EXPECT_FALSE(reached->Timeout);
  EXPECT_TRUE(reached->Reached);
  EXPECT_EQ(reached->Responder.String(), "10.9.0.1");
  auto hop = mux->traceProbe(base::Context(), *base::net::ParseAddr(outer_ + ".1"), 1, base::time::Second * 10);
  ASSERT_TRUE(hop);
  EXPECT_FALSE(hop->Timeout);
  EXPECT_FALSE(hop->Reached);
  EXPECT_EQ(hop->Responder.String(), "10.9.0.1");  // time exceeded from the peer
  (*tunnel)->Close();
  EXPECT_EQ(mux->traceProbe(base::Context(), *base::net::ParseAddr("10.9.0.1"), 64, base::time::Second).error().text(),
            "tunnel device closed");
}

TEST_F(Interop, StackDialsTCPThroughTheTunnel) {
  // An echo server inside the namespace, on the peer's tunnel address.
  NsProgram server(ns_, dir_ / "echo.py",
                   "import socket\n"
                   "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "s.bind(('10.9.0.1', 7070)); s.listen(1); print('up', flush=True); c, _ = s.accept()\n"
                   "while True:\n d = c.recv(65536)\n if not d: break\n c.sendall(d)\n"
                   "c.close()\n");
  ASSERT_TRUE(server.ok() && server.Line(kUntilItEnds) == "up") << "the echo server did not start";
  auto stack = netStack::Create({*base::net::ParseAddr("10.9.0.2")}, {*base::net::ParseAddr("10.9.0.1")}, 1420);
  ASSERT_TRUE(stack) << stack.error().text();
  auto mux = std::make_shared<traceMux>(*stack, *base::net::ParseAddr("10.9.0.2"));
  auto tunnel = Tunnel::Start(mux, "private_key=" + Hex(ourPriv_) + "\npublic_key=" + Hex(PublicKey(peerPriv_)) +
                                       "\nendpoint=" + outer_ + ".2:51820\npreshared_key=" + Hex(psk_) +
                                       "\nallowed_ip=10.9.0.0/24\n");
  ASSERT_TRUE(tunnel) << tunnel.error().text();

  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 20);
  auto conn = (*stack)->DialTCP(ctx, {*base::net::ParseAddr("10.9.0.1"), 7070});
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->RemoteAddr().String(), "10.9.0.1:7070");
  // More than the window and many segments of the tunnel's MTU, both ways.
  std::string sent;
  for (int i = 0; sent.size() < 200000; ++i) sent += std::to_string(i) + ",";
  ASSERT_FALSE((*conn)->Write(ctx, sent));
  std::string got;
  char buf[4096];
  while (got.size() < sent.size()) {
    auto n = (*conn)->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().text();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, sent);
  ASSERT_FALSE((*conn)->Close());

  // A closed port inside the tunnel is the target's refusal.
  auto refused = (*stack)->DialTCP(ctx, {*base::net::ParseAddr("10.9.0.1"), 7071});
  ASSERT_FALSE(refused);
  auto reason = proxy::ProxyReason(classifyTunnelError(refused.error()));
  EXPECT_EQ(reason.code, 2) << refused.error().text();
  EXPECT_TRUE(reason.at_target);
  EXPECT_NE(refused.error().text().find("connection refused"), std::string::npos);

  // A closed UDP port: the peer's port unreachable is a refusal at the target, not a time-out.
  auto udp = (*stack)->DialUDP({*base::net::ParseAddr("10.9.0.1"), 7071});
  ASSERT_TRUE(udp) << udp.error().text();
  ASSERT_FALSE((*udp)->Write(ctx, "anyone?"));
  char ubuf[64];
  auto none = (*udp)->Read(ctx, ubuf);
  ASSERT_FALSE(none);
  auto ureason = proxy::ProxyReason(classifyTunnelError(none.error()));
  EXPECT_EQ(ureason.code, 2) << none.error().text();
  EXPECT_TRUE(ureason.at_target);

  // Nobody answers at 10.9.0.7: the dial times out with the caller's deadline.
  auto [short_ctx, c2] = base::context::WithTimeout(base::Context(), base::time::Millisecond * 1500);
  auto silent = (*stack)->DialTCP(short_ctx, {*base::net::ParseAddr("10.9.0.7"), 80});
  ASSERT_FALSE(silent);
  EXPECT_EQ(proxy::ProxyReason(classifyTunnelError(silent.error())).code, 81) << silent.error().text();
  (*tunnel)->Close();
}

// 200 KB echoed through a path that drops, reorders, or both, over IPv4 and IPv6: every byte
// comes back once and in order, and our FIN reaches the server. Each case brings up its own
// relay, stack and tunnel toward the same peer.
TEST_F(Interop, TCPEchoSurvivesLossOnThePath) {
  std::string in = "ip netns exec " + ns_ + " ";
  ASSERT_EQ(Sh(in + "ip addr add fd00:9::1/64 dev " + wg_ + " nodad"), 0);
  ASSERT_EQ(Sh(in + "wg set " + wg_ + " peer " + B64(PublicKey(ourPriv_)) + " allowed-ips 10.9.0.2/32,fd00:9::2/128"),
            0);
  // An echo server on each family of the peer's tunnel addresses; it says "done" and the
  // family once a connection has ended with our FIN.
  NsProgram server(ns_, dir_ / "echo.py",
                   "import socket, threading\n"
                   "def serve(s, fam):\n"
                   "  while True:\n"
                   "    c, _ = s.accept()\n"
                   "    while True:\n"
                   "      d = c.recv(65536)\n"
                   "      if not d: break\n"
                   "      c.sendall(d)\n"
                   "    c.close(); print('done', fam, flush=True)\n"
                   "for fam, addr in ((socket.AF_INET, '10.9.0.1'), (socket.AF_INET6, 'fd00:9::1')):\n"
                   "  s = socket.socket(fam, socket.SOCK_STREAM)\n"
                   "  s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "  s.bind((addr, 7075)); s.listen(4)\n"
                   "  threading.Thread(target=serve, args=(s, 4 if fam == socket.AF_INET else 6)).start()\n"
                   "print('up', flush=True)\n");
  ASSERT_TRUE(server.ok() && server.Line(kUntilItEnds) == "up") << "the echo server did not start";

  std::string sent;
  for (int i = 0; sent.size() < 200000; ++i) sent += std::to_string(i) + ",";
  struct Case {
    std::string name;
    int dropPct, holdPct;
  } cases[] = {{"loss", 3, 0}, {"reordering", 0, 10}, {"loss and reordering", 3, 10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LossyRelay relay(outer_ + ".2", 51820, 58, tc.dropPct, tc.holdPct);
    ASSERT_TRUE(relay.ok());
    auto stack = netStack::Create({*base::net::ParseAddr("10.9.0.2"), *base::net::ParseAddr("fd00:9::2")},
                                  {*base::net::ParseAddr("10.9.0.1")}, 1420);
    ASSERT_TRUE(stack) << stack.error().text();
    auto mux = std::make_shared<traceMux>(*stack, *base::net::ParseAddr("10.9.0.2"));
    auto tunnel = Tunnel::Start(mux, "private_key=" + Hex(ourPriv_) + "\npublic_key=" + Hex(PublicKey(peerPriv_)) +
                                         "\nendpoint=" + relay.Endpoint() + "\npreshared_key=" + Hex(psk_) +
                                         "\nallowed_ip=10.9.0.0/24\nallowed_ip=fd00:9::/64\n");
    ASSERT_TRUE(tunnel) << tunnel.error().text();
    for (const char* target : {"10.9.0.1", "fd00:9::1"}) {
      SCOPED_TRACE(target);
      auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 60);
      auto conn = (*stack)->DialTCP(ctx, {*base::net::ParseAddr(target), 7075});
      ASSERT_TRUE(conn) << conn.error().text();
      ASSERT_FALSE((*conn)->Write(ctx, sent));
      std::string got;
      char buf[4096];
      while (got.size() < sent.size()) {
        auto n = (*conn)->Read(ctx, buf);
        ASSERT_TRUE(n) << n.error().text() << " after " << got.size() << " bytes";
        got.append(buf, *n);
      }
      EXPECT_TRUE(got == sent) << "echo differs from what was sent, first at byte "
                               << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
      ASSERT_FALSE((*conn)->Close());
      EXPECT_EQ(server.Line(std::chrono::seconds(60)), std::string("done ") + (target[0] == 'f' ? "6" : "4"))
          << "our FIN did not reach the server";
    }
    // The path did what the case says, so retransmission and the out-of-order queue were used.
    if (tc.dropPct > 0) EXPECT_GT(relay.dropped(), 0);
    if (tc.holdPct > 0) EXPECT_GT(relay.reordered(), 0);
    (*tunnel)->Close();
  }
}

// A "wireguard" proxy toward the peer at outer.2 with our key ours and the peer's key peers,
// tunnel addresses 10.9.0.2 and fd00:9::2.
protocol::config::ProxySpec WireGuardProxy(const std::string& id, const Key& ours, const Key& peers, const Key& psk,
                                           const std::string& outer) {
  protocol::config::ProxySpec p;
  p.ID = id;
  p.Type = "wireguard";
  p.ConfigSerial = 1;
  p.WGPrivateKey = B64(ours);
  p.WGPeerPublicKey = B64(PublicKey(peers));
  p.WGPresharedKey = B64(psk);
  p.WGEndpoint = outer + ".2:51820";
  p.WGAllowedIPs = "10.9.0.0/24,fd00:9::/64";
  p.WGLocalAddrs = "10.9.0.2/32,fd00:9::2/128";
  return p;
}

// Two tunnels up at once in one process, each with its own stack and its own wireguard-go peer,
// and the same addresses inside both (10.9.0.2 talking to 10.9.0.1): each carries a 200 KB echo
// at the same time as the other, and every connection and datagram meets its own peer only.
TEST_F(Interop, TwoTunnelsAtOnceKeepTheirTrafficApart) {
  Key ourPriv2 = Fill(0x44), peerPriv2 = Fill(0x55);
  PeerNs& second = StartPeer("b", "10.232", peerPriv2, ourPriv2);
  ASSERT_FALSE(HasFailure());
  // Each peer's servers answer with its name: a greeting before the echo, a prefix on datagrams.
  auto named = [](const std::string& name) {
    return "import socket, threading\n"
           "name = b'" + name + "'\n"
           "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('10.9.0.1', 7077))\n"
           "def udp():\n"
           "  while True:\n"
           "    d, a = u.recvfrom(2048); u.sendto(name + b':' + d, a)\n"
           "threading.Thread(target=udp, daemon=True).start()\n"
           "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind(('10.9.0.1', 7076)); s.listen(1); print('up', flush=True)\n"
           "c, _ = s.accept(); c.sendall(name + b'\\n')\n"
           "while True:\n"
           "  d = c.recv(65536)\n"
           "  if not d: break\n"
           "  c.sendall(d)\n"
           "c.close(); print('done', flush=True)\n";
  };
  NsProgram one(ns_, dir_ / "named.py", named("one")), two(second.ns, second.dir / "named.py", named("two"));
  ASSERT_TRUE(one.ok() && one.Line(kUntilItEnds) == "up");
  ASSERT_TRUE(two.ok() && two.Line(kUntilItEnds) == "up");

  proxy::Manager m(guard::Guard::New(probepolicy::Default(), true), withWireGuard(proxy::DefaultRegistry()));
  m.Apply({WireGuardProxy("wg1", ourPriv_, peerPriv_, psk_, outer_),
           WireGuardProxy("wg2", ourPriv2, peerPriv2, psk_, second.outer)});
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 60);
  auto run = [&, ctx = ctx](const std::string& id, const std::string& name) {
    SCOPED_TRACE(id);
    auto d = m.Dialer(ctx, id);
    ASSERT_TRUE(d) << d.error().text();
    auto conn = (*d)->DialContext(ctx, "tcp", "10.9.0.1:7076");
    ASSERT_TRUE(conn) << conn.error().text();
    std::string sent;
    for (int i = 0; sent.size() < 200000; ++i) sent += name + "-" + std::to_string(i) + ",";
    ASSERT_FALSE((*conn)->Write(ctx, sent));
    std::string want = name + "\n" + sent, got;
    char buf[4096];
    while (got.size() < want.size()) {
      auto n = (*conn)->Read(ctx, buf);
      ASSERT_TRUE(n) << n.error().text() << " after " << got.size() << " bytes";
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == want) << "the echo is not this tunnel's own, from byte "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    auto udp = (*d)->DialContext(ctx, "udp", "10.9.0.1:7077");
    ASSERT_TRUE(udp) << udp.error().text();
    ASSERT_FALSE((*udp)->Write(ctx, "who"));
    auto un = (*udp)->Read(ctx, buf);
    ASSERT_TRUE(un) << un.error().text();
    EXPECT_EQ(std::string(buf, *un), name + ":who");
    ASSERT_FALSE((*conn)->Close());
  };
  auto first = std::async(std::launch::async, run, "wg1", "one");
  auto other = std::async(std::launch::async, run, "wg2", "two");
  first.get();
  other.get();
  EXPECT_EQ(one.Line(std::chrono::seconds(30)), "done");
  EXPECT_EQ(two.Line(std::chrono::seconds(30)), "done");
  m.Close();
}

// The SYN our stack sends offers the tunnel's MTU less the IP and TCP headers (40 bytes over
// IPv4, 60 over IPv6) as its MSS, and the peer sends segments of that size. The MTUs are below
// the peer's own (1420), so the size the peer takes can only come from our offer.
TEST_F(Interop, PeerTakesTheMSSOfTheTunnel) {
  std::string in = "ip netns exec " + ns_ + " ";
  ASSERT_EQ(Sh(in + "ip addr add fd00:9::1/64 dev " + wg_ + " nodad"), 0);
  ASSERT_EQ(Sh(in + "wg set " + wg_ + " peer " + B64(PublicKey(ourPriv_)) + " allowed-ips 10.9.0.2/32,fd00:9::2/128"),
            0);
  // The MSS of each connection accepted, as the peer's socket has it.
  NsProgram server(ns_, dir_ / "mss.py",
                   "import socket, threading\n"
                   "def serve(s, fam):\n"
                   "  while True:\n"
                   "    c, _ = s.accept()\n"
                   "    print('mss', fam, c.getsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG), flush=True)\n"
                   "    c.close()\n"
                   "for fam, addr in ((socket.AF_INET, '10.9.0.1'), (socket.AF_INET6, 'fd00:9::1')):\n"
                   "  s = socket.socket(fam, socket.SOCK_STREAM)\n"
                   "  s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "  s.bind((addr, 7078)); s.listen(4)\n"
                   "  threading.Thread(target=serve, args=(s, 4 if fam == socket.AF_INET else 6)).start()\n"
                   "print('up', flush=True)\n");
  ASSERT_TRUE(server.ok() && server.Line(kUntilItEnds) == "up") << "the server did not start";
  for (int mtu : {1280, 1400}) {
    SCOPED_TRACE(mtu);
    proxy::Manager m(guard::Guard::New(probepolicy::Default(), true), withWireGuard(proxy::DefaultRegistry()));
    auto wgProxy = WireGuardProxy("wg", ourPriv_, peerPriv_, psk_, outer_);
    wgProxy.WGMTU = mtu;
    m.Apply({wgProxy});
    auto d = m.Dialer(base::Context(), "wg");
    ASSERT_TRUE(d) << d.error().text();
    auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 20);
    struct Family {
      std::string target, seen;
    } families[] = {{"10.9.0.1:7078", "mss 4 " + std::to_string(mtu - 40)},
                    {"[fd00:9::1]:7078", "mss 6 " + std::to_string(mtu - 60)}};
    for (const auto& f : families) {
      auto conn = (*d)->DialContext(ctx, "tcp", f.target);
      ASSERT_TRUE(conn) << f.target << ": " << conn.error().text();
      EXPECT_EQ(server.Line(std::chrono::seconds(20)), f.seen);
      (void)(*conn)->Close();
    }
    m.Close();
  }
}

TEST_F(Interop, WireGuardProxyRunsProbesInsideTheTunnel) {
  // A TCP and a UDP echo server inside the namespace, on the peer's tunnel address.
  NsProgram server(ns_, dir_ / "probes.py",
                   "import socket, threading\n"
                   "u = socket.socket(2, 2); u.bind(('10.9.0.1', 7072))\n"
                   "def udp():\n while True:\n  d, a = u.recvfrom(2048); u.sendto(d.upper(), a)\n"
                   "threading.Thread(target=udp, daemon=True).start()\n"
                   "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "s.bind(('10.9.0.1', 7073)); s.listen(1); print('up', flush=True); c, _ = s.accept()\n"
                   "while True:\n d = c.recv(65536)\n if not d: break\n c.sendall(d)\n"
                   "print('done', flush=True)\n");
  ASSERT_TRUE(server.ok() && server.Line(kUntilItEnds) == "up") << "the server did not start";

  proxy::Manager m(guard::Guard::New(probepolicy::Default(), true), withWireGuard(proxy::DefaultRegistry()));
  protocol::config::ProxySpec wgProxy = WireGuardProxy("wg1", ourPriv_, peerPriv_, psk_, outer_);
  wgProxy.WGAllowedIPs = "10.9.0.0/24";
  wgProxy.WGLocalAddrs = "10.9.0.2/32";
  wgProxy.WGDNS = "10.9.0.1";
  m.Apply({wgProxy});
  auto d = m.Dialer(base::Context(), "wg1");
  ASSERT_TRUE(d) << d.error().text();
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 20);

  auto conn = (*d)->DialContext(ctx, "tcp", "10.9.0.1:7073");
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_FALSE((*conn)->Write(ctx, "through the tunnel"));
  std::string got;
  char buf[2048];
  while (got.size() < 18) {
    auto n = (*conn)->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().text();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "through the tunnel");  // the server lives until this stream closes

  auto refused = (*d)->DialContext(ctx, "tcp", "10.9.0.1:7074");
  ASSERT_FALSE(refused);
  auto r = proxy::ProxyReason(refused.error());
  EXPECT_TRUE(r.ok && r.code == 2 && r.at_target) << refused.error().text();

  auto udp = (*d)->DialContext(ctx, "udp", "10.9.0.1:7072");
  ASSERT_TRUE(udp) << udp.error().text();
  ASSERT_FALSE((*udp)->Write(ctx, "quiet"));
  auto un = (*udp)->Read(ctx, buf);
  ASSERT_TRUE(un) << un.error().text();
  EXPECT_EQ(std::string(buf, *un), "QUIET");

  auto ping = (*d)->DialPing(ctx, "ping4", "10.9.0.1");
  ASSERT_TRUE(ping) << ping.error().text();
  std::string req = Echo("10.9.0.2", "10.9.0.1", 8, 0, "pingdata").substr(20);
  ASSERT_FALSE((*ping)->Write(ctx, req));
  auto pn = (*ping)->Read(ctx, buf);
  ASSERT_TRUE(pn) << pn.error().text();
  ASSERT_EQ(*pn, req.size());
  EXPECT_EQ(buf[0], 0);  // echo reply
  EXPECT_EQ(std::string(buf + 8, *pn - 8), "pingdata");

  // Nothing answers DNS at 10.9.0.1: a name fails as a lookup failure.
  auto name = (*d)->DialContext(ctx, "tcp", "probe.example:80");
  ASSERT_FALSE(name);
  EXPECT_EQ(proxy::ProxyReason(name.error()).code, 83) << name.error().text();

  auto hop = (*d)->TraceProbe(ctx, *base::net::ParseAddr("10.9.0.1"), 64, base::time::Second * 5);
  ASSERT_TRUE(hop) << hop.error().text();
  EXPECT_TRUE(hop->Reached);
  (void)(*conn)->Close();
  EXPECT_EQ(server.Line(std::chrono::seconds(30)), "done");  // our FIN reached the server
  m.Close();
}

// The same probes over IPv6 inside the tunnel: TCP echo of 200 KB, UDP echo, ping6, an AAAA
// look-up through the tunnel's resolver, and a closed UDP port answered by ICMPv6.
TEST_F(Interop, WireGuardProxyRunsProbesOverIPv6) {
  std::string in = "ip netns exec " + ns_ + " ";
  ASSERT_EQ(Sh(in + "ip addr add fd00:9::1/64 dev " + wg_ + " nodad"), 0);
  ASSERT_EQ(Sh(in + "wg set " + wg_ + " peer " + B64(PublicKey(ourPriv_)) + " allowed-ips 10.9.0.2/32,fd00:9::2/128"),
            0);
  // TCP and UDP echo servers and a resolver that knows six.example only by its IPv6 address.
  NsProgram server(ns_, dir_ / "probes6.py",
                   "import socket, threading, struct\n"
                   "u = socket.socket(10, 2); u.bind(('fd00:9::1', 7072))\n"
                   "def udp():\n while True:\n  d, a = u.recvfrom(2048); u.sendto(d.upper(), a)\n"
                   "threading.Thread(target=udp, daemon=True).start()\n"
                   "n = socket.socket(10, 2); n.bind(('fd00:9::1', 53))\n"
                   "def dns():\n while True:\n  q, a = n.recvfrom(512); end = q.index(b'\\0', 12) + 5\n"
                   "  t = struct.unpack('!H', q[end-4:end-2])[0]\n"
                   "  ans = b'\\xc0\\x0c\\0\\x1c\\0\\x01\\0\\0\\0\\x3c\\0\\x10' + "
                   "socket.inet_pton(10, 'fd00:9::1') if t == 28 else b''\n"
                   "  n.sendto(q[:2] + b'\\x81\\x80' + q[4:6] + struct.pack('!HHH', 1 if ans else 0, 0, 0) + "
                   "q[12:end] + ans, a)\n"
                   "threading.Thread(target=dns, daemon=True).start()\n"
                   "s = socket.socket(10, 1); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "s.bind(('fd00:9::1', 7073)); s.listen(1); print('up', flush=True); c, _ = s.accept()\n"
                   "while True:\n d = c.recv(65536)\n if not d: break\n c.sendall(d)\n"
                   "print('done', flush=True)\n");
  ASSERT_TRUE(server.ok() && server.Line(kUntilItEnds) == "up") << "the server did not start";

  proxy::Manager m(guard::Guard::New(probepolicy::Default(), true), withWireGuard(proxy::DefaultRegistry()));
  protocol::config::ProxySpec wgProxy = WireGuardProxy("wg6", ourPriv_, peerPriv_, psk_, outer_);
  wgProxy.WGDNS = "fd00:9::1";
  m.Apply({wgProxy});
  auto d = m.Dialer(base::Context(), "wg6");
  ASSERT_TRUE(d) << d.error().text();
  auto [ctx, cancel] = base::context::WithTimeout(base::Context(), base::time::Second * 30);

  auto conn = (*d)->DialContext(ctx, "tcp", "[fd00:9::1]:7073");
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->LocalAddr().addr.String(), "fd00:9::2");
  std::string sent;
  for (int i = 0; sent.size() < 200000; ++i) sent += std::to_string(i) + ",";
  ASSERT_FALSE((*conn)->Write(ctx, sent));
  std::string got;
  char buf[4096];
  while (got.size() < sent.size()) {
    auto n = (*conn)->Read(ctx, buf);
    ASSERT_TRUE(n) << n.error().text();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, sent);

  // The name has an AAAA record only; the UDP echo answers through it.
  auto udp = (*d)->DialContext(ctx, "udp", "six.example:7072");
  ASSERT_TRUE(udp) << udp.error().text();
  ASSERT_FALSE((*udp)->Write(ctx, "quiet"));
  auto un = (*udp)->Read(ctx, buf);
  ASSERT_TRUE(un) << un.error().text();
  EXPECT_EQ(std::string(buf, *un), "QUIET");

  auto closed = (*d)->DialContext(ctx, "udp", "[fd00:9::1]:7071");
  ASSERT_TRUE(closed) << closed.error().text();
  ASSERT_FALSE((*closed)->Write(ctx, "anyone?"));
  auto none = (*closed)->Read(ctx, buf);
  ASSERT_FALSE(none);
  auto r = proxy::ProxyReason(classifyTunnelError(none.error()));
  EXPECT_TRUE(r.ok && r.code == 2 && r.at_target) << none.error().text();

  auto ping = (*d)->DialPing(ctx, "ping6", "fd00:9::1");
  ASSERT_TRUE(ping) << ping.error().text();
  std::string req = std::string("\x80\0\0\0\0\0\0\x01", 8) + "pingdata";
  ASSERT_FALSE((*ping)->Write(ctx, req));
  auto pn = (*ping)->Read(ctx, buf);
  ASSERT_TRUE(pn) << pn.error().text();
  ASSERT_EQ(*pn, req.size());
  EXPECT_EQ(static_cast<uint8_t>(buf[0]), 129);  // echo reply
  EXPECT_EQ(std::string(buf + 8, *pn - 8), "pingdata");

  (void)(*conn)->Close();
  EXPECT_EQ(server.Line(std::chrono::seconds(30)), "done");
  m.Close();
}

TEST(Tunnel, StartFailures) {
  auto stack = std::make_shared<FakeStack>();
  auto bad = Tunnel::Start(stack, "private_key=zz\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("apply tunnel config: ", 0), 0u);
  auto noEndpoint = Tunnel::Start(std::make_shared<FakeStack>(), "allowed_ip=10.0.0.0/8\n");
  ASSERT_FALSE(noEndpoint);
  EXPECT_EQ(noEndpoint.error().text().rfind("bring tunnel up: ", 0), 0u);
}

}  // namespace
}  // namespace quorvin::agent::wireguard
