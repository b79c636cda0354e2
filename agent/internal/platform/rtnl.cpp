// Interfaces, addresses, default routes and neighbours from rtnetlink dumps (libmnl).
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "agent/internal/platform/platform_internal.h"
#include "agent/internal/platform/rtnl_internal.h"
#include "base/net/net.h"

namespace quorvin::agent::platform {

namespace {

// Builds an error reading "what: <errno text>", e.g. "netlink bind: <text for err>".
Error sysErr(std::string_view what, int err) {
  return base::errors::New(fmt::format("{}: {}", what, base::errors::ErrnoText(err)));
}

// Sends one dump request and hands every answer message to cb.
Error dump(uint16_t type, uint8_t family, size_t hdrLen, const std::function<void(const nlmsghdr*)>& cb) {
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return sysErr("netlink open", errno);
  // Closes the socket on every return below, including the early error returns.
  struct Closer {
    mnl_socket* s;
    ~Closer() { mnl_socket_close(s); }
  } closer{nl};
  // Lets the kernel choose the port id; it is read back after the send so mnl_cb_run can check
  // that each answer is addressed to this socket.
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return sysErr("netlink bind", errno);

  std::vector<char> buf(32768);  // what a dump answer may fill on large-page machines
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // mnl_cb_run compares each answer's sequence number and port id with these, so an answer to any
  // other request counts as an error.
  const uint32_t seq = 1;
  nlh->nlmsg_seq = seq;
  // The rest of the fixed header is zeroed by libmnl, so the dump asks for no filtering beyond the
  // family.
  auto* fam = static_cast<uint8_t*>(mnl_nlmsg_put_extra_header(nlh, hdrLen));
  *fam = family;  // the first byte of every rtnetlink header
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return sysErr("netlink send", errno);
  const unsigned portid = mnl_socket_get_portid(nl);

  // A capture-less lambda converts to the C function pointer mnl_cb_run needs; cb travels through
  // its void* argument. Returning MNL_CB_OK for every message keeps the run going until the
  // kernel's done message.
  auto trampoline = [](const nlmsghdr* m, void* data) -> int {
    (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(m);
    return MNL_CB_OK;
  };
  // A dump spans several datagrams: mnl_cb_run returns a positive MNL_CB_OK while more are due,
  // MNL_CB_STOP at the done message and MNL_CB_ERROR on an error message or a sequence or port
  // mismatch, with errno set.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return sysErr("netlink receive", errno);
    // The cast only satisfies the void* parameter; the trampoline reads cb without changing it.
    int rc = mnl_cb_run(buf.data(), n, seq, portid, trampoline, const_cast<std::function<void(const nlmsghdr*)>*>(&cb));
    if (rc == MNL_CB_STOP) return Error();
    if (rc == MNL_CB_ERROR) return sysErr("netlink dump", errno);
  }
}

// Calls f for every well-formed attribute after the message's fixed header of `offset` bytes.
void forAttrs(const nlmsghdr* nlh, size_t offset, const std::function<void(const nlattr*)>& f) {
  const char* start = static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, offset));
  const auto* a = reinterpret_cast<const nlattr*>(start);
  // The attribute area runs from the end of the fixed header to the end of the message.
  int len = static_cast<int>(reinterpret_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)) - start);
  // mnl_attr_ok checks that the attribute header fits and nla_len stays within len, so the walk
  // stops at the first malformed attribute and drops everything after it.
  while (len > 0 && mnl_attr_ok(a, len)) {
    f(a);
    // Subtracts the aligned length, the same step mnl_attr_next advances by.
    len -= static_cast<int>(MNL_ALIGN(a->nla_len));
    a = mnl_attr_next(a);
  }
}

// Returns an empty string for any other family or a payload too short for it; callers treat empty
// as "no address".
std::string addrText(int family, const void* data, size_t len) {
  if (family == AF_INET && len >= 4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), data, 4);
    return base::net::Addr::From4(b).String();
  }
  if (family == AF_INET6 && len >= 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return base::net::Addr::From16(b).String();
  }
  return "";
}

