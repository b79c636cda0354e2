/*
 * Implements the proxy Manager. Apply installs a pushed list of specs as unbuilt dialers keyed by
 * id, and Dialer builds one on first use through the registered constructor. Builds run outside
 * the mutex, so a second locked step checks whether the entry was meanwhile removed, superseded or
 * built by another caller. Dialers dropped by Apply, losing a build race or emptied by Close are
 * closed after the lock is released. Only deterministic build failures are cached per entry; other
 * failures are retried on the next call.
 */
#include <algorithm>

#include <fmt/format.h>

#include "agent/internal/proxy/proxy_internal.h"
#include "base/text/text.h"
#include "protocol/config/timing.h"

namespace quorvin::agent::proxy {

namespace {

// Prefixes rest with the sentinel's text and wraps the sentinel, so errors::Is still matches it.
Error withSentinel(const Error& sentinel, std::string_view rest) {
  return base::errors::Make(fmt::format("{}: {}", sentinel.text(), rest), {sentinel});
}

}  // namespace

const Constructor* Registry::Find(std::string_view type) const {
  auto it = ctors_.find(type);
  return it == ctors_.end() ? nullptr : &it->second;
}

Manager::Manager(guard::Guard g, Registry registry)
    : guard_(std::make_shared<const guard::Guard>(std::move(g))), registry_(std::move(registry)) {}

Manager::~Manager() { Close(); }

void Manager::Apply(const std::vector<config::ProxySpec>& specs) {
  std::vector<std::shared_ptr<proxy::Dialer>> toClose;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, entry, std::less<>> next;
    for (const config::ProxySpec& spec : specs) {
      if (spec.ID.empty()) continue;
      auto cur = entries_.find(spec.ID);
      // Same serial: the entry, its dialer (built or not) and any cached build error carry over.
      // Only the display name follows the new spec.
      if (cur != entries_.end() && cur->second.serial == spec.ConfigSerial) {
        cur->second.dialer->Spec.Name = spec.Name;
        next[spec.ID] = cur->second;
        continue;
      }
      if (cur != entries_.end()) {
        toClose.push_back(cur->second.dialer);
        entries_.erase(cur);  // closed once, even when a later spec names the id again
      }
      // A later spec with the same id replaces an earlier one of this list.
      if (auto dup = next.find(spec.ID); dup != next.end()) toClose.push_back(dup->second.dialer);
      // A new id or a changed serial gets an unbuilt dialer and no cached error.
      next[spec.ID] = entry{std::make_shared<proxy::Dialer>(spec, guard_), spec.ConfigSerial, Error()};
    }
    for (auto& [id, e] : entries_)
      if (!next.contains(id)) toClose.push_back(e.dialer);
    entries_ = std::move(next);
  }
  // A dialer kept by one spec and dropped by a later one of the same id is closed once.
  std::sort(toClose.begin(), toClose.end());
  toClose.erase(std::unique(toClose.begin(), toClose.end()), toClose.end());
  for (const auto& d : toClose) d->close();
}

base::Result<Funcs> Manager::build(const Context& ctx, const config::ProxySpec& spec) const {
  const Constructor* ctor = config::KnownProxyType(spec.Type) ? registry_.Find(spec.Type) : nullptr;
  if (!ctor) return invalidConfigError(base::errors::New(fmt::format("unknown proxy type {}", base::text::Quote(spec.Type))));
  base::Result<Funcs> f = (*ctor)(ctx, spec, *guard_);
  // A constructor that returns no dial function is treated as a config error, after its closeFn is
  // called.
  if (f && !f->dial) {
    if (f->closeFn) f->closeFn();
    return invalidConfigError(base::errors::New(fmt::format("proxy type {} built no dialer", spec.Type)));
  }
  return f;
}

base::Result<std::shared_ptr<proxy::Dialer>> Manager::Dialer(const Context& ctx, std::string_view id) {
  // An empty id means no proxy: the result is a null dialer and no error.
  if (id.empty()) return std::shared_ptr<proxy::Dialer>();
  config::ProxySpec spec;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return withSentinel(ErrNotInConfig(), id);
    // A cached deterministic failure is returned without trying to build again.
    if (it->second.buildErr) return it->second.buildErr;
    if (it->second.dialer->built()) return it->second.dialer;
    spec = it->second.dialer->Spec;
  }
  // Built without the lock: a slow tunnel start must not hold up lookups of other proxies.
  base::Result<Funcs> f = build(ctx, spec);
  std::shared_ptr<proxy::Dialer> fresh;
  // fresh is only a candidate; the second locked step decides whether it is installed or closed.
  if (f) fresh = std::make_shared<proxy::Dialer>(spec, guard_, std::move(*f));

  std::shared_ptr<proxy::Dialer> loser;
  base::Result<std::shared_ptr<proxy::Dialer>> out = std::shared_ptr<proxy::Dialer>();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      loser = fresh;
      out = withSentinel(ErrNotInConfig(), id);
    } else if (it->second.serial != spec.ConfigSerial) {
      loser = fresh;
      out = withSentinel(ErrNotInitialized(), fmt::format("{} superseded during initialization", id));
    } else if (!f) {
      // Only the sentinel stays testable; the build error lives on as text.
      Error wrapped = withSentinel(ErrNotInitialized(), f.error().text());
      // Only a bad config or a guard refusal is stored. A time-out or an unreachable proxy is
      // tried again on the next call.
      if (isDeterministicInitError(f.error())) it->second.buildErr = wrapped;
      out = wrapped;
    } else if (it->second.dialer->built()) {
      loser = fresh;  // another caller's build finished first
      out = it->second.dialer;
    } else {
      fresh->Spec.Name = it->second.dialer->Spec.Name;  // a rename while building
      it->second.dialer = fresh;
      out = fresh;
    }
  }
  // The losing dialer is closed after the lock is released, like the dialers that Apply drops.
  if (loser) loser->close();
  return out;
}

base::Result<std::shared_ptr<proxy::Dialer>> Manager::DialerForGeneration(const Context& ctx, std::string_view id,
                                                                          int64_t generation) {
  if (id.empty()) return withSentinel(ErrNotInConfig(), "empty id");
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return withSentinel(ErrNotInConfig(), id);
    // This check runs before building, so a stale generation never starts a build.
    if (it->second.serial != generation)
      return withSentinel(ErrGenerationMismatch(),
                          fmt::format("{} is at generation {}, not {}", id, it->second.serial, generation));
  }
  base::Result<std::shared_ptr<proxy::Dialer>> d = Dialer(ctx, id);
  if (!d) return d;
  // Apply may have replaced the entry between the check above and Dialer's lookup. In that case
  // Dialer returns the newer generation, which this second check refuses.
  if ((*d)->Spec.ConfigSerial != generation)
    return withSentinel(ErrGenerationMismatch(), fmt::format("{} replaced during initialization", id));
  return d;
}

std::map<std::string, config::ProxySpec> Manager::Specs() const {
  std::map<std::string, config::ProxySpec> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, e] : entries_) out.emplace(id, e.dialer->Spec);
  return out;
}

void Manager::Close() {
  std::map<std::string, entry, std::less<>> old;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock leaves an empty map, so a later Apply can fill the manager again.
    // The old dialers are closed without holding mu_.
    old.swap(entries_);
  }
  for (auto& [id, e] : old) e.dialer->close();
}

}  // namespace quorvin::agent::proxy
