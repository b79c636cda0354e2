// The permission catalogue: 33 dotted IDs in a fixed order that is the canonical order of every
// list of IDs, the one-step "requires" relation between them, sets of IDs with their closure,
// validation and effective subset, and the three preset bundles.
// The catalogue is constant data; a Set is a plain value (not safe for concurrent writes).
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace quorvin::protocol::permission {

// A permission ID, compared exactly and case-sensitively.
using ID = std::string;

// A set of IDs without order or duplicates. It may hold IDs outside the catalogue; only
// Validate rejects them.
class Set {
 public:
  Set() = default;

  bool Has(std::string_view id) const { return ids_.find(id) != ids_.end(); }
  void Add(ID id) { ids_.insert(std::move(id)); }
  void Remove(std::string_view id);
  Set Clone() const { return *this; }

  // The members in canonical order: catalogue IDs by position, then unknown IDs in byte order.
  std::vector<ID> Sorted() const;
  std::vector<std::string> Strings() const { return Sorted(); }

  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  auto begin() const { return ids_.begin(); }
  auto end() const { return ids_.end(); }

  bool operator==(const Set&) const = default;

 private:
  std::set<ID, std::less<>> ids_;
};

Set NewSet(std::initializer_list<std::string_view> ids = {});

// Each string trimmed of surrounding white space; empty results skipped; nothing else changed.
Set FromStrings(const std::vector<std::string>& ids);

// The 33 catalogue IDs in catalogue order.
const std::vector<ID>& All();

// The IDs that `id` requires (at most one); empty for unknown IDs.
std::vector<ID> Dependencies(std::string_view id);

// `s` with everything its members require, transitively. `s` is not changed.
Set Closure(const Set& s);

// Success when every member is in the catalogue and holds its direct requirement; otherwise one
// error whose text lists every problem, one per line, in canonical order of the members.
base::Error Validate(const Set& s);

// The largest subset of granted-and-supported IDs that holds every requirement of its members.
Set EffectiveFrom(const Set& granted, const Set& supported);

// The 11 IDs recommended for a standalone agent.
Set DefaultStandalone();

struct Bundle {
  std::string ID;
  permission::Set Set;

  bool operator==(const Bundle&) const = default;
};

// "recommended", "host_metrics" and "full", in that order; new sets on every call.
std::vector<Bundle> Bundles();

}  // namespace quorvin::protocol::permission