// The hops of an RTA_MULTIPATH attribute: each an rtnexthop header with its interface, followed
// by its own attributes (the gateway among them).
std::vector<routeRow> multipathHops(uint8_t family, const nlattr* mp) {
  std::vector<routeRow> hops;
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(mp));
  size_t left = mnl_attr_get_payload_len(mp);
  // Each record: an 8-byte rtnexthop, then its own attributes, the whole record being rtnh_len
  // bytes long.
  while (left >= sizeof(rtnexthop)) {
    rtnexthop nh;
    std::memcpy(&nh, p, sizeof nh);
    // A record shorter than its header or longer than what remains ends the walk; hops already
    // read are kept.
    if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
    routeRow h;
    h.oif = nh.rtnh_ifindex;
    const auto* a = reinterpret_cast<const nlattr*>(p + RTNH_ALIGN(sizeof(rtnexthop)));
    // Attribute bytes are the record length minus the aligned header, e.g. rtnh_len 16 leaves 8
    // bytes, exactly one IPv4 RTA_GATEWAY (4-byte header plus 4-byte address).
    int alen = static_cast<int>(nh.rtnh_len) - static_cast<int>(RTNH_ALIGN(sizeof(rtnexthop)));
    while (alen > 0 && mnl_attr_ok(a, alen)) {
      // A hop without a gateway keeps an empty one and is dropped later by dumpDefaultRoutes.
      if (mnl_attr_get_type(a) == RTA_GATEWAY)
        h.gateway = addrText(family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
      alen -= static_cast<int>(MNL_ALIGN(a->nla_len));
      a = mnl_attr_next(a);
    }
    hops.push_back(std::move(h));
    const size_t step = RTNH_ALIGN(nh.rtnh_len);
    // A step reaching or passing the end means this was the last record.
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return hops;
}

// Either sysfs entry marks the interface wireless; a failed stat of both, for any reason, counts
// as wired.
bool isWireless(const std::string& name) {
  struct stat st;
  return stat(fmt::format("/sys/class/net/{}/wireless", name).c_str(), &st) == 0 ||
         stat(fmt::format("/sys/class/net/{}/phy80211", name).c_str(), &st) == 0;
}

}  // namespace

Error dumpLinks(std::vector<linkRow>& out) {
  // AF_UNSPEC asks for every interface in one dump.
  return dump(RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    linkRow r;
    r.index = ifi->ifi_index;
    r.flags = ifi->ifi_flags;
    // Loopback is recognised by its flag or by its hardware type, whichever the kernel reports.
    r.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0 || ifi->ifi_type == ARPHRD_LOOPBACK;
    forAttrs(nlh, sizeof(*ifi), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case IFLA_IFNAME:
          // The name stays empty when the attribute is absent or lacks its terminating NUL.
          if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) >= 0) r.name = mnl_attr_get_str(a);
          break;
        case IFLA_OPERSTATE:
          // An absent operstate leaves 0, which buildInterfaces does not treat as up.
          if (mnl_attr_validate(a, MNL_TYPE_U8) >= 0) r.operstate = mnl_attr_get_u8(a);
          break;
      }
    });
    out.push_back(std::move(r));
  });
}

Error dumpAddrs(std::vector<addrRow>& out) {
  // AF_UNSPEC returns IPv4 and IPv6 addresses together; an interface may yield several rows.
  return dump(RTM_GETADDR, AF_UNSPEC, sizeof(ifaddrmsg), [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    std::string local, address;
    forAttrs(nlh, sizeof(*ifa), [&](const nlattr* a) {
      const auto t = mnl_attr_get_type(a);
      if (t == IFA_LOCAL) local = addrText(ifa->ifa_family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
      if (t == IFA_ADDRESS) address = addrText(ifa->ifa_family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
    });
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours whenever present.
    std::string ip = local.empty() ? address : local;
    // An address message carrying neither attribute in a readable form adds no row.
    if (!ip.empty()) out.push_back({static_cast<int>(ifa->ifa_index), std::move(ip)});
  });
}

Error dumpDefaultRoutes(uint8_t family, std::vector<routeRow>& out) {
  return dump(RTM_GETROUTE, family, sizeof(rtmsg), [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    // A default route has prefix length 0; only unicast routes count, so e.g. unreachable or
    // blackhole defaults are ignored.
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    // rtm_table holds only 8 bits; RTA_TABLE, when present, carries the full table id and
    // overrides it.
    uint32_t table = rt->rtm_table;
    routeRow r;
    std::vector<routeRow> hops;
    forAttrs(nlh, sizeof(*rt), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_MULTIPATH:
          hops = multipathHops(rt->rtm_family, a);
          break;
        case RTA_TABLE:
          if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) table = mnl_attr_get_u32(a);
          break;
        case RTA_OIF:
          if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) r.oif = static_cast<int>(mnl_attr_get_u32(a));
          break;
        case RTA_PRIORITY:
          if (mnl_attr_validate(a, MNL_TYPE_U32) >= 0) r.metric = mnl_attr_get_u32(a);
          break;
        case RTA_GATEWAY:
          r.gateway = addrText(rt->rtm_family, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
          break;
      }
    });
    // Checked after the walk because RTA_TABLE may come after the other attributes.
    if (table != RT_TABLE_MAIN) return;
    auto keep = [&](routeRow row) {
      // Rows lacking a gateway or an output interface, or whose gateway is the unspecified
      // address, are not usable default routes.
      if (row.gateway.empty() || row.oif == 0 || row.gateway == "0.0.0.0" || row.gateway == "::") return;
      out.push_back(std::move(row));
    };
    if (hops.empty()) {
      keep(std::move(r));
      return;
    }
    // An ECMP route (or one through a nexthop group) is a default route through each of its hops.
    for (routeRow& h : hops) {
      // Hops carry no priority of their own, so each takes the route's metric; the route's own
      // gateway and RTA_OIF are not used.
      h.metric = r.metric;
      keep(std::move(h));
    }
  });
}

