// Where the server listens and how it names itself: the listen address chosen from the stored
// setting and the configured one, the origin of the listener, the address shown to the console,
// loopback origins, and whether the process runs in a container (and in which network mode).
// Pure functions except resolveListenAddr (reads one setting) and detectContainer (reads files
// under an injectable root); all thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/net/net.h"
#include "server-core/settings/service.h"

namespace quorvin::server {

using base::Result;

inline constexpr char kSourceDB[] = "db";
inline constexpr char kSourceDefault[] = "default";
inline constexpr char kSourceFlag[] = "flag";

struct listenResolution {
  std::string addr;          // the address to listen on
  std::string source;        // kSourceDB, kSourceDefault or kSourceFlag
  std::string fallbackFrom;  // the stored address that was not used; empty otherwise
};

// What resolveListenAddr needs of the configuration.
struct ListenConfig {
  std::string Addr;
  bool AddrFromFlag = false;
  bool TLS = false;  // a certificate is configured
};

// The stored listen_addr when it is a host:port text, else the configured address. A stored
// address on a non-loopback host is refused (logged, fallbackFrom set) unless TLS is configured:
// the console session and agent tokens would otherwise cross the network in clear text.
listenResolution resolveListenAddr(const base::Context& ctx, const servercore::settings::Service& settings,
                                   const ListenConfig& cfg);

// The source the configured address reports: flag when given explicitly, else default.
std::string configuredSource(const ListenConfig& cfg);

// scheme://host:port of the listener; an unspecified IP (0.0.0.0, ::) shows as 127.0.0.1.
std::string baseOrigin(std::string_view scheme, const base::net::AddrPort& listener);

// The resolved host with the port the listener really got; the listener's address when the
// resolved text has no host.
std::string effectiveAddr(std::string_view resolved, const base::net::AddrPort& listener);

// True for a URL whose host is "localhost" (any case) or a loopback IP address.
bool isLoopbackOrigin(std::string_view url);

// True for a literal loopback IP address (127.0.0.0/8, ::1); names do not count.
bool isLoopbackHost(std::string_view host);

inline constexpr char kNetworkHost[] = "host";
inline constexpr char kNetworkIsolated[] = "isolated";
inline constexpr char kNetworkUnknown[] = "unknown";

struct containerInfo {
  bool inContainer = false;
  std::string networkMode;  // empty outside a container
};

// Where detectContainer looks: files under Root ("" is the real root) and the environment.
struct ContainerProbe {
  std::string Root;
  std::function<std::string(const char*)> Getenv;  // empty: the process environment
};

containerInfo detectContainer(const ContainerProbe& probe = {});

}  // namespace quorvin::server
