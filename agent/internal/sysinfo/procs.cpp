// Processes and sockets: the per-PID files of /proc and the socket tables of /proc/net.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/internal/sysinfo/sysinfo.h"
#include "agent/internal/sysinfo/sysinfo_internal.h"
#include "base/text/text.h"

namespace quorvin::agent::sysinfo {

namespace errors = base::errors;
namespace fs = std::filesystem;
using internal::Lines;
using internal::U64;

namespace {

// PIDs under dir in ascending order.
Result<std::vector<int32_t>> ListPIDs(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return errors::New(fmt::format("list {}: {}", dir, ec.message()));
  std::vector<int32_t> pids;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    auto v = base::text::ParseInt(name);
    // ParseInt decides what counts as a number, so entries such as "self" fail. Zero, negative,
    // out-of-range and '+'-prefixed names are dropped as well.
    if (!v || *v <= 0 || *v > INT32_MAX || name.front() == '+') continue;
    pids.push_back(static_cast<int32_t>(*v));
  }
  // Directory order is unspecified. Sorting gives Processes its PID order and lets Sockets take
  // the lowest PID as owner.
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Maps the one-letter state from /proc/PID/stat to a word. Both cases of T and X are accepted, and
// any other letter gives the empty string that Process::State treats as unknown.
std::string StateWord(char c) {
  switch (c) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "disk-sleep";
    case 'T':
    case 't': return "stopped";
    case 'Z': return "zombie";
    case 'I': return "idle";
    case 'X':
    case 'x': return "dead";
    default: return "";
  }
}

// Uses the reentrant lookup with a fixed 4096-byte buffer. When no entry exists or the lookup
// fails, the decimal uid is returned instead, e.g. "4242999".
std::string UserName(uint32_t uid) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::array<char, 4096> buf{};
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

// The value of "key:" in a status- or io-style file.
std::optional<std::string_view> Field(std::string_view data, std::string_view key) {
  for (std::string_view line : Lines(data)) {
    // The character right after the key must be ':', so key "Uid" skips a line such as "Uidx: 5".
    // The first match wins, and "Uid:\t0\t0" yields "0\t0" after trimming.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
      return base::text::TrimSpace(line.substr(key.size() + 1));
  }
  return std::nullopt;
}

// Numbers are the kernel's TCP state codes as printed in /proc/net/tcp. 0x0C is reported as
// SYN_RECEIVED like 0x03, and unknown codes give an empty name.
const char* TCPState(uint64_t st) {
  switch (st) {
    case 0x01: return "ESTABLISHED";
    case 0x02: return "SYN_SENT";
    case 0x03: return "SYN_RECEIVED";
    case 0x04: return "FIN_WAIT_1";
    case 0x05: return "FIN_WAIT_2";
    case 0x06: return "TIME_WAIT";
    case 0x07: return "CLOSED";
    case 0x08: return "CLOSE_WAIT";
    case 0x09: return "LAST_ACK";
    case 0x0A: return "LISTEN";
    case 0x0B: return "CLOSING";
    case 0x0C: return "SYN_RECEIVED";
    default: return "";
  }
}

// At most eight hex digits of either case are accepted, so the result always fits 32 bits; an
// empty string or any other character gives nullopt. Example: "0050" gives 80.
std::optional<uint32_t> Hex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10
          : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// "0100007F:0050": the kernel prints each 32-bit word of the address in host byte order, so
// copying the words back into memory restores the network byte order.
bool ParseEndpoint(std::string_view s, base::net::Addr& addr, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  auto p = Hex32(s.substr(colon + 1));
  // The port must fit 16 bits, and the address must be 8 hex digits (IPv4) or 32 (IPv6, four
  // words).
  if (!p || *p > 0xFFFF || (hex.size() != 8 && hex.size() != 32)) return false;
  std::array<uint8_t, 16> b{};
  for (size_t w = 0; w < hex.size() / 8; w++) {
    auto v = Hex32(hex.substr(w * 8, 8));
    if (!v) return false;
    // Copying the parsed integer's bytes undoes the per-word host order. On a little-endian host,
    // "0100007F" parses to 0x0100007F, stored as 7F 00 00 01, i.e. 127.0.0.1.
    std::memcpy(b.data() + w * 4, &*v, 4);
  }
  if (hex.size() == 8) {
    addr = base::net::Addr::From4({b[0], b[1], b[2], b[3]});
  } else {
    addr = base::net::Addr::From16(b);
  }
  // addr and port are written only after every part has parsed, so a false return leaves them
  // untouched.
  port = static_cast<uint16_t>(*p);
  return true;
}

}  // namespace

