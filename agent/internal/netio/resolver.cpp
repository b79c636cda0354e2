/*
 * Implements the Resolver lookups on c-ares. Each lookup opens its own Channel from ResolverConfig
 * and issues one query whose callback fills a state struct owned by the caller. Run then drives
 * the channel until the callback sets done or the Context ends. Addresses come from
 * ares_getaddrinfo, and MX, NS and TXT from raw answers that c-ares parses. Reverse lookups use
 * ares_gethostbyaddr. c-ares statuses become DNSError-typed errors, and returned names are made
 * absolute with a trailing dot.
 */
#include "agent/internal/netio/resolver.h"

#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "agent/internal/netio/netio_internal.h"
#include "base/text/text.h"

namespace quorvin::agent::netio {
namespace {

// Folds c-ares statuses into a few fixed reasons and flags. Example: ARES_ETIMEOUT for
// "example.com" gives "lookup example.com: i/o timeout" with is_timeout set. Other statuses use
// the lower-cased c-ares text.
Error DNSFail(int status, std::string_view name) {
  DNSError d{.name = std::string(name)};
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      d.err = "no such host";
      d.is_not_found = true;
      break;
    case ARES_ETIMEOUT:
      d.err = "i/o timeout";
      d.is_timeout = true;
      break;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      d.err = "server misbehaving";
      break;
    case ARES_ECONNREFUSED:
      d.err = "connection refused";
      break;
    default:
      d.err = base::text::ToLower(ares_strerror(status));
  }
  std::string text = fmt::format("lookup {}: {}", name, d.err);
  return base::errors::Typed(std::move(d), std::move(text));
}

// "mail.example.com" becomes "mail.example.com."; an empty name becomes ".".
std::string Absolute(std::string_view name) {
  std::string s(name);
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// One channel per look-up: c-ares channels are not shared between threads here.
class Channel {
 public:
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }
  // The c-ares library is initialised once per process. A failed init status is remembered, so
  // every later Open fails with it. Options left unset keep the c-ares defaults.
  Error Open(const ResolverConfig& cfg) {
    static std::once_flag once;
    static int init_status = ARES_SUCCESS;
    std::call_once(once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (init_status != ARES_SUCCESS) return base::errors::New("c-ares: " + std::string(ares_strerror(init_status)));
    ares_options opts{};
    int mask = 0;
    char lookups[] = "b";
    if (cfg.timeout.count() > 0) {
      // Rounded up to at least 1 ms: a 500 µs timeout has 0 whole milliseconds and becomes 1.
      opts.timeout = static_cast<int>(std::max<int64_t>(cfg.timeout.WholeMilliseconds(), 1));
      mask |= ARES_OPT_TIMEOUTMS;
    }
    if (cfg.tries > 0) {
      opts.tries = cfg.tries;
      mask |= ARES_OPT_TRIES;
    }
    if (!cfg.servers.empty()) {
      // With explicit servers, lookups are limited to "b", so names go to DNS and not to the hosts
      // file.
      opts.lookups = lookups;
      mask |= ARES_OPT_LOOKUPS;
    }
    if (int st = ares_init_options(&ch_, &opts, mask); st != ARES_SUCCESS) {
      // Reset so the destructor does not destroy a channel that failed to initialise.
      ch_ = nullptr;
      return base::errors::New("c-ares: " + std::string(ares_strerror(st)));
    }
    if (!cfg.servers.empty()) {
      // The servers are joined with commas, each in its AddrPort String form.
      std::string csv;
      for (const net::AddrPort& s : cfg.servers) {
        if (!csv.empty()) csv += ',';
        csv += s.String();
      }
      if (int st = ares_set_servers_ports_csv(ch_, csv.c_str()); st != ARES_SUCCESS)
        return base::errors::New("c-ares: servers: " + std::string(ares_strerror(st)));
    }
    return Error();
  }
  ares_channel get() const { return ch_; }

  // Drives the channel until `done` or the scope ends; then pending queries are cancelled.
  Error Run(const Context& ctx, const bool& done) {
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return detail::SysErr("eventfd", errno);
    auto undo = ctx.AfterFunc([wake] {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    Error out;
    while (!done) {
      if ((out = ctx.Err())) break;
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds{{wake, POLLIN, 0}};
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev) fds.push_back({socks[i], ev, 0});
      }
      timeval tv{};
      timeval* t = ares_timeout(ch_, nullptr, &tv);
      // -1 means c-ares has no timer. Example: timer at 1.5 s and scope deadline in 0.3 s gives a
      // 0.3 s wait. With neither, ppoll waits with no timeout.
      int64_t wait_ns = t ? int64_t{tv.tv_sec} * 1'000'000'000 + int64_t{tv.tv_usec} * 1000 : -1;
      if (auto dl = ctx.Deadline()) {
        const int64_t left = std::max<int64_t>(*dl - base::time::SteadyNanos(), 0);
        if (wait_ns < 0 || left < wait_ns) wait_ns = left;
      }
      timespec ts{wait_ns / 1'000'000'000, wait_ns % 1'000'000'000};
      const int r = ::ppoll(fds.data(), fds.size(), wait_ns < 0 ? nullptr : &ts, nullptr);
      // EINTR just starts another round.
      if (r < 0 && errno != EINTR) {
        out = detail::SysErr("poll", errno);
        break;
      }
      // The eventfd is drained so the next ppoll does not return at once.
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // Errors and hang-ups count as readable, so c-ares reads the socket and notices the
        // failure.
        const bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        const bool wr = fds[i].revents & POLLOUT;
        ares_process_fd(ch_, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
      }
      ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // expires timed-out tries
    }
    // The AfterFunc is undone before the eventfd it writes to is closed below.
    undo();
    if (!done) ares_cancel(ch_);  // callbacks run now with ARES_ECANCELLED
    ::close(wake);
    return out;
  }

 private:
  ares_channel ch_ = nullptr;
};

// Filled by OnAddrInfo, which runs inside Run or inside ares_cancel.
struct AddrState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<net::Addr> addrs;
  std::string canonical;
};

// done is set for every status. Addresses have their zones dropped and are deduplicated, keeping
// their first-seen order. If several CNAMEs are listed, canonical ends up as the last one. res is
// freed on success and failure alike.
void OnAddrInfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* st = static_cast<AddrState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && res) {
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      net::AddrPort ap = detail::FromSockaddr(n->ai_addr, n->ai_addrlen);
      ap.addr = ap.addr.WithZone("");
      if (ap.addr.IsValid() && std::find(st->addrs.begin(), st->addrs.end(), ap.addr) == st->addrs.end())
        st->addrs.push_back(ap.addr);
    }
    for (ares_addrinfo_cname* c = res->cnames; c; c = c->next)
      if (c->name) st->canonical = c->name;
  }
  if (res) ares_freeaddrinfo(res);
}

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string answer;
};

