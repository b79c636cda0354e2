#include "server-core/settings/service.h"

#include "base/text/text.h"
#include "server-core/store/collect.h"

namespace quorvin::servercore::settings {

namespace errors = base::errors;

namespace {

// A stored serial; 0 when it is not an unsigned decimal number (white space around it aside).
uint64_t ParseSerial(std::string_view stored) {
  Result<uint64_t> v = base::text::ParseUint(base::text::TrimSpace(stored));
  return v ? *v : 0;
}

}  // namespace

const Error& ErrNoStore() {
  static const Error e = errors::New("settings: no store");
  return e;
}

void Service::OnDiagPolicyChange(std::function<void()> hook) {
  std::lock_guard lock(hook_mu_);
  hook_ = std::move(hook);
}

Result<std::string> Service::Get(const Context& ctx, std::string_view key) const {
  if (db_ == nullptr) return ErrNoStore();
  std::string value;
  Error err = db_->Read().QueryRow(ctx, "SELECT value FROM app_settings WHERE key = ?", {key}).Scan(value);
  if (errors::Is(err, store::ErrNoRows())) return std::string();
  if (err) return err;
  return value;
}

Result<std::map<std::string, std::string>> Service::All(const Context& ctx) const {
  if (db_ == nullptr) return ErrNoStore();
  std::map<std::string, std::string> out;
  Error err = store::ForEachRow(db_->Read().Query(ctx, "SELECT key, value FROM app_settings"), [&](store::Rows& r) {
    std::string key, value;
    if (Error e = r.Scan(key, value)) return e;
    out.emplace(std::move(key), std::move(value));
    return Error();
  });
  if (err) return err;
  return out;
}

std::pair<int64_t, bool> Service::Int(const Context& ctx, std::string_view key) const {
  std::optional<IntBounds> b = BoundsOf(key);
  if (!b) return {0, false};
  if (db_ == nullptr) return {b->Default, true};
  Result<std::string> raw = Get(ctx, key);
  if (!raw || raw->empty()) return {b->Default, true};
  Result<int64_t> v = base::text::ParseInt(base::text::TrimSpace(*raw));
  if (!v || *v < b->Min || *v > b->Max) return {b->Default, true};
  return {*v, true};
}

bool Service::Bool(const Context& ctx, std::string_view key) const { return Int(ctx, key).first != 0; }

Error Service::Set(const Context& ctx, std::string_view key, std::string_view value) {
  if (db_ == nullptr) return ErrNoStore();
  const bool diag = IsDiagKey(key);
  // A diagnostics value and its serial commit together: agents must never be pushed a new
  // policy under the old serial, nor a new serial for a value that was rolled back.
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  Result<store::ExecResult> res =
      value.empty()
          ? tx->Exec(ctx, "DELETE FROM app_settings WHERE key = ?", {key})
          : tx->Exec(ctx,
                     "INSERT INTO app_settings(key, value) VALUES(?, ?) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     {key, value});
  if (!res) return res.error();
  if (diag) {
    // Raised from the value as DiagPolicySerial reads it, so that a stored text that is not a
    // number counts as 0 (SQL's CAST would read '7abc' as 7). The transaction keeps the read and
    // the write together: the writer runs one transaction at a time.
    std::string stored;
    Error err = tx->QueryRow(ctx, "SELECT value FROM app_settings WHERE key = ?", {kDiagPolicySerial}).Scan(stored);
    if (err && !errors::Is(err, store::ErrNoRows())) return err;
    res = tx->Exec(ctx,
                   "INSERT INTO app_settings(key, value) VALUES(?, ?) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   {kDiagPolicySerial, std::to_string(ParseSerial(stored) + 1)});
    if (!res) return res.error();
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mu_);
      hook = hook_;
    }
    if (hook) tx->AfterCommit(std::move(hook));
  }
  return tx->Commit();
}

uint64_t Service::DiagPolicySerial(const Context& ctx) const {
  if (db_ == nullptr) return 0;
  Result<std::string> raw = Get(ctx, kDiagPolicySerial);
  return raw ? ParseSerial(*raw) : 0;
}

std::string Service::ConsoleBaseURL(const Context& ctx) const {
  if (db_ == nullptr) return std::string();
  Result<std::string> raw = Get(ctx, kConsoleBaseURL);
  if (!raw) return std::string();
  std::string_view v = base::text::TrimSpace(*raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace quorvin::servercore::settings