Error dumpNeighbors(std::vector<Neighbor>& out) {
  // The family is asked for and checked again below, so IPv6 entries never reach the output.
  return dump(RTM_GETNEIGH, AF_INET, sizeof(ndmsg), [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWNEIGH) return;
    auto* nd = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
    if (nd->ndm_family != AF_INET) return;
    // Incomplete and failed entries have no usable link-layer address.
    if (nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) return;
    std::string ip, mac;
    forAttrs(nlh, sizeof(*nd), [&](const nlattr* a) {
      const auto t = mnl_attr_get_type(a);
      if (t == NDA_DST) ip = addrText(AF_INET, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
      if (t == NDA_LLADDR) {
        auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
        // Any address length is written as colon-separated lowercase hex, e.g. bytes 0x00 0x1a
        // 0xff give "00:1a:ff".
        for (uint16_t i = 0; i < mnl_attr_get_payload_len(a); ++i)
          mac += fmt::format("{}{:02x}", i ? ":" : "", p[i]);
      }
    });
    // Entries missing either the IP or the link address are skipped.
    if (ip.empty() || mac.empty()) return;
    out.push_back({std::move(ip), std::move(mac)});
  });
}

// Link and address dump errors fail the whole call; a route dump error does not: it goes to
// *routeErr when given, and the interfaces come back without gateways and with hasDefault false.
Result<std::vector<IfaceInfo>> buildInterfaces(const IfaceQuery& q, const dnsSource& dns, Error* routeErr) {
  std::vector<linkRow> links;
  if (Error e = dumpLinks(links)) return e;
  std::map<int, std::vector<std::string>> addrs;
  if (q.Addrs) {
    std::vector<addrRow> rows;
    if (Error e = dumpAddrs(rows)) return e;
    // Groups addresses by interface index, in dump order.
    for (auto& r : rows) addrs[r.index].push_back(std::move(r.ip));
  }
  std::map<int, routeRow> best4;
  std::map<int, std::vector<std::string>> gws;
  std::map<int, bool> hasDefault;
  // Routes are read for DNS too, because the DNS source is told whether an interface has a default
  // route.
  if (q.Gateways || q.DNS) {
    std::vector<routeRow> v4, v6;
    Error e = dumpDefaultRoutes(AF_INET, v4);
    // IPv6 is read only after IPv4 succeeds, and either failure discards both lists.
    if (!e) e = dumpDefaultRoutes(AF_INET6, v6);
    if (e) {
      if (routeErr) *routeErr = base::errors::Make(std::string(ErrRoutingTableUnreadable().text()) + ": " + e.text(),
                                                   {ErrRoutingTableUnreadable(), e});
    } else {
      for (auto& r : v4) {
        auto it = best4.find(r.oif);
        // Keeps the lowest-metric IPv4 default per interface; on a tie the first in kernel order
        // stays. E.g. metrics 100 then 50 on interface 2 leave the one with 50.
        if (it == best4.end() || r.metric < it->second.metric) best4[r.oif] = r;
        // All gateways are kept, IPv4 ones before IPv6 ones.
        gws[r.oif].push_back(r.gateway);
        hasDefault[r.oif] = true;
      }
      for (auto& r : v6) {
        gws[r.oif].push_back(r.gateway);
        hasDefault[r.oif] = true;
      }
    }
  }
  std::vector<IfaceInfo> out;
  for (auto& l : links) {
    IfaceInfo i;
    i.ID = i.Name = l.name;
    // A link counts as up when its operstate says so, or when the operstate is unknown but the
    // link is running, as loopback reports it.
    i.Up = l.operstate == IF_OPER_UP || (l.operstate == IF_OPER_UNKNOWN && (l.flags & IFF_RUNNING));
    i.IsLoopback = l.loopback;
    i.IsWireless = isWireless(l.name);
    // operator[] yields an empty list for an interface with no addresses.
    if (q.Addrs) i.Addrs = addrs[l.index];
    if (q.Gateways) {
      i.Gateways = gws[l.index];
      if (auto it = best4.find(l.index); it != best4.end())
        i.IPv4Default = IPv4Default{it->second.gateway, static_cast<int64_t>(it->second.metric)};
    }
    // The DNS source is optional; without one DNS stays unset even when asked for.
    if (q.DNS && dns) i.DNS = dns(l.index, hasDefault[l.index]);
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace quorvin::agent::platform
