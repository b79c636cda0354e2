/*
 * Reads Linux /proc, /sys and statvfs data under a configurable root and turns it into the sysinfo
 * structs. Each System method reads its files afresh through path(), which prepends the root. It
 * then splits the text with Lines, Fields and U64, returning an error naming the file on
 * unreadable or malformed input. BusyPercent compares two CPU readings the caller keeps, since
 * System stores nothing but the root. Unescape undoes mountinfo's octal escapes for Mounts.
 */
#include "agent/internal/sysinfo/sysinfo.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "agent/internal/sysinfo/sysinfo_internal.h"
#include "base/text/text.h"

namespace quorvin::agent::sysinfo {

namespace errors = base::errors;
namespace fs = std::filesystem;

// Opens in binary mode and copies the whole stream. A failure to open, or a stream error while
// reading, returns an error with the path and errno text.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New(fmt::format("read {}: {}", path, errors::ErrnoText(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::New(fmt::format("read {}: {}", path, errors::ErrnoText(errno)));
  return ss.str();
}

namespace internal {

// Splits on '\n' and drops empty lines, keeping a final line that lacks a newline: "a\n\nb" gives
// {"a", "b"}. The views point into s, which must outlive them.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Keeps the parsed value and drops the error detail.
std::optional<uint64_t> U64(std::string_view s) {
  auto r = base::text::ParseUint(s);
  if (!r) return std::nullopt;
  return *r;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Needs a backslash followed by three octal digits: "my\040cd" becomes "my cd", while a
    // backslash without them is copied as is.
    if (s[i] == '\\' && i + 4 <= s.size()) {
      std::string_view o = s.substr(i + 1, 3);
      if (std::all_of(o.begin(), o.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace internal

using internal::Lines;
using internal::U64;

// Busy share of the elapsed ticks. For example, a total rising by 1500 while idle plus iowait
// rises by 700 gives 800 / 1500 = 53.3 percent.
double BusyPercent(const CPUTimes& prev, const CPUTimes& cur) {
  uint64_t t0 = prev.Total(), t1 = cur.Total();
  if (t1 <= t0) return 0;
  uint64_t i0 = prev.IdleAll(), i1 = cur.IdleAll();
  double total = static_cast<double>(t1 - t0);
  // A backward step in idle counts as no idle time, and the clamp keeps odd counter pairs within
  // 0..100.
  double idle = i1 >= i0 ? static_cast<double>(i1 - i0) : 0;
  double pct = (total - idle) / total * 100;
  return std::clamp(pct, 0.0, 100.0);
}

// Total 8000000 kB with Available 6000000 kB gives 25 percent; a zero Total gives 0 rather than a
// division by zero.
double MemInfo::UsedPercent() const {
  if (Total == 0) return 0;
  return static_cast<double>(Used()) / static_cast<double>(Total) * 100;
}

// Blocks reserved for privileged users are in neither Used nor Free, so 100 means unprivileged
// users have no room left.
double DiskUsage::UsedPercent() const {
  uint64_t avail = Used + Free;
  if (avail == 0) return 0;
  return static_cast<double>(Used) / static_cast<double>(avail) * 100;
}

// Trailing slashes are dropped and "/" becomes empty, so "/proc/stat" stays "/proc/stat" rather
// than "//proc/stat", and root "/fixture/" yields "/fixture/proc/stat".
System::System(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_ == "/") root_.clear();
}

// rel is expected to start with '/' because the root never ends with one.
std::string System::path(std::string_view rel) const { return root_ + std::string(rel); }

Result<CPUStat> System::CPU() const {
  std::string p = path("/proc/stat");
  auto data = ReadFile(p);
  if (!data) return data.error();
  CPUStat st;
  bool all = false;
  for (std::string_view line : Lines(*data)) {
    // "cpu" is the total line, and "cpuN" lines are per processor, kept in file order.
    if (!line.starts_with("cpu")) continue;
    auto f = base::text::Fields(line);
    // Four counters after the name are the minimum. Missing later counters stay zero, and columns
    // past the eighth are ignored.
    if (f.size() < 5) return errors::New(fmt::format("{}: short cpu line {:?}", p, line));
    CPUTimes t;
    uint64_t* dst[] = {&t.User, &t.Nice, &t.System, &t.Idle, &t.IOWait, &t.IRQ, &t.SoftIRQ, &t.Steal};
    for (size_t i = 0; i < 8 && i + 1 < f.size(); i++) {
      auto v = U64(f[i + 1]);
      if (!v) return errors::New(fmt::format("{}: bad cpu field {:?}", p, f[i + 1]));
      *dst[i] = *v;
    }
    if (f[0] == "cpu") {
      st.All = t;
      all = true;
    } else {
      st.PerCPU.push_back(t);
    }
  }
  // Without the aggregate line there is no All value to return.
  if (!all) return errors::New(fmt::format("{}: no cpu line", p));
  return st;
}

Result<int> System::CPUCount() const {
  auto st = CPU();
  if (!st) return st.error();
  // Counts the cpuN lines; a file with only the total line is an error rather than a count of
  // zero.
  if (st->PerCPU.empty()) return errors::New("no processors listed in " + path("/proc/stat"));
  return static_cast<int>(st->PerCPU.size());
}

Result<MemInfo> System::Memory() const {
  std::string p = path("/proc/meminfo");
  auto data = ReadFile(p);
  if (!data) return data.error();
  std::optional<uint64_t> total, avail, free;
  for (std::string_view line : Lines(*data)) {
    auto f = base::text::Fields(line);
    if (f.size() < 2) continue;
    auto v = U64(f[1]);
    if (!v) continue;
    // "MemTotal: 8000000 kB" gives 8192000000 bytes; lines without a kB unit are taken as plain
    // numbers.
    uint64_t bytes = (f.size() > 2 && f[2] == "kB") ? *v * 1024 : *v;
    if (f[0] == "MemTotal:") total = bytes;
    else if (f[0] == "MemAvailable:") avail = bytes;
    else if (f[0] == "MemFree:") free = bytes;
  }
  if (!total) return errors::New(p + ": no MemTotal");
  MemInfo m;
  m.Total = *total;
  m.Free = free.value_or(0);
  // Kernels before 3.14 lack MemAvailable; free memory is the closest figure they offer.
  m.Available = avail ? *avail : m.Free;
  return m;
}

Result<std::vector<Mount>> System::Mounts() const {
  std::string fsp = path("/proc/filesystems");
  auto fsdata = ReadFile(fsp);
  if (!fsdata) return fsdata.error();
  // nodev lines in /proc/filesystems carry two fields, "nodev" and the type; the transparent
  // comparator allows lookups by string_view.
  std::set<std::string, std::less<>> nodev;
  for (std::string_view line : Lines(*fsdata)) {
    auto f = base::text::Fields(line);
    if (f.size() == 2 && f[0] == "nodev") nodev.emplace(f[1]);
  }
  // /proc/self/mountinfo shows the mounts seen by the calling process.
  std::string p = path("/proc/self/mountinfo");
  auto data = ReadFile(p);
  if (!data) return data.error();
  std::vector<Mount> out;
  for (std::string_view line : Lines(*data)) {
    auto f = base::text::Fields(line);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    // The "-" separator must follow at least six fields and be followed by fstype and source. Any
    // line failing this fails the whole call.
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 3 || dash - f.begin() < 6)
      return errors::New(fmt::format("{}: malformed line {:?}", p, line));
    std::string_view fstype = dash[1];
    // Types not marked nodev are kept, including types /proc/filesystems does not list.
    if (nodev.contains(fstype)) continue;
    Mount m;
    m.Device = internal::Unescape(dash[2]);
    m.MountPoint = internal::Unescape(f[4]);
    m.FSType = std::string(fstype);
    // Only the per-mount options from field 5 are kept; the super options after the source are
    // not.
    m.Options = base::text::Split(f[5], ",");
    out.push_back(std::move(m));
  }
  return out;
}

Result<DiskUsage> System::Usage(const std::string& mount_point) const {
  std::string p = path(mount_point);
  // An empty root with an empty mount_point would leave no path, so "/" is used.
  if (p.empty()) p.push_back('/');
  struct statvfs sv {};
  if (statvfs(p.c_str(), &sv) != 0)
    return errors::New(fmt::format("statvfs {}: {}", p, errors::ErrnoText(errno)));
  // f_frsize is the unit of the block counts; f_bsize is used when it reads zero.
  uint64_t frsize = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  DiskUsage u;
  u.Total = static_cast<uint64_t>(sv.f_blocks) * frsize;
  u.Free = static_cast<uint64_t>(sv.f_bavail) * frsize;
  // Used counts every block not in f_bfree, while Free uses f_bavail, so Total can exceed Used
  // plus Free by the reserved blocks.
  u.Used = sv.f_blocks >= sv.f_bfree ? static_cast<uint64_t>(sv.f_blocks - sv.f_bfree) * frsize : 0;
  return u;
}

Result<LoadAvg> System::Load() const {
  std::string p = path("/proc/loadavg");
  auto data = ReadFile(p);
  if (!data) return data.error();
  auto f = base::text::Fields(*data);
  // Only the three averages are read; the rest of the line is ignored.
  if (f.size() < 3) return errors::New(fmt::format("{}: malformed {:?}", p, *data));
  LoadAvg l;
  double* dst[] = {&l.One, &l.Five, &l.Fifteen};
  for (int i = 0; i < 3; i++) {
    auto v = base::text::ParseFloat(f[i]);
    if (!v) return errors::Wrap(v.error(), p);
    *dst[i] = *v;
  }
  return l;
}

Result<double> System::Uptime() const {
  std::string p = path("/proc/uptime");
  auto data = ReadFile(p);
  if (!data) return data.error();
  auto f = base::text::Fields(*data);
  // The first field is the uptime; the second is ignored.
  if (f.empty()) return errors::New(p + ": empty");
  auto v = base::text::ParseFloat(f[0]);
  if (!v) return errors::Wrap(v.error(), p);
  return *v;
}

Result<NetCounters> System::Network() const {
  std::string p = path("/proc/net/dev");
  auto data = ReadFile(p);
  if (!data) return data.error();
  struct Row {
    std::string name;
    NetCounters c;
  };
  std::vector<Row> rows;
  for (std::string_view line : Lines(*data)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    std::string_view name = base::text::TrimSpace(line.substr(0, colon));
    auto f = base::text::Fields(line.substr(colon + 1));
    if (f.size() < 9) return errors::New(fmt::format("{}: malformed line {:?}", p, line));
    // After the colon, eight receive columns come first, so f[0] is received bytes and f[8]
    // transmitted bytes.
    auto rx = U64(f[0]), tx = U64(f[8]);
    if (!rx || !tx) return errors::New(fmt::format("{}: malformed line {:?}", p, line));
    rows.push_back({std::string(name), {*rx, *tx}});
  }
  auto has_device = [&](const std::string& name) {
    std::error_code ec;
    return fs::exists(path("/sys/class/net/" + name + "/device"), ec);
  };
  // The rule is chosen once for all rows: with any device-backed interface only those count,
  // otherwise every interface but lo.
  bool any_device = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return has_device(r.name); });
  NetCounters sum;
  for (const Row& r : rows) {
    bool count = any_device ? has_device(r.name) : r.name != "lo";
    if (!count) continue;
    sum.RxBytes += r.c.RxBytes;
    sum.TxBytes += r.c.TxBytes;
  }
  return sum;
}

}  // namespace quorvin::agent::sysinfo
