/*
 * Tests the site service with a clock the test sets. EnsureDefault creates the default site once
 * and leaves a renamed one as it is, List orders the sites by creation time, and errors from a
 * closed database come back to the caller.
 */
#include "server-core/site/site.h"

#include <string>

#include <gtest/gtest.h>

#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::site {
namespace {

using base::time::Time;

using SiteTest = store::testing::DBTest;

TEST_F(SiteTest, EnsureDefaultCreatesTheSiteOnce) {
  Time now = Time::Date(2026, 5, 6, 7, 8, 9, 123456789);
  Service svc(db_.get(), [&] { return now; });

  ASSERT_FALSE(svc.EnsureDefault(ctx_));
  const Time first = now;
  // The clock moves on an hour before the second call. The creation time still equals first, which
  // shows that the second insert changed nothing.
  now = now.Add(base::time::Hour);
  ASSERT_FALSE(svc.EnsureDefault(ctx_));

  Result<std::vector<Site>> sites = svc.List(ctx_);
  ASSERT_TRUE(sites) << sites.error().text();
  ASSERT_EQ(sites->size(), 1u);
  EXPECT_EQ((*sites)[0], (Site{"site_default", "Default Site", first}));
  // The creation time marshals as UTC text with all nine fractional digits.
  EXPECT_EQ(base::json::Marshal((*sites)[0]).value(),
            R"({"id":"site_default","name":"Default Site","created_at":"2026-05-06T07:08:09.123456789Z"})");
}

TEST_F(SiteTest, ListIsOldestFirstAndRenamedDefaultIsKept) {
  // site_lab has the earlier creation time, so List puts it first.
  ASSERT_FALSE(db_->Exec(ctx_, "INSERT INTO sites(id, name, created_at) VALUES(?, ?, ?), (?, ?, ?)",
                         {"site_default", "Home", Time::Date(2026, 1, 2, 0, 0, 0, 0), "site_lab", "Lab",
                          Time::Date(2025, 12, 31, 23, 59, 59, 500000000)})
                   .error());
  Service svc(db_.get(), [] { return Time::Date(2027, 1, 1, 0, 0, 0, 0); });
  ASSERT_FALSE(svc.EnsureDefault(ctx_));

  Result<std::vector<Site>> sites = svc.List(ctx_);
  ASSERT_TRUE(sites) << sites.error().text();
  ASSERT_EQ(sites->size(), 2u);
  EXPECT_EQ((*sites)[0].ID, "site_lab");
  EXPECT_EQ((*sites)[1], (Site{"site_default", "Home", Time::Date(2026, 1, 2, 0, 0, 0, 0)}));
}

TEST_F(SiteTest, DatabaseErrorsAreReturned) {
  Service svc(db_.get());
  // Both calls must fail once the database is closed, not return empty results.
  ASSERT_FALSE(db_->Close());
  EXPECT_TRUE(svc.EnsureDefault(ctx_));
  EXPECT_TRUE(svc.List(ctx_).error());
}

}  // namespace
}  // namespace quorvin::servercore::site
