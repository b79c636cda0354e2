// The migrations directory compiled into the executable. The definitions are generated at build
// time from server-core/store/migrations/ by embed_migrations.cmake.
#pragma once

#include <cstddef>

namespace quorvin::servercore::store::detail {

struct EmbeddedFile {
  const char* name;
  const char* text;
  size_t size;
  bool is_dir;
};

extern const EmbeddedFile kEmbeddedMigrations[];
extern const size_t kEmbeddedMigrationCount;

}  // namespace quorvin::servercore::store::detail
