// Small SQL helpers shared by this package's tests: run a statement or read one integer on the
// test database, reporting the statement with any failure.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::fault::testdb {

inline ::testing::AssertionResult ExecSQL(store::DB& db, const base::Context& ctx, const std::string& sql) {
  auto r = db.Exec(ctx, sql);
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << sql << ": " << r.error().text();
}

inline int64_t QueryInt(store::DB& db, const base::Context& ctx, const std::string& sql) {
  int64_t v = 0;
  base::Error e = db.QueryRow(ctx, sql).Scan(v);
  EXPECT_FALSE(e) << sql << ": " << e.text();
  return v;
}

}  // namespace quorvin::servercore::fault::testdb
