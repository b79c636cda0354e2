/*
 * Picks the listen address from the stored listen_addr setting or the configured one, and formats
 * the listener's real address as an origin or host:port. Also recognises loopback hosts and
 * origins, and detects whether the process runs in a container. resolveListenAddr relies on
 * isLoopbackHost to refuse a stored non-loopback address when there is no TLS. Container detection
 * reads marker files, pid 1's cgroup and sys/class/net under probe.Root, with an environment hook
 * that tests replace.
 */
#include "server/listen.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/log/log.h"
#include "base/text/text.h"

namespace quorvin::server {

namespace net = base::net;
namespace text = base::text;

std::string configuredSource(const ListenConfig& cfg) {
  return cfg.AddrFromFlag ? kSourceFlag : kSourceDefault;
}

// Only a literal IP with an empty zone qualifies. "localhost" fails to parse, and an address with
// a zone such as "::1%eth0" is rejected.
bool isLoopbackHost(std::string_view host) {
  Result<net::Addr> a = net::ParseAddr(host);
  return a && a->Zone().empty() && a->IsLoopback();
}

listenResolution resolveListenAddr(const base::Context& ctx, const servercore::settings::Service& settings,
                                   const ListenConfig& cfg) {
  // Starts as the configured address with its source; every early return below keeps it.
  listenResolution out{cfg.Addr, configuredSource(cfg), ""};
  Result<std::string> stored = settings.Get(ctx, servercore::settings::kListenAddr);
  // A failed read and an empty setting both fall back to the configured address.
  if (!stored || stored->empty()) return out;
  Result<net::HostPort> hp = net::SplitHostPort(*stored);
  if (!hp) {
    base::log::Printf("ignoring malformed listen_addr setting {}: {}", text::Quote(*stored), hp.error().text());
    return out;
  }
  // An empty host (":8080") or a name ("localhost:8080") is not a loopback literal, so it is
  // refused as well; with TLS any host passes.
  if (!cfg.TLS && !isLoopbackHost(hp->host)) {
    base::log::Printf("refusing listen_addr setting {}: a non-loopback address needs a TLS certificate; using {}",
                      text::Quote(*stored), cfg.Addr);
    out.fallbackFrom = *stored;
    return out;
  }
  return listenResolution{*stored, kSourceDB, ""};
}

std::string baseOrigin(std::string_view scheme, const net::AddrPort& listener) {
  std::string s(scheme);
  s += "://";
  if (listener.addr.IsUnspecified()) return s + "127.0.0.1:" + std::to_string(listener.port);
  return s + listener.String();
}

std::string effectiveAddr(std::string_view resolved, const net::AddrPort& listener) {
  Result<net::HostPort> hp = net::SplitHostPort(resolved);
  if (hp && !hp->host.empty()) return net::JoinHostPort(hp->host, std::to_string(listener.port));
  return listener.String();
}

bool isLoopbackOrigin(std::string_view url) {
  Result<net::URL> u = net::ParseURL(url);
  if (!u) return false;
  std::string host = u->Hostname();
  // A text that parses but has no host, such as an empty string, is not treated as a loopback
  // origin.
  if (host.empty()) return false;
  if (text::EqualFold(host, "localhost")) return true;
  // Unlike isLoopbackHost, no zone check is made here.
  Result<net::Addr> a = net::ParseAddr(host);
  return a && a->IsLoopback();
}

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Reads the whole file in binary; returns false when the file cannot be opened or the stream hit
// an error.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream s;
  s << f.rdbuf();
  out = s.str();
  return !f.bad();
}

bool readInt(const std::string& path, int64_t& v) {
  std::string s;
  if (!readFile(path, s)) return false;
  // Whitespace is trimmed first, so a sysfs value such as "5\n" reads as 5.
  Result<int64_t> n = text::ParseInt(text::TrimSpace(s));
  if (!n) return false;
  v = *n;
  return true;
}

std::string networkMode(const ContainerProbe& probe, const std::function<std::string(const char*)>& getenv) {
  // A set environment word wins; it is trimmed and lower-cased, so " Bridge " gives isolated. Any
  // other word falls through to the interface scan.
  std::string mode = text::ToLower(text::TrimSpace(getenv("QUORVIN_NETWORK_MODE")));
  if (mode == "host") return kNetworkHost;
  if (mode == "nat" || mode == "none" || mode == "bridge" || mode == "isolated" || mode == "container")
    return kNetworkIsolated;

  const std::string dir = probe.Root + "/sys/class/net";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return kNetworkUnknown;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // The loopback interface says nothing about the network mode.
    if (n == "." || n == ".." || n == "lo") continue;
    names.push_back(n);
  }
  ::closedir(d);
  bool veth = false;
  for (const std::string& n : names) {
    // A physical device: the container shares the host's network.
    if (exists(dir + "/" + n + "/device")) return kNetworkHost;
    int64_t index = 0, link = 0;
    // An interface whose iflink differs from its ifindex, e.g. 6 against 5, is tied to another
    // interface as a veth end is.
    if (readInt(dir + "/" + n + "/ifindex", index) && readInt(dir + "/" + n + "/iflink", link) && index != link)
      veth = true;
  }
  // Having no interface besides lo also counts as isolated. Otherwise, e.g. a single tap0 with
  // equal index and link and no device, the mode stays unknown.
  if (veth || names.empty()) return kNetworkIsolated;
  return kNetworkUnknown;
}

}  // namespace

containerInfo detectContainer(const ContainerProbe& probe) {
  std::function<std::string(const char*)> getenv = probe.Getenv;
  if (!getenv)
    getenv = [](const char* k) {
      const char* v = std::getenv(k);
      return std::string(v ? v : "");
    };
  // Marker files and the Kubernetes variable are checked first; pid 1's cgroup is read only when
  // none of them is found.
  bool in = exists(probe.Root + "/.dockerenv") || exists(probe.Root + "/run/.containerenv") ||
            !getenv("KUBERNETES_SERVICE_HOST").empty();
  if (!in) {
    std::string cg;
    if (readFile(probe.Root + "/proc/1/cgroup", cg))
      for (const char* w : {"docker", "containerd", "kubepods", "libpod", "lxc"})
        if (cg.find(w) != std::string::npos) in = true;
  }
  // Outside a container the result is {false, ""}, and the interface scan is skipped.
  if (!in) return {};
  return containerInfo{true, networkMode(probe, getenv)};
}

}  // namespace quorvin::server
