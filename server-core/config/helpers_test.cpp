/*
 * Unit tests for the helpers. The pure functions run as plain tests, while event publishing and id
 * scanning use the ConfigTest fixture's database and event log.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "server-core/config/service_internal.h"
#include "server-core/config/testing_fixture.h"

namespace quorvin::servercore::config {
namespace {

using Strings = std::vector<std::string>;

TEST(Placeholders, CountsQuestionMarks) {
  EXPECT_EQ(placeholders(3), "?,?,?");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(0), "");
  // Negative counts must not produce markers.
  EXPECT_EQ(placeholders(-2), "");
}

TEST(ForEachChunk, SlicesBelowTheVariableLimit) {
  Strings ids;
  for (int i = 0; i < 1201; ++i) ids.push_back(std::to_string(i));
  std::vector<size_t> sizes;
  std::string last;
  ASSERT_FALSE(forEachChunk(ids, [&](std::span<const std::string> c) {
    sizes.push_back(c.size());
    last = c.back();
    return Error();
  }));
  // 1201 ids make two full chunks and one of 201, with the last chunk ending at id 1200.
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 201}));
  EXPECT_EQ(last, "1200");
}

TEST(AddressableTargetID, RefusesWhatARoutePathCannotCarry) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"probe_3f2c", true},     {"router-ping.lan_1", true}, {"监控一", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false}, {"a/b", false},        {"a?b", false},
      {"a#b", false},           {"50%", false},              {"a b", false},
      {"a\tb", false},          {"a\x01", false},            {"a\x7f", false},
      {"a\u00a0b", false},      {"a\u3000b", false},         {"\xff", false},
  };
  // The 128/129 pair checks the byte limit, U+00A0 and U+3000 check non-ASCII whitespace, and \xff
  // checks invalid UTF-8.
  for (const Case& c : cases) EXPECT_EQ(addressableTargetID(c.id), c.ok) << c.id;
}

TEST(IsUniqueViolation, ReadsTheExtendedCode) {
  // This message lacks both phrases the text fallback looks for, so this case passes only through
  // the extended code.
  Error coded = base::errors::Typed(store::SqliteError{SQLITE_CONSTRAINT_UNIQUE, "index says no"},
                                    "insert proxy: index says no");
  EXPECT_TRUE(isUniqueViolation(coded));
  EXPECT_TRUE(isUniqueViolation(base::errors::New("UNIQUE constraint failed: proxies.site_id, proxies.name")));
  EXPECT_FALSE(isUniqueViolation(base::errors::New("disk I/O error")));
  EXPECT_FALSE(isUniqueViolation(store::ErrNoRows()));
  EXPECT_FALSE(isUniqueViolation(Error()));
}

class HelpersTest : public ConfigTest {};

TEST_F(HelpersTest, PublishTargetStatusKeepsFirstOccurrences) {
  publishTargetStatus(svc_, "s1", {"a", "", "b", "a"});
  // An all-empty list publishes nothing, so one log line is expected in total.
  publishTargetStatus(svc_, "s1", {"", ""});
  EXPECT_EQ(TakeLog(), Strings{"target.status.changed s1 a,b"});
  // A copy of the service with no bus must publish nothing.
  Service quiet = svc_;
  quiet.bus = nullptr;
  publishTargetStatus(quiet, "s1", {"a"});
  EXPECT_TRUE(TakeLog().empty());
}

TEST_F(HelpersTest, ScanIDsAndGroupTargets) {
  // A query with no rows yields an empty list, not an error.
  Result<Strings> none = scanIDs(db_->Query(ctx_, "SELECT id FROM sites WHERE id='nope'"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  AddMonitorGroup({.id = "g1", .site_id = "s1", .name = "G"});
  AddMonitorGroup({.id = "g2", .site_id = "s1", .name = "H"});
  AddMonitor({.id = "t1", .site_id = "s1", .group_id = "g1"});
  Result<Strings> ids = groupTargetIDs(ctx_, *db_, "g1");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Strings{"t1"});
  ids = groupTargetIDs(ctx_, *db_, "g2");
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

}  // namespace
}  // namespace quorvin::servercore::config
