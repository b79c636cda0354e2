/*
 * Checks CollectRows and ForEachRow against a three-row table. Rows come back in the query's
 * order, either through a scan callback or as a single-column type, and an empty result is an
 * empty vector. When something fails, the first failure is what comes back: from the query, a
 * row's scan, the callback or a cancelled scope.
 */
#include "server-core/store/collect.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::store {
namespace {

namespace errors = base::errors;
using ::testing::ElementsAre;

struct Item {
  int64_t k = 0;
  std::string v;
  bool operator==(const Item&) const = default;
};

// Scans the two columns in select order; a NULL in the second column fails, because v is a plain
// string.
Error ScanItem(Rows& r, Item& it) { return r.Scan(it.k, it.v); }

class CollectTest : public testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    // The third row's NULL lets the tests tell std::nullopt apart from an empty string, and it
    // makes a plain-string scan fail.
    Exec("INSERT INTO t(k, v) VALUES(1, 'a'), (2, 'b'), (3, NULL)");
  }
};

TEST_F(CollectTest, RowsComeBackInQueryOrder) {
  Result<std::vector<Item>> items =
      CollectRows<Item>(db_->Query(ctx_, "SELECT k, COALESCE(v, '') FROM t ORDER BY k DESC"), ScanItem);
  ASSERT_TRUE(items) << items.error().text();
  EXPECT_THAT(*items, ElementsAre(Item{3, ""}, Item{2, "b"}, Item{1, "a"}));

  Result<std::vector<std::optional<std::string>>> column =
      CollectRows<std::optional<std::string>>(db_->Read().Query(ctx_, "SELECT v FROM t ORDER BY k"));
  ASSERT_TRUE(column) << column.error().text();
  EXPECT_THAT(*column, ElementsAre("a", "b", std::nullopt));

  // No row matches, which is success with an empty vector, not ErrNoRows.
  Result<std::vector<int64_t>> none = CollectRows<int64_t>(db_->Query(ctx_, "SELECT k FROM t WHERE k > 9"));
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST_F(CollectTest, TheFirstFailureIsReturned) {
  // The query itself fails.
  Result<std::vector<int64_t>> bad = CollectRows<int64_t>(db_->Query(ctx_, "SELECT k FROM missing"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::HasSubstr("no such table"));

  // A row does not scan: NULL into a plain string.
  Result<std::vector<Item>> null = CollectRows<Item>(db_->Query(ctx_, "SELECT k, v FROM t ORDER BY k"), ScanItem);
  ASSERT_FALSE(null);
  EXPECT_THAT(null.error().text(), ::testing::HasSubstr("v"));

  // The callback's own error ends the iteration at once.
  int seen = 0;
  Error stop = ForEachRow(db_->Query(ctx_, "SELECT k FROM t ORDER BY k"), [&](Rows&) -> Error {
    if (++seen == 2) return errors::New("enough");
    return Error();
  });
  EXPECT_EQ(stop.text(), "enough");
  // Two calls, not three: the error from the second row stops the loop before the third row is
  // visited.
  EXPECT_EQ(seen, 2);

  // The cursor fails while stepping: its scope ended after the first row.
  auto [scope, cancel] = base::context::WithCancel(ctx_);
  seen = 0;
  Error ended = ForEachRow(db_->Query(scope, "SELECT k FROM t ORDER BY k"), [&, &cancel = cancel](Rows&) -> Error {
    ++seen;
    // Cancelling inside the first row's callback makes the next step fail with the scope's own
    // error.
    cancel();
    return Error();
  });
  EXPECT_TRUE(errors::Is(ended, base::context::Canceled())) << ended.text();
  EXPECT_EQ(seen, 1);
  // Every way out gave the writer back.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM t"), 3);
}

}  // namespace
}  // namespace quorvin::servercore::store