// The raw answer is copied into answer; it is parsed after Run returns.
void OnQuery(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* st = static_cast<QueryState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && abuf) st->answer.assign(reinterpret_cast<char*>(abuf), static_cast<size_t>(alen));
}

// Runs one raw query of the given type; the answer message, or the failure.
Result<std::string> Query(const ResolverConfig& cfg, const Context& ctx, std::string_view name, int type) {
  QueryState st;  // outlives the channel, whose destruction may still report to it
  Channel ch;
  if (Error e = ch.Open(cfg)) return e;
  const std::string n(name);
  // ns_c_in asks for the Internet class.
  ares_query(ch.get(), n.c_str(), ns_c_in, type, OnQuery, &st);
  if (Error e = ch.Run(ctx, st.done)) return e;
  if (st.status != ARES_SUCCESS) return DNSFail(st.status, name);
  return std::move(st.answer);
}

// The service is null, so no port is looked up and only the addresses are used.
Result<AddrState> GetAddrInfo(const ResolverConfig& cfg, const Context& ctx, std::string_view host, int family,
                              int flags) {
  AddrState st;
  Channel ch;
  if (Error e = ch.Open(cfg)) return e;
  ares_addrinfo_hints hints{};
  hints.ai_family = family;
  hints.ai_flags = flags;
  const std::string h(host);
  ares_getaddrinfo(ch.get(), h.c_str(), nullptr, &hints, OnAddrInfo, &st);
  if (Error e = ch.Run(ctx, st.done)) return e;
  if (st.status != ARES_SUCCESS) return DNSFail(st.status, host);
  return st;
}

// Adapt an answer string to the pointer and int length that the c-ares parsers take.
const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
int L(const std::string& s) { return static_cast<int>(s.size()); }

}  // namespace

Result<std::vector<net::Addr>> Resolver::LookupIP(const Context& ctx, std::string_view host, Family family) const {
  if (Result<net::Addr> lit = net::ParseAddr(host)) {
    const bool fits = family == Family::kAny || (family == Family::kIPv4) == lit->Unmap().Is4();
    if (!fits) return DNSFail(ARES_ENODATA, host);
    return std::vector<net::Addr>{*lit};
  }
  const int af = family == Family::kIPv4 ? AF_INET : family == Family::kIPv6 ? AF_INET6 : AF_UNSPEC;
  Result<AddrState> st = GetAddrInfo(cfg_, ctx, host, af, 0);
  if (!st) return st.error();
  // A successful reply with no usable address is reported as "no such host" as well.
  if (st->addrs.empty()) return DNSFail(ARES_ENODATA, host);
  return std::move(st->addrs);
}

