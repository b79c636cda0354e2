// The schema migration runner. Migration files are compiled into the executable; each file is
// applied whole, together with its schema_migrations row, in one transaction, lowest version
// first, and only when its version is not recorded yet. Runs once inside Open, before the handle
// is shared.
#pragma once

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/time/time.h"

namespace quorvin::servercore::store {

class DB;

// One entry of the migrations directory.
struct MigrationFile {
  std::string name;  // file name within the directory, e.g. "0001_init.sql"
  std::string text;
  bool is_dir = false;
};

// The migrations directory as built into the executable.
const std::vector<MigrationFile>& BuiltinMigrations();

// Brings the schema up to date from dir. Entries that are directories or whose names do not end
// in ".sql" are ignored; the version is the decimal text before the first "_" of the name.
base::Error Migrate(DB& db, const std::vector<MigrationFile>& dir, const base::time::Clock& clock);

}  // namespace quorvin::servercore::store
