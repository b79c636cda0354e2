// What this package's tests share: times counted from one instant, and a service over the test
// database on a clock the test moves, with a log of the issue and target-status events it
// publishes ("issue s1", "status s1 m1,m2") in the order they came.
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/eventbus/events.h"
#include "server-core/opissue/service.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::opissue {

inline Time At(int64_t sec) { return Time::Unix(1'800'000'000 + sec); }

// Fixtures derive from it and add their rows after its SetUp.
class LoggedServiceTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* topic : {eventbus::kTopicIssueChanged, eventbus::kTopicTargetStatusChanged}) {
      bus_.Subscribe(topic, [this](const eventbus::Message& m) {
        if (const auto* e = std::any_cast<eventbus::IssueChanged>(&m.Payload)) log_.push_back("issue " + e->SiteID);
        if (const auto* e = std::any_cast<eventbus::TargetStatusChanged>(&m.Payload))
          log_.push_back(fmt::format("status {} {}", e->SiteID, fmt::join(e->TargetIDs, ",")));
      });
    }
    svc_ = Service{.db = db_.get(), .bus = &bus_, .clock = [this] { return now_; }};
  }

  eventbus::Bus bus_;
  std::vector<std::string> log_;
  Time now_ = At(100);
  Service svc_;
};

}  // namespace quorvin::servercore::opissue