Result<std::string> Resolver::LookupCNAME(const Context& ctx, std::string_view name) const {
  Result<AddrState> st = GetAddrInfo(cfg_, ctx, name, AF_UNSPEC, ARES_AI_CANONNAME);
  if (!st) return st.error();
  // With no CNAME in the reply, the name itself is returned, so "example.com" gives
  // "example.com.".
  return Absolute(st->canonical.empty() ? name : std::string_view(st->canonical));
}

Result<std::vector<MX>> Resolver::LookupMX(const Context& ctx, std::string_view name) const {
  Result<std::string> ans = Query(cfg_, ctx, name, ns_t_mx);
  if (!ans) return ans.error();
  ares_mx_reply* mx = nullptr;
  if (int st = ares_parse_mx_reply(U(*ans), L(*ans), &mx); st != ARES_SUCCESS) return DNSFail(st, name);
  std::vector<MX> out;
  for (ares_mx_reply* m = mx; m; m = m->next) out.push_back({Absolute(m->host), m->priority});
  ares_free_data(mx);
  // stable_sort keeps the answer's order among records of equal preference.
  std::stable_sort(out.begin(), out.end(), [](const MX& a, const MX& b) { return a.pref < b.pref; });
  return out;
}

Result<std::vector<std::string>> Resolver::LookupNS(const Context& ctx, std::string_view name) const {
  Result<std::string> ans = Query(cfg_, ctx, name, ns_t_ns);
  if (!ans) return ans.error();
  hostent* h = nullptr;
  if (int st = ares_parse_ns_reply(U(*ans), L(*ans), &h); st != ARES_SUCCESS) return DNSFail(st, name);
  std::vector<std::string> out;
  // ares_parse_ns_reply puts the name-server targets in h_aliases.
  for (char** a = h->h_aliases; a && *a; ++a) out.push_back(Absolute(*a));
  ares_free_hostent(h);
  return out;
}

Result<std::vector<std::string>> Resolver::LookupTXT(const Context& ctx, std::string_view name) const {
  Result<std::string> ans = Query(cfg_, ctx, name, ns_t_txt);
  if (!ans) return ans.error();
  ares_txt_ext* txt = nullptr;
  if (int st = ares_parse_txt_reply_ext(U(*ans), L(*ans), &txt); st != ARES_SUCCESS) return DNSFail(st, name);
  std::vector<std::string> out;
  for (ares_txt_ext* t = txt; t; t = t->next) {
    // One TXT record may span several character strings; record_start marks the first string of a
    // new record. Example: the strings "v=spf1 " and "-all" of one record join into "v=spf1 -all".
    // The out.empty() test gives the first string an entry to append to.
    if (t->record_start || out.empty()) out.emplace_back();
    out.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  return out;
}

Result<std::vector<std::string>> Resolver::LookupAddr(const Context& ctx, const net::Addr& addr) const {
  // Unmapping sends IPv4-mapped addresses to an IPv4 reverse query. Bytes() is empty for an
  // invalid address, which is rejected before any channel is opened.
  const net::Addr a = addr.Unmap();
  const std::string raw = a.Bytes();
  if (raw.empty()) return base::errors::New("lookup: invalid IP address");
  struct State {
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::string> names;
  } st;
  Channel ch;
  if (Error e = ch.Open(cfg_)) return e;
  // The lambda captures nothing, so it converts to the plain function pointer that c-ares expects,
  // and it reaches st only through arg.
  auto cb = [](void* arg, int status, int, hostent* h) {
    auto* s = static_cast<State*>(arg);
    s->done = true;
    s->status = status;
    auto add = [s](const char* name) {
      std::string n = Absolute(name);
      if (std::find(s->names.begin(), s->names.end(), n) == s->names.end()) s->names.push_back(std::move(n));
    };
    if (status == ARES_SUCCESS && h) {
      if (h->h_name) add(h->h_name);
      for (char** al = h->h_aliases; al && *al; ++al) add(*al);  // the library repeats h_name here
    }
  };
  ares_gethostbyaddr(ch.get(), raw.data(), static_cast<int>(raw.size()), a.Is4() ? AF_INET : AF_INET6, cb, &st);
  if (Error e = ch.Run(ctx, st.done)) return e;
  if (st.status != ARES_SUCCESS) return DNSFail(st.status, a.String());
  return std::move(st.names);
}

}  // namespace quorvin::agent::netio
