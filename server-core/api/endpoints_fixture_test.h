// The fixture of the console endpoint tests: the API fixture plus the real metric store,
// host-snapshot, configuration, operational-issue, clean-up and inventory services over the same
// temporary database, a logged-in session, and helpers that send authenticated requests and read
// the audit log.
#pragma once

#include <string>

#include "server-core/api/testing_fixture_test.h"
#include "server-core/cleanup/service.h"
#include "server-core/config/service.h"
#include "server-core/gamedata/service.h"
#include "server-core/hostlive/store.h"
#include "server-core/inventory/inventory.h"
#include "server-core/metrics/store.h"
#include "server-core/opissue/service.h"
#include "server-core/targetstatus/service.h"

namespace quorvin::servercore::api::testing {

class EndpointTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    auto clock = [this] { return now_; };
    metrics_ = std::make_unique<metrics::Store>(db_.get());
    hostlive_ = std::make_unique<hostlive::Store>(clock);
    config_ = config::Service{.db = db_.get(), .reg = registry_.get(), .bus = &bus_};
    opissue_ = opissue::Service{.db = db_.get(), .bus = &bus_};
    cleanup_ = std::make_unique<cleanup::Service>(db_.get(), metrics_.get());
    inventory_ = std::make_unique<inventory::Service>(db_.get(), settings_.get());
    deps_.Metrics = metrics_.get();
    deps_.HostLive = hostlive_.get();
    deps_.Config = &config_;
    deps_.OpIssue = &opissue_;
    deps_.Cleanup = cleanup_.get();
    deps_.Inventory = inventory_.get();
    targetstatus_ = std::make_unique<targetstatus::Service>(db_.get(), metrics_.get());
    deps_.TargetStatus = targetstatus_.get();
    gamedata_ = std::make_unique<gamedata::Service>(db_.get(), settings_.get());
    deps_.GameData = gamedata_.get();
  }

  // Starts the listener and logs in once.
  void StartLoggedIn() {
    Start();
    token_ = Login();
    ASSERT_FALSE(token_.empty());
  }
  Reply Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return Do(method, "/api/v1" + path, {Cookie(token_)}, body);
  }
  // Every audit entry as "action|target|detail", oldest first.
  std::string Audits() {
    return QueryText(
               "SELECT COALESCE(group_concat(line, '\n'), '') FROM "
               "(SELECT action || '|' || COALESCE(target, '') || '|' || COALESCE(detail, '') AS line "
               "FROM audit_log WHERE action NOT LIKE 'auth.%' ORDER BY id)")
        .value_or("");
  }

  std::unique_ptr<metrics::Store> metrics_;
  std::unique_ptr<hostlive::Store> hostlive_;
  config::Service config_;
  opissue::Service opissue_;
  std::unique_ptr<cleanup::Service> cleanup_;
  std::unique_ptr<inventory::Service> inventory_;
  std::unique_ptr<targetstatus::Service> targetstatus_;
  std::unique_ptr<gamedata::Service> gamedata_;
  std::string token_;
};

}  // namespace quorvin::servercore::api::testing
