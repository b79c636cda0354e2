/*
 * Turns the embedded migration table into MigrationFile entries and brings a DB up to date from
 * such a list, recording each applied version in schema_migrations. Migrate first makes sure that
 * table exists, then parses the version of every .sql entry before running any, so a bad file name
 * fails before anything changes. Pending files run in numeric version order. Each one runs
 * together with its record insert in its own transaction, and a version already recorded is
 * skipped by number alone.
 */
#include "server-core/store/migrate.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/text.h"
#include "server-core/store/db.h"
#include "server-core/store/migrations_internal.h"

namespace quorvin::servercore::store {

namespace errors = base::errors;

const std::vector<MigrationFile>& BuiltinMigrations() {
  // Built once on first call as a function-local static and returned by reference. Each text is
  // copied by its explicit size, so the embedded bytes need no terminating NUL.
  static const std::vector<MigrationFile> files = [] {
    std::vector<MigrationFile> out;
    for (size_t i = 0; i < detail::kEmbeddedMigrationCount; ++i) {
      const detail::EmbeddedFile& f = detail::kEmbeddedMigrations[i];
      out.push_back(MigrationFile{f.name, std::string(f.text, f.size), f.is_dir});
    }
    return out;
  }();
  return files;
}

namespace {

// The version text parsed like a plain decimal integer conversion: an optional sign and digits.
Result<int64_t> ParseVersion(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [&](std::string_view why) {
    return errors::New(fmt::format("strconv.Atoi: parsing {}: {}", base::text::Quote(s), why));
  };
  if (digits.empty()) return fail("invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Checked before the multiply: past (2^64-1-9)/10 the next digit could wrap. The flag is
    // sticky and the loop keeps going, so a later non-digit still reports invalid syntax rather
    // than out of range.
    if (v > (UINT64_MAX - 9) / 10) overflow = true;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative limit is one larger because int64's minimum has magnitude 2^63. So
  // "-9223372036854775808" parses, while "9223372036854775808" is out of range.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  if (overflow || v > limit) return fail("value out of range");
  // Unsigned 0 - v wraps to the two's-complement pattern; for v = 2^63 this yields int64's
  // minimum.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

struct Migration {
  int64_t version;
  // Points into the caller's dir, so it is valid only during Migrate.
  const MigrationFile* file;
};

}  // namespace

Error Migrate(DB& db, const std::vector<MigrationFile>& dir, const base::time::Clock& clock) {
  Context ctx;
  if (Result<ExecResult> r = db.Exec(ctx,
                                     "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                     "version INTEGER PRIMARY KEY, "
                                     "applied_at TIMESTAMP NOT NULL)");
      !r)
    return errors::Wrap(r.error(), "ensure schema_migrations");

  std::vector<Migration> todo;
  for (const MigrationFile& f : dir) {
    if (f.is_dir || f.name.size() < 4 || !f.name.ends_with(".sql")) continue;
    // With no "_", find returns npos and substr keeps the whole name. So "init.sql" is parsed
    // whole and fails, and "_x.sql" yields an empty head.
    std::string_view head = std::string_view(f.name).substr(0, f.name.find('_'));
    Result<int64_t> v = ParseVersion(head);
    if (!v)
      return errors::Make(fmt::format("bad migration filename {}: {}", base::text::Quote(f.name),
                                      v.error().text()),
                          {v.error()});
    todo.push_back(Migration{*v, &f});
  }
  // Numeric order puts 10 after 9. The sort is stable, so duplicate versions keep directory order;
  // the first is applied and recorded, and the second is then skipped.
  std::stable_sort(todo.begin(), todo.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });

  for (const Migration& m : todo) {
    int64_t applied = 0;
    // Checked per file rather than against a maximum, so a lower version added later is still
    // applied.
    if (Error e = db.QueryRow(ctx, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?", {m.version})
                      .Scan(applied))
      return e;
    if (applied > 0) continue;

    Result<Tx> tx = db.Begin(ctx);
    if (!tx) return tx.error();
    // On failure the rollback discards any statements of the file that already ran, and no
    // schema_migrations row is written.
    if (Error e = tx->ExecScript(ctx, m.file->text)) {
      (void)tx->Rollback();
      return errors::Wrap(e, fmt::format("apply migration {}", m.file->name));
    }
    base::time::Time now = base::time::NowFrom(clock).UTC();
    if (Result<ExecResult> r =
            tx->Exec(ctx, "INSERT INTO schema_migrations(version, applied_at) VALUES(?, ?)", {m.version, now});
        !r) {
      (void)tx->Rollback();
      return r.error();
    }
    // Commits per file: earlier migrations stay applied when a later one fails.
    if (Error e = tx->Commit()) return e;
  }
  return Error();
}

}  // namespace quorvin::servercore::store
