/*
 * Holds helpers shared by the config service: fixed error values, typed proxy errors and their
 * text, and SQL helpers for id lists and IN clauses. It also covers id de-duplication, event
 * publishing that does nothing without a bus, target id checks and unique-constraint detection.
 */
#include <set>

#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/config/service_internal.h"

namespace quorvin::servercore::config {

// Each error is built once as a function-local static, so every call returns the same object for
// base::errors::Is to match.
const Error& ErrDefaultGroupUndeletable() {
  static const Error e = base::errors::New("default monitor group cannot be deleted");
  return e;
}
const Error& ErrDuplicateTargetID() {
  static const Error e = base::errors::New("duplicate target id in the submitted set");
  return e;
}
const Error& ErrInvalidTargetProxy() {
  static const Error e = base::errors::New("invalid proxy for target");
  return e;
}
const Error& ErrInvalidTargetID() {
  static const Error e = base::errors::New("invalid target id");
  return e;
}
const Error& ErrProxyNameExists() {
  static const Error e = base::errors::New("a proxy with this name already exists in the site");
  return e;
}

std::string ErrProxyInUse::Text() const {
  // With Total 7 and the five names a to e this gives: proxy is still used by 7 monitor(s): a, b,
  // c, d, e (+2 more).
  std::string names = fmt::format("{}", fmt::join(Monitors, ", "));
  if (Total > static_cast<int64_t>(Monitors.size()))
    names = fmt::format("{} (+{} more)", names, Total - static_cast<int64_t>(Monitors.size()));
  return fmt::format("proxy is still used by {} monitor(s): {}", Total, names);
}
Error ErrProxyInUse::AsError() const { return base::errors::Typed(*this, Text()); }

std::string ErrProxyStrandsTargets::Text() const {
  return fmt::format("a {} proxy cannot carry {} — unpin or re-point those monitors first", NewType,
                     fmt::join(Monitors, ", "));
}
Error ErrProxyStrandsTargets::AsError() const { return base::errors::Typed(*this, Text()); }

Result<std::vector<std::string>> scanIDs(Result<store::Rows> rows) {
  return store::CollectRows<std::string>(std::move(rows));
}

// Builds n comma-separated markers, e.g. 3 gives ?,?,?; zero or negative n gives an empty string.
std::string placeholders(int64_t n) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Calls each on consecutive slices of at most kInChunk ids and stops at the first error. The test
// expects 1201 ids to arrive as 500, 500 and 201; with no ids, each is never called.
Error forEachChunk(const std::vector<std::string>& ids,
                   const std::function<Error(std::span<const std::string>)>& each) {
  std::span<const std::string> all(ids);
  for (size_t at = 0; at < all.size(); at += kInChunk) {
    if (Error err = each(all.subspan(at, std::min(kInChunk, all.size() - at)))) return err;
  }
  return Error();
}

// Keeps the first occurrence of each non-empty id in input order; the set holds views into ids,
// which outlive it.
std::vector<std::string> distinctIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

// Nothing is published without a bus, or when no non-empty id remains.
void publishTargetStatus(const Service& s, std::string_view site_id, const std::vector<std::string>& ids) {
  if (s.bus == nullptr) return;
  std::vector<std::string> kept = distinctIDs(ids);
  if (kept.empty()) return;
  s.bus->Publish(eventbus::kTopicTargetStatusChanged,
                 eventbus::TargetStatusChanged{std::string(site_id), std::move(kept)});
}

void publishConfigChanged(const Service& s, std::string_view site_id) {
  if (s.bus == nullptr) return;
  s.bus->Publish(eventbus::kTopicConfigChanged, eventbus::ConfigChanged{std::string(site_id)});
}

Result<std::vector<std::string>> groupTargetIDs(const Context& ctx, store::Querier& q,
                                                std::string_view group_id) {
  return scanIDs(q.Query(ctx, "SELECT id FROM probe_tasks WHERE group_id=?", {group_id}));
}

// Accepts at most 128 bytes of valid UTF-8, with no C0 or C1 control, DEL, whitespace, '/', '?',
// '#' or '%'. The length counts bytes, not characters.
bool addressableTargetID(std::string_view id) {
  if (id.size() > 128 || !base::text::ValidUTF8(id)) return false;
  for (size_t i = 0; i < id.size();) {
    base::text::Rune r = base::text::DecodeRune(id, i);
    char32_t c = r.cp;
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || base::text::IsSpace(c)) return false;
    if (c == '/' || c == '?' || c == '#' || c == '%') return false;
    i += r.size;
  }
  return true;
}

// No error and store::ErrNoRows never count as unique violations. The typed check comes first, and
// the lowercased text match catches errors that carry only a message.
bool isUniqueViolation(const Error& err) {
  if (!err || base::errors::Is(err, store::ErrNoRows())) return false;
  if (store::IsUniqueViolation(err)) return true;
  std::string text = base::text::ToLower(err.text());
  return text.find("unique constraint failed") != std::string::npos ||
         text.find("constraint failed: unique") != std::string::npos;
}

}  // namespace quorvin::servercore::config
