/*
 * Checks notification policies and brings them into stored form before they are saved, and
 * converts channel lists to and from the JSON text kept in the store. validate edits the policy in
 * place, so a caller that saves p after a passing check saves the trimmed and defaulted form. Each
 * failure it returns is built through invalid, so it carries ErrInvalidPolicy.
 */
#include "server-core/notifypolicy/policy_internal.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/vocab/vocab.h"

namespace quorvin::servercore::notifypolicy {

namespace errors = base::errors;

namespace {

Error invalid(std::string text) { return errors::Make(std::move(text), {ErrInvalidPolicy()}); }

// Bounds are inclusive: 0 and 86400 pass, while -1 and 86401 fail.
Error checkDelay(int64_t v, const char* message) {
  if (v < 0 || v > kMaxDelaySec) return invalid(message);
  return Error();
}

}  // namespace

const Error& ErrInvalidPolicy() {
  // Built once, on first use, and returned by reference, so every wrapped failure refers to the
  // same instance.
  static const Error e = errors::New("invalid notification policy");
  return e;
}

// The rules run in order: name, scope, severity, warn delay, critical delay. Normalizations made
// before a failing rule stay on p.
Error validate(Policy& p) {
  p.Name = std::string(base::text::TrimSpace(p.Name));
  if (p.Name.empty()) return invalid("policy name is required");

  // Site and agent policies need no scope id, so any given id is dropped rather than rejected.
  if (p.ScopeKind == kScopeSite || p.ScopeKind == kScopeAgent) {
    p.ScopeID.clear();
  } else if (p.ScopeKind == kScopeGroup) {
    // Stored trimmed: a padded id would never match its group and the policy would silently
    // never apply.
    p.ScopeID = std::string(base::text::TrimSpace(p.ScopeID));
    if (p.ScopeID.empty())
      return invalid(fmt::format("a {} policy needs a scope id", p.ScopeKind));
  } else {
    return invalid(fmt::format("invalid scope kind {}", base::text::Quote(p.ScopeKind)));
  }

  // An empty severity is filled in before ranking, so only a non-empty unknown word is rejected.
  if (p.MinSeverity.empty()) p.MinSeverity = kDefaultMinSeverity;
  if (!vocab::RankSeverity(p.MinSeverity).ok)
    return invalid(fmt::format("invalid min severity {}", base::text::Quote(p.MinSeverity)));

  if (Error e = checkDelay(p.WarnDelaySec, "warn delay out of range (0-86400s)")) return e;
  if (Error e = checkDelay(p.CriticalDelaySec, "critical delay out of range (0-86400s)")) return e;
  return Error();
}

std::vector<std::string> parseChannelIDs(std::string_view text) {
  std::vector<std::string> ids;
  if (text.empty()) return ids;
  // On a decode failure the list is cleared, so a partly decoded list is never returned.
  if (base::json::Unmarshal(text, ids)) ids.clear();
  return ids;
}

std::string encodeChannelIDs(const std::vector<std::string>& ids) {
  Result<std::string> text = base::json::Marshal(ids);
  // A list of strings always encodes; the fallback only keeps the column valid.
  return text ? *text : std::string("[]");
}

}  // namespace quorvin::servercore::notifypolicy
