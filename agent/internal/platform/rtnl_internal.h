// The rtnetlink dumps behind Interfaces and Neighbors, as plain rows. Each call opens its own
// netlink socket; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/internal/platform/platform.h"

namespace quorvin::agent::platform {

struct linkRow {
  int index = 0;
  std::string name;
  unsigned flags = 0;
  uint8_t operstate = 0;
  bool loopback = false;
};
struct addrRow {
  int index = 0;
  std::string ip;
};
struct routeRow {
  int oif = 0;
  std::string gateway;
  uint32_t metric = 0;
};

Error dumpLinks(std::vector<linkRow>& out);
Error dumpAddrs(std::vector<addrRow>& out);
// Default routes of the main table with a gateway, in the kernel's order.
Error dumpDefaultRoutes(uint8_t family, std::vector<routeRow>& out);
Error dumpNeighbors(std::vector<Neighbor>& out);

// DNS servers of one interface (index, whether it has a default route).
using dnsSource = std::function<std::vector<std::string>(int index, bool hasDefault)>;
Result<std::vector<IfaceInfo>> buildInterfaces(const IfaceQuery& q, const dnsSource& dns, Error* routeErr);

}  // namespace quorvin::agent::platform
