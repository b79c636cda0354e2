/*
 * Tests the DNS collector end to end by calling runTarget directly with a probe due a minute
 * ahead. A scripted loopback responder drives answers, rcodes, truncation, mismatched replies and
 * silence over UDP and TCP. Further tests cover DoH URLs and HTTP status, a proxied monitor, a
 * denied literal, and system-resolver labels. When the tools are installed, unbound and a python
 * server act as real resolvers over UDP, TCP, DoT and DoH. Each run reads Metrics[0] as ok,
 * Metrics[1] as the error class with its labels, and Metrics[2], on success, as the resolve time.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "agent/internal/collector/dns.h"
#include "agent/internal/collector/names.h"
#include "agent/internal/netio/testing.h"
#include "agent/internal/netio/testing_peer.h"
#include "agent/internal/platform/testing.h"

namespace quorvin::agent::collector {
namespace {

namespace net = base::net;

// Answers every query on 127.0.0.1 (UDP and TCP on the same port) with what answer() makes of it.
class Responder {
 public:
  using Answer = std::function<std::vector<std::string>(const dnsmsg::Message&)>;  // datagrams to send back

  // The script is fixed before the serving thread starts, so that thread reads it without a lock.
  explicit Responder(Answer answer) : answer_(std::move(answer)) {
    // The TCP listener's port may be another process's UDP port: then a new listener.
    for (int tries = 0; tries < 100 && udp_ < 0; ++tries) {
      // Each try replaces the previous listener, so the UDP bind always targets the port of the
      // listener that is kept.
      tcp_ = std::make_unique<netio::testing::Listener>();
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sin.sin_port = htons(tcp_->port());
      // On a failed bind the UDP socket is closed and udp_ stays -1, so the loop runs again, at
      // most 100 times.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
        udp_ = fd;
      } else {
        ::close(fd);
      }
    }
    // The failure is recorded but the serving thread still starts; poll ignores a negative
    // descriptor, so the UDP slot then never fires.
    if (udp_ < 0) ADD_FAILURE() << "bind udp";
    t_ = std::thread([this] { serve(); });
  }
  // stop_ is atomic because serve reads it on its own thread; the join returns once the current 50
  // ms poll and any reply in progress end.
  ~Responder() {
    stop_ = true;
    t_.join();
    ::close(udp_);
  }
  uint16_t port() const { return tcp_->port(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_->fd(), POLLIN, 0}};
      // The 50 ms poll time-out lets the loop see stop_ regularly; a time-out and a poll error are
      // both just retried.
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        char buf[1500];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A failed recvfrom returns a negative count, which is decoded as an empty buffer instead
        // of a negative length; a query that does not decode gets no reply.
        auto q = dnsmsg::Decode(std::string_view(buf, n > 0 ? n : 0));
        if (!q) continue;
        // Every datagram answer() returns goes to the sender, so one query can draw several
        // replies, as the spoofed case needs.
        for (const std::string& d : answer_(*q)) ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
      // One query per TCP connection: read the two-byte length, then that many bytes, answer, and
      // close.
      if (p[1].revents & POLLIN) {
        int fd = tcp_->Accept();
        unsigned char len[2];
        if (::read(fd, len, 2) == 2) {
          // The length prefix is big-endian: bytes 0x01 0x02 give 258.
          std::string q((len[0] << 8) | len[1], '\0');
          size_t got = 0;
          while (got < q.size()) {
            ssize_t r = ::read(fd, q.data() + got, q.size() - got);
            // If the peer closes early, the bytes read so far are still handed to Decode.
            if (r <= 0) break;
            got += r;
          }
          auto m = dnsmsg::Decode(q);
          if (m) {
            for (const std::string& d : answer_(*m)) {
              // Each answer gets its own two-byte length prefix; an empty answer becomes the bare
              // prefix 0x00 0x00, the zero-length frame ZeroLengthOnTCPAndLongNames sends.
              std::string framed = {static_cast<char>(d.size() >> 8), static_cast<char>(d.size() & 0xff)};
              (void)!::send(fd, (framed + d).data(), framed.size() + d.size(), MSG_NOSIGNAL);
            }
          }
        }
        ::close(fd);
      }
    }
  }
  Answer answer_;
  std::unique_ptr<netio::testing::Listener> tcp_;
  int udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// A reply to q with rcode and the given answer records.
std::string Reply(const dnsmsg::Message& q, uint8_t rcode, std::vector<dnsmsg::Resource> answers = {},
                  bool tc = false) {
  // The header and questions are copied from q, so the reply matches the query unless the caller
  // altered q first, which is how the spoofed case builds its mismatched replies.
  dnsmsg::Message r;
  r.header = q.header;
  r.header.response = true;
  r.header.rcode = rcode;
  r.header.truncated = tc;
  r.questions = q.questions;
  r.answers = std::move(answers);
  return *dnsmsg::Encode(r);
}

// An A record for the question's own name, at an address from the documentation range.
dnsmsg::Resource A(const dnsmsg::Message& q) {
  return dnsmsg::Resource{.name = q.questions[0].name, .type = dnsmsg::kTypeA, .addr = *net::ParseAddr("192.0.2.1")};
}
// A CNAME for the question's name; asked for A, the collector reports it as "no A record", class
// 43.
dnsmsg::Resource CNAME(const dnsmsg::Message& q) {
  return dnsmsg::Resource{.name = q.questions[0].name, .type = dnsmsg::kTypeCNAME, .target = "other.test."};
}

struct Fixture {
  std::shared_ptr<const guard::Guard> guard =
      std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  // No proxy manager, no gate and an empty effective permission set.
  DNSCollector c{guard, nullptr, nullptr, {}};
  collector::Result Run(const config::ProbeTarget& m) {
    // runTarget is called directly, bypassing Collect and the scheduler; NextDue a minute ahead
    // keeps the run's deadline far off.
    scheduledProbe run{.Target = m, .Key = m.MonitorID, .NextDue = base::time::Now().Add(base::time::Second * 60),
                       .token = 1};
    return c.runTarget(Context(), run).result;
  }
};

config::ProbeTarget Monitor(std::string name, uint16_t port, std::string proto = "udp", std::string type = "A") {
  config::ProbeTarget m{.MonitorID = "mon_dns", .Kind = "dns", .Target = std::move(name), .ConfigSerial = 1};
  m.Params.ResolverServer = "127.0.0.1";
  m.Params.ResolverPort = port;
  m.Params.ResolverProtocol = std::move(proto);
  m.Params.RecordType = std::move(type);
  m.Params.TimeoutMs = 800;
  return m;
}

TEST(DNS, ScriptedAnswers) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const dnsmsg::Message&)> answer;
    // Compared with metric values, which are doubles.
    double ok, code;
    const char* detail;
  };
  // Expected classes: NXDOMAIN 41, REFUSED 2, SERVFAIL 42, other rcodes keep their number as
  // detail "RCODE n", and TC with no answers is 4 while TC with an A record still succeeds.
  const Case cases[] = {
      {"answer", [](const dnsmsg::Message& q) { return std::vector{Reply(q, 0, {A(q)})}; }, 1, 0, nullptr},
      {"nxdomain", [](const dnsmsg::Message& q) { return std::vector{Reply(q, 3)}; }, 0, 41, "NXDOMAIN"},
      {"refused", [](const dnsmsg::Message& q) { return std::vector{Reply(q, 5)}; }, 0, 2, "REFUSED"},
      {"servfail", [](const dnsmsg::Message& q) { return std::vector{Reply(q, 2)}; }, 0, 42, "SERVFAIL"},
      {"rcode 9", [](const dnsmsg::Message& q) { return std::vector{Reply(q, 9)}; }, 0, 9, "RCODE 9"},
      {"cname only", [](const dnsmsg::Message& q) { return std::vector{Reply(q, 0, {CNAME(q)})}; }, 0, 43,
       "no A record"},
      {"tc without answer", [](const dnsmsg::Message& q) { return std::vector{Reply(q, 0, {}, true)}; }, 0, 4,
       "truncated response (TC set), answer incomplete"},
      {"tc with answer", [](const dnsmsg::Message& q) { return std::vector{Reply(q, 0, {A(q)}, true)}; }, 1, 0,
       nullptr},
      // A reply with another ID and one for another name come first; the matching one still counts.
      {"spoofed first",
       [](const dnsmsg::Message& q) {
         dnsmsg::Message other = q;
         // Flipping bits of the ID gives a reply that must not match the query.
         other.header.id ^= 0x5555;
         dnsmsg::Message name = q;
         // Same ID but another question name, the second kind of reply that must not match.
         name.questions[0].name = "evil.test.";
         // The matching reply is third, after two NXDOMAIN replies that would fail the run if
         // either were accepted.
         return std::vector{Reply(other, 3), Reply(name, 3), Reply(q, 0, {A(q)})};
       },
       1, 0, nullptr},
      {"silence", [](const dnsmsg::Message&) { return std::vector<std::string>{}; }, 0, 1, nullptr},
  };
  for (const char* proto : {"udp", "tcp"}) {
    for (const Case& c : cases) {
      // Over TCP the scripted server closes instead of staying silent, and one answer is read.
      if (std::string(proto) == "tcp" && (std::string(c.name) == "spoofed first" || std::string(c.name) == "silence")) continue;
      // A fresh responder and fixture for each case, so no socket or client state carries over
      // between cases.
      Responder r(c.answer);
      Fixture f;
      collector::Result res = f.Run(Monitor("www.test", r.port(), proto));
      // Asserted first so the indexing below cannot run past the metrics.
      ASSERT_GE(res.Metrics.size(), 2u) << proto << " " << c.name;
      EXPECT_EQ(res.Metrics[0].Value, c.ok) << proto << " " << c.name;
      EXPECT_EQ(res.Metrics[1].Value, c.code) << proto << " " << c.name;
      if (c.detail) {
        EXPECT_EQ(res.Metrics[1].Labels["detail"], c.detail) << proto << " " << c.name;
      }
      // Failed runs carry the resolver as host:port and the protocol as labels, and exactly one
      // event naming the target; successful runs carry a third metric, the resolve time.
      if (c.ok == 0) {
        EXPECT_EQ(res.Metrics[1].Labels["resolver"], "127.0.0.1:" + std::to_string(r.port()));
        EXPECT_EQ(res.Metrics[1].Labels["resolver_protocol"], proto);
        ASSERT_EQ(res.Events.size(), 1u);
        EXPECT_EQ(res.Events[0].Message, "DNS resolve failed: www.test");
      } else {
        EXPECT_EQ(res.Metrics[2].Kind, kDNSResolveMs);
      }
    }
  }
}

TEST(DNS, ZeroLengthOnTCPAndLongNames) {
  // Every query is answered with one empty message, which over TCP is a zero-length frame.
  Responder r([](const dnsmsg::Message&) { return std::vector<std::string>{""}; });
  Fixture f;
  collector::Result res = f.Run(Monitor("www.test", r.port(), "tcp"));
  EXPECT_EQ(res.Metrics[1].Value, 9);
  EXPECT_EQ(res.Metrics[1].Labels["detail"], "malformed DNS response length");
  // A 300-character single label exceeds the 63-byte DNS label limit, so building the query fails
  // and class 9 comes from there without any exchange.
  res = f.Run(Monitor(std::string(300, 'a'), r.port()));
  EXPECT_EQ(res.Metrics[1].Value, 9);
}

TEST(DNS, URLsLabelsAndProxies) {
  // Port 443 is left out of the URL, port 0 is treated the same way, an IPv6 literal is bracketed,
  // and a server already given as a URL is used as it stands, port ignored.
  EXPECT_EQ(dohURL("dns.test", 8443), "https://dns.test:8443/dns-query");
  EXPECT_EQ(dohURL("dns.test", 443), "https://dns.test/dns-query");
  EXPECT_EQ(dohURL("2001:db8::1", 0), "https://[2001:db8::1]/dns-query");
  EXPECT_EQ(dohURL("https://x.test/q", 8443), "https://x.test/q");

  // DoH over plain http against a scripted server answering 404.
  netio::testing::Listener http;
  // Serves exactly one request, so the join below returns only after the collector's request
  // arrived and got its 404.
  std::thread srv([&] {
    int fd = http.Accept();
    char buf[2048];
    (void)!::read(fd, buf, sizeof buf);
    const char resp[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    (void)!::send(fd, resp, sizeof resp - 1, MSG_NOSIGNAL);
    ::close(fd);
  });
  Fixture f;
  config::ProbeTarget doh = Monitor("www.test", 0, "doh");
  // A full http URL as the server makes the DoH client speak plain HTTP to the listener; the port
  // 0 from Monitor is not used.
  doh.Params.ResolverServer = "http://127.0.0.1:" + std::to_string(http.port()) + "/dns-query";
  collector::Result res = f.Run(doh);
  srv.join();
  // A non-200 status is class 9 with detail "DoH HTTP 404", and the resolver label is the URL
  // exactly as configured.
  EXPECT_EQ(res.Metrics[1].Value, 9);
  EXPECT_EQ(res.Metrics[1].Labels["detail"], "DoH HTTP 404");
  EXPECT_EQ(res.Metrics[1].Labels["resolver"], doh.Params.ResolverServer);

  // A proxied monitor without a resolver server: 85 on the service layer, no resolver labels.
  proxy::Manager pm(guard::Guard::New(probepolicy::Default(), true), proxy::DefaultRegistry());
  pm.Apply({config::ProxySpec{.ID = "p", .Type = "socks5", .ConfigSerial = 1, .Host = "127.0.0.1", .Port = 1}});
  // Shares the fixture's guard but, unlike it, has a proxy manager.
  DNSCollector c(f.guard, &pm, nullptr, {});
  // ProxyID set and ResolverServer cleared: the expected result is class 85 on the service layer,
  // with no resolver label and one "not attempted" event.
  config::ProbeTarget proxied = Monitor("www.test", 53);
  proxied.Params.ResolverServer = "";
  proxied.ProxyID = "p";
  scheduledProbe run{.Target = proxied, .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
  res = c.runTarget(Context(), run).result;
  ASSERT_EQ(res.Metrics.size(), 2u);
  EXPECT_EQ(res.Metrics[1].Value, 85);
  EXPECT_EQ(res.Metrics[1].Layer, kLayerService);
  EXPECT_EQ(res.Metrics[1].Labels.count("resolver"), 0u);
  ASSERT_EQ(res.Events.size(), 1u);
  EXPECT_EQ(res.Events[0].Message, "DNS query not attempted — egress proxy unavailable: www.test");

  // A denied literal resolver is one refusal and nothing else.
  auto strict = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), false));
  DNSCollector s(strict, nullptr, nullptr, {});
  scheduledProbe run2{.Target = Monitor("www.test", 53), .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60),
                      .token = 1};
  res = s.runTarget(Context(), run2).result;
  // A refused literal gives exactly one Blocked entry with kLiteralDenied and no metrics at all,
  // not even ok or code.
  ASSERT_EQ(res.Blocked.size(), 1u);
  EXPECT_EQ(res.Blocked[0].Reason, kLiteralDenied);
  EXPECT_TRUE(res.Metrics.empty());
}

TEST(DNS, SystemResolverLabels) {
  // Nothing answers at [::1]:53 in a network namespace of the test's own, whatever the machine
  // runs there (without root the test has only the machine's).
  platform::testing::PrivateNet net;
  auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  protocol::permission::Set eff;
  eff.Add("network.interface.address.read");
  // The system resolver list is one IPv6 loopback, which the resolver label shows bracketed with
  // port 53.
  DNSCollector one(guard, nullptr, nullptr, eff, DNSOptions{.systemResolvers = [] { return std::vector<std::string>{"::1"}; }});
  // An empty ResolverServer sends the run to the system resolver list; the .invalid name is asked
  // at a place where nothing answers.
  config::ProbeTarget m = Monitor("does-not-exist.invalid", 0);
  m.Params.ResolverServer = "";
  scheduledProbe run{.Target = m, .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
  collector::Result res = one.runTarget(Context(), run).result;
  ASSERT_EQ(res.Metrics.size(), 2u);
  EXPECT_EQ(res.Metrics[1].Value, 4);  // not 41 through the system resolver
  EXPECT_EQ(res.Metrics[1].Labels["resolver"], "[::1]:53");
  // With two system resolvers no single one is named, so the run carries no resolver label.
  DNSCollector two(guard, nullptr, nullptr, eff,
                   DNSOptions{.systemResolvers = [] { return std::vector<std::string>{"10.0.0.1", "10.0.0.2"}; }});
  // The same probe as before, so only the resolver list differs.
  res = two.runTarget(Context(), run).result;
  EXPECT_EQ(res.Metrics[1].Labels.count("resolver"), 0u);
}

}  // namespace
}  // namespace quorvin::agent::collector

namespace quorvin::agent::collector {
namespace {

// unbound as a real resolver: a static zone answered over UDP, TCP and DNS over TLS.
TEST(DNS, AgainstUnbound) {
  if (::access("/usr/sbin/unbound", X_OK) != 0) GTEST_SKIP() << "unbound is not installed";
  // A directory with a generated key and a certificate for dns.test; pem is what the collector is
  // given as its trusted root.
  netio::testing::CertDir certs("quorvin-unbound", {.cn = "dns.test"});
  ASSERT_FALSE(certs.dir.empty());
  ASSERT_FALSE(certs.pem.empty());
  const std::string& d = certs.dir;
  // One port for plain UDP and TCP, the other for DNS over TLS.
  const uint16_t port = netio::testing::UnusedPort(), tlsPort = netio::testing::UnusedPort();
  // unbound listens on both ports and serves TLS on the second with the generated key and
  // certificate. It runs without chroot, user change, pidfile or syslog, and answers a static
  // probe.test zone with A, AAAA, MX and TXT data for a.probe.test and an NS record at the apex.
  std::ofstream(d + "/unbound.conf")
      << "server:\n  interface: 127.0.0.1@" << port << "\n  interface: 127.0.0.1@" << tlsPort
      << "\n  tls-port: " << tlsPort << "\n  tls-service-key: \"" << d << "/key.pem\"\n  tls-service-pem: \"" << d
      << "/cert.pem\"\n  access-control: 127.0.0.0/8 allow\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << d
      << "\"\n  pidfile: \"\"\n  use-syslog: no\n  verbosity: 0\n  local-zone: \"probe.test.\" static\n"
      << "  local-data: \"a.probe.test. IN A 192.0.2.7\"\n  local-data: \"a.probe.test. IN AAAA 2001:db8::7\"\n"
      << "  local-data: \"a.probe.test. IN MX 10 mail.probe.test.\"\n  local-data: \"a.probe.test. IN TXT hello\"\n"
      << "  local-data: \"probe.test. IN NS ns.probe.test.\"\n";
  // Stopped however the test ends, a failed assertion included.
  netio::testing::Peer unbound({"/usr/sbin/unbound", "-d", "-c", d + "/unbound.conf"});
  ASSERT_TRUE(unbound.started());
  const std::string& ca = certs.pem;
  auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  // rootCAPEM makes the DoT client trust the generated certificate.
  DNSCollector c(guard, nullptr, nullptr, {}, DNSOptions{.rootCAPEM = ca});
  auto run = [&](config::ProbeTarget m) {
    scheduledProbe r{.Target = m, .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
    return c.runTarget(Context(), r).result;
  };
  // At most 600 tries 50 ms apart, about 30 seconds, until a UDP A query succeeds; the loop never
  // fails by itself, and the cases below report a server that never came up.
  for (int i = 0; i < 600; ++i) {  // until unbound answers
    collector::Result r = run(Monitor("a.probe.test", port));
    if (!r.Metrics.empty() && r.Metrics[0].Value == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct Case {
    const char* name;
    config::ProbeTarget m;
    double ok, code;
  };
  // A name outside the zone's data is NXDOMAIN, 41; a CNAME asked of a name that has only other
  // types is 43.
  const Case cases[] = {
      {"udp A", Monitor("a.probe.test", port, "udp", "A"), 1, 0},
      {"udp AAAA", Monitor("a.probe.test", port, "udp", "AAAA"), 1, 0},
      {"tcp MX", Monitor("a.probe.test", port, "tcp", "MX"), 1, 0},
      {"tcp NS", Monitor("probe.test", port, "tcp", "NS"), 1, 0},
      {"dot TXT", Monitor("a.probe.test", tlsPort, "dot", "TXT"), 1, 0},
      {"udp NXDOMAIN", Monitor("nope.probe.test", port, "udp", "A"), 0, 41},
      {"udp no CNAME", Monitor("a.probe.test", port, "udp", "CNAME"), 0, 43},
  };
  for (const Case& tc : cases) {
    collector::Result r = run(tc.m);
    ASSERT_GE(r.Metrics.size(), 2u) << tc.name;
    // The detail label, when present, is printed on failure to show why.
    EXPECT_EQ(r.Metrics[0].Value, tc.ok) << tc.name << ": " << (r.Metrics[1].Labels.count("detail") ? r.Metrics[1].Labels.at("detail") : "");
    EXPECT_EQ(r.Metrics[1].Value, tc.code) << tc.name;
  }
}

// A DNS-over-HTTPS responder: python3's HTTP server over TLS with a certificate made by openssl,
// keeping connections open. POST /dns-query answers with a Content-Length, POST /chunked with a
// chunked body; a.probe.test has an A record, every other name is NXDOMAIN. Each new connection
// adds a line to conns.
constexpr char kDoHServer[] = R"PY(
import http.server, ssl, struct, sys
port, cert, key, conns = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

def answer(q):
    i = 12
    labels = []
    while q[i] != 0:
        labels.append(q[i + 1:i + 1 + q[i]].decode())
        i += 1 + q[i]
    question = q[12:i + 5]
    found = ".".join(labels) == "a.probe.test"
    flags = 0x8180 if found else 0x8183
    head = q[0:2] + struct.pack(">HHHHH", flags, 1, 1 if found else 0, 0, 0)
    rr = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([192, 0, 2, 7]) if found else b""
    return head + question + rr

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def setup(self):
        super().setup()
        with open(conns, "a") as f:
            f.write("c\n")
    def log_message(self, *a):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        if self.headers.get("Content-Type") != "application/dns-message":
            self.send_response(415)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        a = answer(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        if self.path == "/chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (a[:5], a[5:]):
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_header("Content-Length", str(len(a)))
            self.end_headers()
            self.wfile.write(a)

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
)PY";

TEST(DNS, OverHTTPSAgainstAResponder) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openssl";
  netio::testing::CertDir certs("quorvin-doh", {.cn = "doh.test"});
  ASSERT_FALSE(certs.dir.empty());
  ASSERT_FALSE(certs.pem.empty());
  const std::string& d = certs.dir;
  // The script is written into the certificate directory and run with the port, certificate, key
  // and connection log path as its arguments.
  std::ofstream(d + "/doh.py") << kDoHServer;
  const uint16_t port = netio::testing::UnusedPort();
  const std::string portText = std::to_string(port), conns = d + "/conns";
  netio::testing::Peer responder({"/usr/bin/python3", d + "/doh.py", portText, certs.cert(), certs.key(), conns},
                                 {.keep_stderr = true});
  ASSERT_TRUE(responder.started());
  // Counts the lines of the conns file, one per connection the server accepted.
  auto connections = [&] {
    std::ifstream f(conns);
    int n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  };

  auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  DNSCollector c(guard, nullptr, nullptr, {}, DNSOptions{.rootCAPEM = certs.pem});
  // ResolverServer is a full URL, so the port 0 from Monitor is unused; the path picks the reply
  // with a Content-Length or the chunked one.
  auto run = [&](std::string name, std::string path) {
    config::ProbeTarget m = Monitor(std::move(name), 0, "doh");
    m.Params.ResolverServer = "https://127.0.0.1:" + portText + path;
    m.Params.TimeoutMs = 3000;
    scheduledProbe r{.Target = m, .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
    return c.runTarget(Context(), r).result;
  };
  // Same warm-up as in AgainstUnbound, here over DoH until the python server listens.
  for (int i = 0; i < 600; ++i) {  // until the responder listens
    collector::Result r = run("a.probe.test", "/dns-query");
    if (!r.Metrics.empty() && r.Metrics[0].Value == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Counted after the warm-up, so the final comparison sees only connections opened by the cases
  // below.
  const int before = connections();
  // At least one connection shows the warm-up reached the server.
  ASSERT_GE(before, 1);

  struct Case {
    const char* name;
    std::string target, path;
    double ok, code;
  };
  const Case cases[] = {
      {"answer with a length", "a.probe.test", "/dns-query", 1, 0},
      {"chunked answer", "a.probe.test", "/chunked", 1, 0},
      {"NXDOMAIN", "nope.probe.test", "/dns-query", 0, 41},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    collector::Result r = run(tc.target, tc.path);
    ASSERT_GE(r.Metrics.size(), 2u);
    EXPECT_EQ(r.Metrics[0].Value, tc.ok) << (r.Metrics[1].Labels.count("detail") ? r.Metrics[1].Labels.at("detail") : "");
    EXPECT_EQ(r.Metrics[1].Value, tc.code);
    // Success gives exactly three metrics with the resolve time last; failure labels the resolver
    // by the URL with its path, and the protocol as doh.
    if (tc.ok == 1) {
      ASSERT_EQ(r.Metrics.size(), 3u);
      EXPECT_EQ(r.Metrics[2].Kind, kDNSResolveMs);
    } else {
      EXPECT_EQ(r.Metrics[1].Labels["resolver"], "https://127.0.0.1:" + portText + tc.path);
      EXPECT_EQ(r.Metrics[1].Labels["resolver_protocol"], "doh");
    }
  }
  // Later runs reused the first run's connection.
  EXPECT_EQ(connections(), before);
}

// unbound's DNS over HTTPS, which it serves over HTTP/2 only: the DoH monitor's client picks "h2"
// by ALPN, and later runs go over the same connection.
TEST(DNS, OverHTTP2AgainstUnbound) {
  if (::access("/usr/sbin/unbound", X_OK) != 0) GTEST_SKIP() << "needs unbound";
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "needs openssl";
  netio::testing::CertDir certs("quorvin-unbound-doh", {.cn = "dns.test"});
  ASSERT_FALSE(certs.dir.empty());
  ASSERT_FALSE(certs.pem.empty());
  const std::string& d = certs.dir;
  const uint16_t port = netio::testing::UnusedPort();
  std::ofstream(d + "/unbound.conf")
      << "server:\n  interface: 127.0.0.1@" << port << "\n  https-port: " << port << "\n  tls-service-key: \"" << d
      << "/key.pem\"\n  tls-service-pem: \"" << d << "/cert.pem\"\n  http-endpoint: \"/dns-query\"\n"
      << "  access-control: 127.0.0.0/8 allow\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << d
      << "\"\n  pidfile: \"\"\n  use-syslog: no\n  verbosity: 0\n  local-zone: \"probe.test.\" static\n"
      << "  local-data: \"a.probe.test. IN A 192.0.2.7\"\n  local-data: \"a.probe.test. IN TXT hello\"\n";
  // Waited for until it listens.
  netio::testing::Peer unbound({"/usr/sbin/unbound", "-d", "-c", d + "/unbound.conf"}, {.port = port});
  ASSERT_TRUE(unbound.started());
  const std::string& ca = certs.pem;
  auto guard = std::make_shared<const guard::Guard>(guard::Guard::New(probepolicy::Default(), true));
  DNSCollector c(guard, nullptr, nullptr, {}, DNSOptions{.rootCAPEM = ca});
  auto run = [&](config::ProbeTarget m) {
    // A longer time-out than Monitor's 800 ms, for TLS and HTTP/2 setup.
    m.Params.TimeoutMs = 3000;
    scheduledProbe r{.Target = m, .Key = "k", .NextDue = base::time::Now().Add(base::time::Second * 60), .token = 1};
    return c.runTarget(Context(), r).result;
  };
  struct Case {
    const char* name;
    config::ProbeTarget m;
    double ok, code;
  };
  const Case cases[] = {
      {"doh A", Monitor("a.probe.test", port, "doh", "A"), 1, 0},
      {"doh TXT", Monitor("a.probe.test", port, "doh", "TXT"), 1, 0},
      {"doh NXDOMAIN", Monitor("nope.probe.test", port, "doh", "A"), 0, 41},
  };
  for (const Case& tc : cases) {
    collector::Result r = run(tc.m);
    ASSERT_GE(r.Metrics.size(), 2u) << tc.name;
    EXPECT_EQ(r.Metrics[0].Value, tc.ok) << tc.name << ": " << (r.Metrics[1].Labels.count("detail") ? r.Metrics[1].Labels.at("detail") : "");
    EXPECT_EQ(r.Metrics[1].Value, tc.code) << tc.name;
  }

  // The protocol, seen through the same kind of client: a query for a.probe.test A.
  httpclient::Client direct(httpclient::Options{
      .dial = [guard](const Context& ctx, std::string_view n, std::string_view a) { return guard->DialContext(ctx, n, a); },
      .root_ca_pem = ca});
  // The explicit length of 30 keeps the embedded zero bytes, where the string would otherwise end
  // at the first one.
  const std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01" "a\x05probe\x04test\x00\x00\x01\x00\x01", 30);
  base::Result<httpclient::Response> resp = direct.Do(
      Context(), {.method = "POST", .url = "https://127.0.0.1:" + std::to_string(port) + "/dns-query",
                  .headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}},
                  .body = query});
  ASSERT_TRUE(resp) << resp.error().text();
  // The client chose HTTP/2, the only version unbound serves DoH over.
  EXPECT_EQ(resp->protocol, "HTTP/2.0");
  EXPECT_EQ(resp->status, 200);
  resp->body->Close();
}

}  // namespace
}  // namespace quorvin::agent::collector
