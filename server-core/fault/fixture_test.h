// The fixture of the detector tests: the store kit's database with site s1 ("Home"), a plain
// group g and a merging group gm, and agent a1 ("Desk" on host1); each test adds the targets it
// judges. Used by one test thread.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server-core/fault/detector_state_internal.h"
#include "server-core/fault/testing_deps.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::fault {

class DetectorTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    Exec("INSERT INTO sites (id, name) VALUES ('s1', 'Home')");
    Exec("INSERT INTO monitor_groups (id, site_id, name, merge_enabled) VALUES "
         "('g', 's1', 'Plain', 0), ('gm', 's1', 'Office', 1)");
    Exec("INSERT INTO agents (id, site_id, public_key, token_hash, hostname, display_name) "
         "VALUES ('a1', 's1', x'00', 'h', 'host1', 'Desk')");
  }

  // What a1's detector key holds for target, read in a transaction of its own.
  detectorState StateOf(const std::string& target, std::string_view key) {
    auto tx = db_->Begin(ctx_);
    EXPECT_TRUE(tx);
    auto st = loadDetectorState(ctx_, *tx, target, "a1", key);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_FALSE(tx->Rollback());
    return st ? *st : detectorState{};
  }

  testdeps::Roles roles_;
};

}  // namespace quorvin::servercore::fault
