/*
 * Table tests for the listen helpers. They run resolveListenAddr against a settings service on a
 * temporary database, and check origin and address formatting for bound listeners and loopback
 * origins. They also run container detection against a fake filesystem root with a fake
 * environment. FakeRoot builds the marker files, cgroup text and sys/class/net interfaces that
 * detectContainer reads, and each case gets a fresh root so nothing carries over.
 */
#include "server/listen.h"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "server-core/store/testing/tempdb.h"

namespace quorvin::server {
namespace {

namespace net = base::net;
using servercore::store::testing::TempDB;
using servercore::store::testing::TempDir;

// Dereferences the parse result unchecked, so only valid IP literals may be passed.
net::AddrPort ap(const char* ip, uint16_t port) { return net::AddrPort{*net::ParseAddr(ip), port}; }

struct ResolveCase {
  const char* name;
  std::string stored;
  bool flag;
  bool tls;
  listenResolution want;
};

TEST(ResolveListenAddr, StoredConfiguredAndRefused) {
  // Every refused case keeps the configured address and its own source, while fallbackFrom records
  // the stored text; only the TLS case accepts 0.0.0.0.
  const ResolveCase cases[] = {
      {"nothing stored", "", false, false, {"127.0.0.1:12450", "default", ""}},
      {"nothing stored, flag", "", true, false, {"127.0.0.1:12450", "flag", ""}},
      {"stored loopback", "127.0.0.2:9000", false, false, {"127.0.0.2:9000", "db", ""}},
      {"stored v6 loopback", "[::1]:9000", true, false, {"[::1]:9000", "db", ""}},
      {"no port is malformed", "127.0.0.1", false, false, {"127.0.0.1:12450", "default", ""}},
      // Without a certificate a stored address reachable from the network is refused.
      {"unspecified without tls", "0.0.0.0:12450", false, false, {"127.0.0.1:12450", "default", "0.0.0.0:12450"}},
      {"lan address without tls", "192.168.1.5:80", true, false, {"127.0.0.1:12450", "flag", "192.168.1.5:80"}},
      {"empty host without tls", ":8080", false, false, {"127.0.0.1:12450", "default", ":8080"}},
      {"name without tls", "localhost:8080", false, false, {"127.0.0.1:12450", "default", "localhost:8080"}},
      {"unspecified with tls", "0.0.0.0:12450", false, true, {"0.0.0.0:12450", "db", ""}},
  };
  TempDB db;
  ASSERT_TRUE(db);
  servercore::settings::Service set(db.get());
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the one setting; the cases with "" store an empty value, which
    // resolveListenAddr treats as nothing stored.
    ASSERT_FALSE(set.Set(base::Context(), "listen_addr", c.stored));
    listenResolution got = resolveListenAddr(base::Context(), set, {"127.0.0.1:12450", c.flag, c.tls});
    EXPECT_EQ(got.addr, c.want.addr);
    EXPECT_EQ(got.source, c.want.source);
    EXPECT_EQ(got.fallbackFrom, c.want.fallbackFrom);
  }
}

TEST(Origins, BaseOriginAndEffectiveAddr) {
  EXPECT_EQ(baseOrigin("http", ap("0.0.0.0", 12450)), "http://127.0.0.1:12450");
  EXPECT_EQ(baseOrigin("http", ap("::", 12450)), "http://127.0.0.1:12450");
  EXPECT_EQ(baseOrigin("https", ap("127.0.0.1", 443)), "https://127.0.0.1:443");
  EXPECT_EQ(baseOrigin("http", ap("::1", 8080)), "http://[::1]:8080");

  // Port 0 asked for: the configured host with the port really bound.
  EXPECT_EQ(effectiveAddr("127.0.0.1:0", ap("127.0.0.1", 41234)), "127.0.0.1:41234");
  EXPECT_EQ(effectiveAddr("[::1]:0", ap("::1", 41234)), "[::1]:41234");
  // ":0" has no host, so the listener's own address is returned as it is.
  EXPECT_EQ(effectiveAddr(":0", ap("0.0.0.0", 5000)), "0.0.0.0:5000");
  EXPECT_EQ(effectiveAddr("junk", ap("127.0.0.1", 5000)), "127.0.0.1:5000");
}

TEST(Origins, IsLoopbackOrigin) {
  const std::map<std::string, bool> cases = {
      {"http://localhost:3000", true},   {"http://LocalHost", true},       {"http://127.0.0.1:12450", true},
      {"http://127.9.9.9", true},        {"http://[::1]:80/x", true},       {"https://example.com", false},
      {"http://192.168.1.2:12450", false}, {"", false},                     {"not a url at all", false},
      {"http://[::1", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(isLoopbackOrigin(url), want) << url;
}

// A fake root for container detection.
class FakeRoot {
 public:
  // Writes body at rel under the temporary root, creating the parent directories first.
  void file(const std::string& rel, const std::string& body) {
    mkdirs(rel.substr(0, rel.rfind('/')));
    std::ofstream(dir_.Path(rel)) << body;
  }
  void mkdirs(const std::string& rel) {
    std::string p;
    // Creates each prefix that ends before a '/' and then the full path, e.g. "a/b" makes "a" and
    // then "a/b"; mkdir errors for directories that already exist are ignored.
    for (size_t i = 1; i <= rel.size(); ++i)
      if (i == rel.size() || rel[i] == '/') ::mkdir(dir_.Path(rel.substr(0, i)).c_str(), 0700);
  }
  // A network interface under sys/class/net.
  void iface(const std::string& name, int index, int link, bool device) {
    std::string base = "sys/class/net/" + name;
    // Values end in a newline, as sysfs files do; readInt trims it.
    file(base + "/ifindex", std::to_string(index) + "\n");
    file(base + "/iflink", std::to_string(link) + "\n");
    // A device subdirectory marks the interface as physical, which detectContainer reads as host
    // networking.
    if (device) mkdirs(base + "/device");
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

struct ContainerCase {
  const char* name;
  std::function<void(FakeRoot&)> arrange;
  std::map<std::string, std::string> env;
  containerInfo want;
};

TEST(DetectContainer, Cases) {
  // "plain host" has no marker and a cgroup without runtime words, so it is outside a container
  // and its physical eth0 is never looked at. In "kubernetes, only lo", lo is skipped, so no
  // interface remains and the mode is isolated.
  const ContainerCase cases[] = {
      {"plain host", [](FakeRoot& r) { r.file("proc/1/cgroup", "0::/init.scope\n"); r.iface("eth0", 2, 2, true); },
       {}, {false, ""}},
      {"dockerenv, veth", [](FakeRoot& r) { r.file(".dockerenv", ""); r.iface("eth0", 5, 6, false); },
       {}, {true, "isolated"}},
      {"containerenv, physical device", [](FakeRoot& r) { r.file("run/.containerenv", ""); r.iface("eno1", 2, 2, true); },
       {}, {true, "host"}},
      {"kubernetes, only lo", [](FakeRoot& r) { r.iface("lo", 1, 1, false); },
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}}, {true, "isolated"}},
      {"cgroup names libpod, same index and link", [](FakeRoot& r) {
         // libpod in the cgroup text marks a container; tap0 has equal index and link and no
         // device, so the mode stays unknown.
         r.file("proc/1/cgroup", "0::/machine.slice/libpod-abc.scope\n"); r.iface("tap0", 3, 3, false); },
       {}, {true, "unknown"}},
      {"no sys/class/net", [](FakeRoot& r) { r.file(".dockerenv", ""); }, {}, {true, "unknown"}},
      {"mode from the environment wins", [](FakeRoot& r) { r.file(".dockerenv", ""); r.iface("eth0", 2, 2, true); },
       {{"QUORVIN_NETWORK_MODE", " Bridge "}}, {true, "isolated"}},
      {"host mode from the environment", [](FakeRoot& r) { r.file(".dockerenv", ""); r.iface("eth0", 5, 6, false); },
       {{"QUORVIN_NETWORK_MODE", "HOST"}}, {true, "host"}},
      {"unknown word falls through to interfaces", [](FakeRoot& r) { r.file(".dockerenv", ""); r.iface("eth0", 5, 6, false); },
       {{"QUORVIN_NETWORK_MODE", "macvlan"}}, {true, "isolated"}},
  };
  for (const ContainerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    c.arrange(root);
    // Missing keys give "", so the real process environment is never read.
    ContainerProbe probe{root.path(), [&](const char* k) {
                           auto it = c.env.find(k);
                           return it == c.env.end() ? std::string() : it->second;
                         }};
    containerInfo got = detectContainer(probe);
    EXPECT_EQ(got.inContainer, c.want.inContainer);
    EXPECT_EQ(got.networkMode, c.want.networkMode);
  }
}

}  // namespace
}  // namespace quorvin::server
