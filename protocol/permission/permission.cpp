/*
 * Holds the permission catalogue as a constant table and builds every operation on a linear lookup
 * of an ID's position in it. A Set stores its members in byte order, and Sorted reorders them by
 * catalogue position, with unknown IDs last. Closure, Validate and EffectiveFrom all walk that
 * canonical order. Closure grows a set until every member's requirement is present, and
 * EffectiveFrom shrinks the granted-and-supported intersection until that holds. Validate only
 * reports the problems. The bundles are built from the recommended flag, a fixed host list and
 * All.
 */
#include "protocol/permission/permission.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text/text.h"

namespace quorvin::protocol::permission {

namespace {

struct Entry {
  std::string_view id;
  std::string_view requires_id;  // empty when none
  // Entries with this flag set form DefaultStandalone through Marked.
  bool recommended;
  bool host_metrics;
};

// Catalogue order is the canonical order of every list of IDs: append only with care.
constexpr std::array<Entry, 33> kCatalogue = {{
    {"probe.icmp", "", true, true},
    {"probe.dns", "", true, true},
    {"probe.http", "", true, true},
    {"probe.http.extended", "probe.http", false, false},
    {"probe.tcp", "", true, true},
    {"probe.nat", "", true, true},
    {"network.gateway.probe", "", true, true},
    {"network.interface.status.read", "", true, true},
    {"network.interface.address.read", "network.interface.status.read", true, true},
    {"network.wifi.status.read", "network.interface.status.read", true, true},
    {"network.wifi.ssid.read", "network.wifi.status.read", false, false},
    {"network.neighbor.read", "", false, false},
    {"network.neighbor.hostname.read", "network.neighbor.read", false, false},
    {"host.cpu.read", "", false, true},
    {"host.memory.read", "", false, true},
    {"host.disk.read", "", false, true},
    {"host.load.read", "", false, true},
    {"host.uptime.read", "", false, true},
    {"host.network.io.read", "", false, true},
    {"host.temperature.read", "", false, true},
    {"host.process.basic.read", "", false, false},
    {"host.process.owner.read", "host.process.basic.read", false, false},
    {"host.process.resource.read", "host.process.basic.read", false, false},
    {"host.process.io.read", "host.process.basic.read", false, false},
    {"host.connection.summary.read", "", false, false},
    {"host.connection.local.read", "host.connection.summary.read", false, false},
    {"host.connection.remote.read", "host.connection.summary.read", false, false},
    {"host.connection.owner.read", "host.connection.summary.read", false, false},
    {"diagnostic.traceroute.icmp", "", true, true},
    {"diagnostic.traceroute.tcp", "", true, true},
    {"game.process.detect", "", false, false},
    {"game.performance.read", "game.process.detect", false, false},
    {"game.gpu.read", "game.performance.read", false, false},
}};

// No catalogue index can reach size_t's maximum, so the value marks an ID not found.
constexpr size_t kUnknown = std::numeric_limits<size_t>::max();

// The comparison is exact and case-sensitive, so "Probe.icmp" is unknown.
size_t Position(std::string_view id) {
  for (size_t i = 0; i < kCatalogue.size(); ++i)
    if (kCatalogue[i].id == id) return i;
  return kUnknown;
}

bool Known(std::string_view id) { return Position(id) != kUnknown; }

// The ID that `id` requires; empty for none and for unknown IDs.
std::string_view Requires(std::string_view id) {
  size_t pos = Position(id);
  // An unknown ID and an ID with no requirement both give empty. Validate checks Known first to
  // tell them apart.
  return pos == kUnknown ? std::string_view() : kCatalogue[pos].requires_id;
}

Set Union(const Set& a, const Set& b) {
  // Members of b already in a collapse, since Set holds no duplicates.
  Set u = a.Clone();
  for (const ID& id : b) u.Add(id);
  return u;
}

// The pointer to a bool member picks which flag decides membership.
Set Marked(bool Entry::*mark) {
  Set s;
  for (const Entry& e : kCatalogue)
    if (e.*mark) s.Add(ID(e.id));
  return s;
}

}  // namespace

void Set::Remove(std::string_view id) {
  // ids_ uses std::less<>, so the string_view is looked up without building a string.
  auto it = ids_.find(id);
  if (it != ids_.end()) ids_.erase(it);
}

std::vector<ID> Set::Sorted() const {
  // ids_ is already in byte order, so a stable sort by position leaves unknown IDs in byte order.
  std::vector<ID> out(ids_.begin(), ids_.end());
  // Position is a linear scan per comparison. For {"zz.unknown","game.gpu.read","probe.icmp"} the
  // positions are kUnknown, 32 and 0, giving probe.icmp, game.gpu.read, zz.unknown.
  std::stable_sort(out.begin(), out.end(), [](const ID& a, const ID& b) {
    return Position(a) < Position(b);
  });
  return out;
}

Set NewSet(std::initializer_list<std::string_view> ids) {
  Set s;
  for (std::string_view id : ids) s.Add(ID(id));
  return s;
}

Set FromStrings(const std::vector<std::string>& ids) {
  Set s;
  for (const std::string& raw : ids) {
    // Only surrounding white space is removed. Case and inner spaces are kept.
    std::string_view id = base::text::TrimSpace(raw);
    if (!id.empty()) s.Add(ID(id));
  }
  return s;
}

const std::vector<ID>& All() {
  // Built on the first call and shared by every later one.
  static const std::vector<ID> all = [] {
    std::vector<ID> ids;
    for (const Entry& e : kCatalogue) ids.emplace_back(e.id);
    return ids;
  }();
  return all;
}

std::vector<ID> Dependencies(std::string_view id) {
  std::string_view req = Requires(id);
  if (req.empty()) return {};
  return {ID(req)};
}

Set Closure(const Set& s) {
  Set c = s.Clone();
  for (bool changed = true; changed;) {
    changed = false;
    // Each pass walks a snapshot from Sorted, so adding to c does not disturb the loop. For
    // {game.gpu.read}, pass 1 adds game.performance.read, pass 2 adds game.process.detect, and
    // pass 3 adds nothing and ends.
    for (const ID& id : c.Sorted()) {
      std::string_view req = Requires(id);
      if (!req.empty() && !c.Has(req)) {
        c.Add(ID(req));
        changed = true;
      }
    }
  }
  return c;
}

base::Error Validate(const Set& s) {
  std::string text;
  auto note = [&text](const std::string& msg) {
    if (!text.empty()) text += '\n';
    text += msg;
  };
  for (const ID& id : s.Sorted()) {
    // An unknown ID gets one message and no requirement check.
    if (!Known(id)) {
      note("unknown permission " + base::text::Quote(id));
      continue;
    }
    std::string_view req = Requires(id);
    // Only the direct requirement is checked. A missing link further down the chain is reported
    // against the member that needs it.
    if (!req.empty() && !s.Has(req))
      note("permission " + base::text::Quote(id) + " requires " + base::text::Quote(req));
  }
  // A default Error means success, and the tests read it through ok().
  if (text.empty()) return {};
  return base::errors::New(std::move(text));
}

Set EffectiveFrom(const Set& granted, const Set& supported) {
  Set e;
  // Intersection first. The loop below only removes, so no requirement is ever added.
  for (const ID& id : granted)
    if (supported.Has(id)) e.Add(id);
  for (bool changed = true; changed;) {
    changed = false;
    // A removal can leave another member's requirement missing, so passes repeat until none
    // removes anything. From {wifi.status, wifi.ssid}, without network.interface.status.read,
    // wifi.status goes first and then wifi.ssid, which needs it.
    for (const ID& id : e.Sorted()) {
      std::string_view req = Requires(id);
      if (!req.empty() && !e.Has(req)) {
        e.Remove(id);
        changed = true;
      }
    }
  }
  return e;
}

Set DefaultStandalone() { return Marked(&Entry::recommended); }

std::vector<Bundle> Bundles() {
  Set host = NewSet({"host.cpu.read", "host.memory.read", "host.disk.read", "host.load.read",
                     "host.uptime.read", "host.network.io.read", "host.temperature.read"});
  Set full;
  for (const ID& id : All()) full.Add(id);
  // Closure is applied to the first two. The full bundle already holds every catalogue ID.
  return {
      {"recommended", Closure(DefaultStandalone())},
      {"host_metrics", Closure(Union(DefaultStandalone(), host))},
      {"full", std::move(full)},
  };
}

}  // namespace quorvin::protocol::permission