// Lists the PIDs once, then reads each process's stat, comm, status and io. Only a missing stat
// drops a process; any other unreadable file just leaves its fields unset.
Result<std::vector<Process>> System::Processes() const {
  auto pids = ListPIDs(path("/proc"));
  if (!pids) return pids.error();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::optional<uint64_t> btime;  // boot time, from "btime N" in /proc/stat
  // If /proc/stat is unreadable or lacks btime, StartUnix stays unset for every process.
  if (auto st = ReadFile(path("/proc/stat"))) {
    for (std::string_view line : Lines(*st)) {
      auto f = base::text::Fields(line);
      if (f.size() == 2 && f[0] == "btime") btime = U64(f[1]);
    }
  }

  std::vector<Process> out;
  out.reserve(pids->size());
  for (int32_t pid : *pids) {
    std::string dir = path(fmt::format("/proc/{}", pid));
    auto stat = ReadFile(dir + "/stat");
    if (!stat) continue;  // gone since the listing
    Process p;
    p.PID = pid;
    // comm may itself contain spaces and parentheses, so the name runs from the first '(' to the
    // last ')', e.g. "my (odd) app".
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      p.Name = stat->substr(open + 1, close - open - 1);
      auto f = base::text::Fields(std::string_view(*stat).substr(close + 1));
      if (!f.empty() && f[0].size() == 1) p.State = StateWord(f[0][0]);
      // Indexes count from the state, so f[i] is stat field i+3: utime and stime (14, 15),
      // starttime (22), vsize (23) and rss (24). Shorter lines leave all of them unset.
      if (f.size() > 21) {
        auto ut = U64(f[11]), sti = U64(f[12]), start = U64(f[19]), vsz = U64(f[20]), rss = U64(f[21]);
        // Ticks divided by ticks per second: 300 ticks at 100 per second give 3 seconds.
        if (ut && sti && ticks > 0) p.CPUSeconds = static_cast<double>(*ut + *sti) / ticks;
        // starttime is in ticks since boot, so adding it to btime gives epoch seconds, e.g.
        // 1700000000 + 1000/100 = 1700000010.
        if (start && btime && ticks > 0) p.StartUnix = static_cast<double>(*btime) + static_cast<double>(*start) / ticks;
        if (vsz) p.VirtBytes = *vsz;
        // rss counts pages, while vsize is already in bytes.
        if (rss) p.RSSBytes = *rss * page;
      }
    }
    // comm, when present and non-empty after its trailing newline is dropped, replaces the name
    // taken from stat.
    if (auto comm = ReadFile(dir + "/comm")) {
      std::string_view c = *comm;
      if (c.ends_with('\n')) c.remove_suffix(1);
      if (!c.empty()) p.Name = std::string(c);
    }
    if (auto status = ReadFile(dir + "/status")) {
      if (auto uids = Field(*status, "Uid")) {
        auto f = base::text::Fields(*uids);
        if (!f.empty()) {
          // The first Uid column is the real uid; a value beyond 32 bits leaves User unset.
          if (auto uid = U64(f[0]); uid && *uid <= UINT32_MAX) p.User = UserName(static_cast<uint32_t>(*uid));
        }
      }
    }
    // Another user's io file is unreadable without privileges: the record simply lacks it.
    if (auto io = ReadFile(dir + "/io")) {
      // A value that does not parse stores an empty optional.
      if (auto r = Field(*io, "read_bytes")) p.ReadBytes = U64(*r);
      if (auto w = Field(*io, "write_bytes")) p.WriteBytes = U64(*w);
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Parses the four socket tables in a fixed order, then resolves owners by scanning every process's
// fd links. A missing required table or any malformed line fails the whole call, while owner
// lookup failures only leave PID at 0.
Result<std::vector<Socket>> System::Sockets() const {
  struct Table {
    const char* file;
    Proto proto;
    bool required;  // IPv6 tables are missing when IPv6 is disabled
  };
  const Table tables[] = {{"/proc/net/tcp", Proto::TCP, true},
                          {"/proc/net/tcp6", Proto::TCP, false},
                          {"/proc/net/udp", Proto::UDP, true},
                          {"/proc/net/udp6", Proto::UDP, false}};
  std::vector<Socket> out;
  for (const Table& t : tables) {
    std::string p = path(t.file);
    std::error_code ec;
    // An optional table is skipped only when it does not exist, and an exists error counts as
    // absent. A required one goes straight to ReadFile, whose error names the path.
    if (!t.required && !fs::exists(p, ec)) continue;
    auto data = ReadFile(p);
    if (!data) return data.error();
    auto lines = Lines(*data);
    for (size_t i = 1; i < lines.size(); i++) {  // the first line is the header
      auto f = base::text::Fields(lines[i]);
      Socket s;
      s.Protocol = t.proto;
      // Lines with fewer than ten fields, or with a bad state, inode or endpoint, fail the call as
      // malformed.
      std::optional<uint32_t> st = f.size() > 9 ? Hex32(f[3]) : std::nullopt;
      std::optional<uint64_t> inode = f.size() > 9 ? U64(f[9]) : std::nullopt;
      if (!st || !inode || !ParseEndpoint(f[1], s.LocalAddr, s.LocalPort) ||
          !ParseEndpoint(f[2], s.RemoteAddr, s.RemotePort))
        return errors::New(fmt::format("{}: malformed line {:?}", p, lines[i]));
      // UDP lines carry a state column too, but only TCP sockets get a state name.
      if (t.proto == Proto::TCP) s.State = TCPState(*st);
      s.Inode = *inode;
      out.push_back(std::move(s));
    }
  }

  // Owners: the lowest PID holding a descriptor on the socket's inode.
  std::unordered_map<uint64_t, int32_t> owner;
  // Every inode starts at owner 0, meaning none found yet. Inode 0 is never entered, so such
  // sockets keep PID 0.
  for (const Socket& s : out)
    if (s.Inode != 0) owner.emplace(s.Inode, 0);
  if (!owner.empty()) {
    // If the PID list cannot be read, owners stay 0 and the sockets are still returned.
    if (auto pids = ListPIDs(path("/proc"))) {
      for (int32_t pid : *pids) {
        std::error_code ec;
        fs::directory_iterator it(path(fmt::format("/proc/{}/fd", pid)), ec);
        if (ec) continue;  // gone, or another user's process
        for (const auto& e : it) {
          auto target = fs::read_symlink(e.path(), ec);
          if (ec) continue;
          std::string t = target.string();
          if (!t.starts_with("socket:[") || !t.ends_with(']')) continue;
          // Strips the 8-character "socket:[" prefix and the closing bracket: "socket:[12345]"
          // gives 12345.
          auto ino = U64(std::string_view(t).substr(8, t.size() - 9));
          if (!ino) continue;
          auto o = owner.find(*ino);
          // PIDs arrive in ascending order and an owner once set is never replaced, so the lowest
          // PID holding the inode wins.
          if (o != owner.end() && o->second == 0) o->second = pid;
        }
      }
    }
    // Sockets sharing an inode receive the same owner.
    for (Socket& s : out)
      if (auto o = owner.find(s.Inode); o != owner.end()) s.PID = o->second;
  }
  return out;
}

}  // namespace quorvin::agent::sysinfo
