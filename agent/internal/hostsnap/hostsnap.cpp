/*
 * Builds a host snapshot from a permission set. The process list is read once when the basic or
 * connection-owner scope is given. Per-process details come from that list, or from a second read
 * taken one processor sample later when the resource scope is given. The socket table is read when
 * the connection summary scope is given. Failures of the list, the details and the sockets are
 * kept apart as reasons and turned at the end into one scope result per requested ID, so a failing
 * read never fails the call.
 */
#include "agent/internal/hostsnap/hostsnap.h"

#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace quorvin::agent::hostsnap {

namespace {

// The first four IDs gate process details and the last four gate connection details; the helpers
// below route failure reasons by these groups.
constexpr char kBasic[] = "host.process.basic.read";
constexpr char kOwner[] = "host.process.owner.read";
constexpr char kResource[] = "host.process.resource.read";
constexpr char kIO[] = "host.process.io.read";
constexpr char kSummary[] = "host.connection.summary.read";
constexpr char kLocal[] = "host.connection.local.read";
constexpr char kRemote[] = "host.connection.remote.read";
constexpr char kConnOwner[] = "host.connection.owner.read";
// Wall time between the two processor-time readings; a CPU percentage is the growth in CPU seconds
// over this span.
constexpr auto kCPUSample = base::time::Millisecond * 300;

bool isProcessScope(std::string_view s) { return s == kBasic || s == kOwner || s == kResource || s == kIO; }
bool isConnectionScope(std::string_view s) { return s == kSummary || s == kLocal || s == kRemote || s == kConnOwner; }

// Which optional process fields are filled; PID, name and status are set for every record
// regardless.
struct Switches {
  bool owner, resource, io;
};

// The details of every listed process. Values one process does not yield are left out of its
// record only.
base::Result<std::vector<telemetry::ProcessInfo>> collectProcesses(const Context& ctx, const Facts& facts,
                                                                   const std::vector<sysinfo::Process>& list,
                                                                   Switches sw, const base::time::Clock& clock) {
  // Values are taken from the list cur points at: the given list, unless a resource sample
  // replaces it with the later read.
  const std::vector<sysinfo::Process>* cur = &list;
  std::vector<sysinfo::Process> later;
  double elapsed = 0;
  if (sw.resource) {
    // The list itself is the first processor-time reading.
    const base::time::Time first = base::time::NowFrom(clock);
    // The sleep is bounded by ctx, so a deadline shorter than the sample fails the whole detail
    // collection, which Collect then reports as a timeout.
    if (base::Error e = ctx.Sleep(kCPUSample)) return e;
    auto again = facts.Processes();
    if (!again) return again.error();
    later = std::move(*again);
    cur = &later;
    elapsed = base::time::NowFrom(clock).Sub(first).Seconds();
  }
  // The later reading is indexed by PID so each process in the first list finds its second
  // reading; a PID missing from it falls back to its first record.
  std::unordered_map<int32_t, const sysinfo::Process*> byPID;
  for (const auto& p : *cur) byPID.emplace(p.PID, &p);
  const double nowUnix = static_cast<double>(base::time::NowFrom(clock).UnixNano()) / 1e9;

  std::vector<telemetry::ProcessInfo> out;
  out.reserve(list.size());
  for (const sysinfo::Process& before : list) {
    auto it = byPID.find(before.PID);
    const sysinfo::Process& p = it != byPID.end() ? *it->second : before;
    telemetry::ProcessInfo info;
    info.PID = p.PID;
    info.Name = p.Name;
    info.Status = p.State;
    if (sw.owner) info.User = p.User;
    if (sw.resource) {
      // Example: 1.0 CPU seconds before and 1.06 after, with 0.3 s elapsed, gives 0.06 / 0.3 * 100
      // = 20. The value is skipped without a second reading, without either CPU value, or when the
      // counter went down.
      if (it != byPID.end() && before.CPUSeconds && p.CPUSeconds && elapsed > 0 && *p.CPUSeconds >= *before.CPUSeconds)
        info.CPUPct = (*p.CPUSeconds - *before.CPUSeconds) / elapsed * 100;
      info.RSSBytes = p.RSSBytes;
      info.VirtBytes = p.VirtBytes;
      // A missing or non-positive start time leaves run time out rather than giving the whole Unix
      // time.
      if (p.StartUnix && *p.StartUnix > 0) info.RunTimeSeconds = nowUnix - *p.StartUnix;
    }
    if (sw.io) {
      info.DiskReadBytes = p.ReadBytes;
      info.DiskWriteBytes = p.WriteBytes;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

std::string addrText(std::string_view ip, uint16_t port) {
  if (ip.empty() && port == 0) return "";
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// The context's own error is checked as well as err, so a read that failed otherwise after the
// deadline passed still reports timeout; a deadline is checked before a cancel.
std::string failReason(const Context& ctx, const base::Error& err) {
  const base::Error ctxErr = ctx.Err();
  if (base::errors::Is(ctxErr, base::context::DeadlineExceeded()) || base::errors::Is(err, base::context::DeadlineExceeded()))
    return "timeout";
  if (base::errors::Is(ctxErr, base::context::Canceled()) || base::errors::Is(err, base::context::Canceled())) return "canceled";
  return "collection_failed";
}

telemetry::HostSnapshot Collect(const Context& ctx, std::string request_id, const protocol::permission::Set& scopes,
                                const Facts& facts, base::time::Clock clock) {
  telemetry::HostSnapshot snap;
  // Wall time in UTC with the monotonic reading removed.
  snap.TS = base::time::NowFrom(clock).UTC().StripMonotonic();
  snap.RequestID = std::move(request_id);
  const bool basic = scopes.Has(kBasic), summary = scopes.Has(kSummary), connOwner = scopes.Has(kConnOwner);
  const Switches sw{scopes.Has(kOwner), scopes.Has(kResource), scopes.Has(kIO)};

  // Separate reasons for the process list read, the per-process details and the socket table, so
  // one failure marks only the scopes that depend on it.
  std::optional<std::string> listFail, procFail, connFail;  // R1, R2, R3
  std::optional<std::vector<sysinfo::Process>> list;
  if (basic || connOwner) {
    // An already expired or canceled context skips the read and is still named through failReason.
    base::Error err = ctx.Err();
    if (!err) {
      auto r = facts.Processes();
      if (r) list = std::move(*r);
      else err = r.error();
    }
    // ProcessTotal is set only for a read list under the basic scope; a later detail failure
    // resets it.
    if (err) listFail = failReason(ctx, err);
    else if (basic) snap.ProcessTotal = static_cast<int64_t>(list->size());
  }

  if (basic && list) {
    auto r = collectProcesses(ctx, facts, *list, sw, clock);
    if (r) {
      snap.Processes = std::move(*r);
    } else {
      procFail = failReason(ctx, r.error());
      snap.ProcessTotal.reset();
    }
  }

  if (summary) {
    base::Error err = ctx.Err();
    std::vector<sysinfo::Socket> socks;
    if (!err) {
      auto r = facts.Sockets();
      if (r) socks = std::move(*r);
      else err = r.error();
    }
    if (err) {
      connFail = failReason(ctx, err);
    } else {
      // Owners need both the owner scope and a read list; without them PID and ProcessName stay
      // unset rather than empty.
      const bool owners = connOwner && list.has_value();
      std::unordered_map<int32_t, std::string> names;
      // Unnamed processes are kept out of the map, so their sockets get an empty ProcessName just
      // like a PID absent from the list.
      if (owners)
        for (const auto& p : *list)
          if (!p.Name.empty()) names.emplace(p.PID, p.Name);
      for (const sysinfo::Socket& s : socks) {
        const std::string localIP = s.LocalAddr.String(), remoteIP = s.RemoteAddr.String();
        const std::string local = addrText(localIP, s.LocalPort);
        // A UDP socket has no peer: its remote side is the empty text.
        const std::string remote =
            s.Protocol == sysinfo::Proto::UDP ? "" : addrText(remoteIP, s.RemotePort);
        telemetry::ConnectionInfo c;
        c.Proto = s.Protocol == sysinfo::Proto::UDP ? "udp" : "tcp";
        // A colon in either address marks the socket as IPv6, e.g. tcp becomes tcp6.
        if (localIP.find(':') != std::string::npos || remoteIP.find(':') != std::string::npos) c.Proto += "6";
        c.State = s.State;
        if (scopes.Has(kLocal)) c.LocalAddr = local;
        if (scopes.Has(kRemote)) c.RemoteAddr = remote;
        if (owners) {
          c.PID = s.PID;
          auto n = names.find(s.PID);
          c.ProcessName = n != names.end() ? n->second : "";
        }
        snap.Connections.push_back(std::move(c));
      }
    }
  }

  // A list failure counts against process scopes only when basic asked for the list. When only
  // connection.owner read it, process scopes fall back to procFail, which is then unset, and the
  // list failure reaches connection.owner alone.
  const std::optional<std::string>& procReason = listFail && basic ? listFail : procFail;
  std::vector<telemetry::SnapshotScopeResult> results;
  // The checks run in order, so for connection.owner a socket failure takes precedence over a list
  // failure; IDs outside the eight scopes fall through as collected.
  for (const std::string& scope : scopes.Sorted()) {
    std::optional<std::string> reason;
    if (isProcessScope(scope) && procReason) reason = procReason;
    else if (isConnectionScope(scope) && connFail) reason = connFail;
    else if (scope == kConnOwner && listFail) reason = listFail;
    results.push_back(reason ? telemetry::SnapshotScopeResult{scope, "failed", *reason}
                             : telemetry::SnapshotScopeResult{scope, "collected", ""});
  }
  snap.Scopes = std::move(results);
  return snap;
}

}  // namespace quorvin::agent::hostsnap
