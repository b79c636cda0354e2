// The fixture of this package's tests: a real database with two sites, a service over it with a
// bus recorder, a recording terminator and a secret box, and one log in which the terminator's
// calls, its publish steps and the bus events appear in the order they happened. One per test.
#pragma once

#include <any>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server-core/config/service.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::config {

inline std::string Joined(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

// Records every call; ends the signals of the targets listed in firing (reporting those among
// the ones it is given) and fails the call numbered failAt (1-based; 0 never).
class RecordingTerminator final : public FaultTerminator {
 public:
  explicit RecordingTerminator(std::vector<std::string>& log) : log_(log) {}
  std::vector<std::string> firing;
  int failAt = 0;
  void Reset() {
    calls_ = 0;
    failAt = 0;
  }

  Result<fault::Termination> TerminateForTargetsTx(const Context&, store::Tx&, const std::vector<std::string>& ids,
                                                   std::string_view reason) override {
    log_.push_back(fmt::format("terminate {} {}", reason, Joined(ids)));
    if (++calls_ == failAt) return base::errors::New("terminator down");
    return Ended(ids);
  }
  Result<fault::Termination> TerminateForGroupTx(const Context&, store::Tx& tx, std::string_view group) override {
    log_.push_back(fmt::format("terminate group {}", group));
    if (++calls_ == failAt) return base::errors::New("terminator down");
    Result<std::vector<std::string>> ids = store::CollectRows<std::string>(
        tx.Query(base::Context(), "SELECT id FROM probe_tasks WHERE group_id=? ORDER BY id", {group}));
    if (!ids) return ids.error();
    return Ended(*ids);
  }
  Error ClearDetectorStateTx(const Context&, store::Tx&, const std::vector<std::string>& ids) override {
    log_.push_back(fmt::format("clear {}", Joined(ids)));
    if (++calls_ == failAt) return base::errors::New("terminator down");
    return Error();
  }

 private:
  fault::Termination Ended(const std::vector<std::string>& ids) {
    fault::Termination t;
    for (const std::string& id : ids)
      if (std::find(firing.begin(), firing.end(), id) != firing.end()) t.TargetIDs.push_back(id);
    if (!t.TargetIDs.empty()) {
      std::string line = "step " + Joined(t.TargetIDs);
      t.Publish = [this, line](const Context&) { log_.push_back(line); };
    }
    return t;
  }
  std::vector<std::string>& log_;
  int calls_ = 0;
};

class ConfigTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    AddSite({.id = "s1", .name = "Home"});
    AddSite({.id = "s2", .name = "Shop"});
    for (const char* topic : {eventbus::kTopicConfigChanged, eventbus::kTopicTargetStatusChanged}) {
      bus_.Subscribe(topic, [this](const eventbus::Message& m) { Record(m); });
    }
    Result<store::SecretBox> box = store::SecretBox::FromKey(std::string(32, 'k'));
    ASSERT_TRUE(box);
    box_ = std::make_unique<store::SecretBox>(std::move(*box));
    svc_ = Service{.db = db_.get(), .bus = &bus_, .term = &term_, .box = box_.get(),
                   .clock = [this] { return now_; }};
  }

  void Record(const eventbus::Message& m) {
    std::string line = m.Topic;
    if (auto* c = std::any_cast<eventbus::ConfigChanged>(&m.Payload)) line += " " + c->SiteID;
    if (auto* t = std::any_cast<eventbus::TargetStatusChanged>(&m.Payload))
      line += " " + t->SiteID + " " + Joined(t->TargetIDs);
    log_.push_back(line);
  }
  // The log so far, emptied.
  std::vector<std::string> TakeLog() { return std::exchange(log_, {}); }
  int64_t SiteSerial(const std::string& site = "s1") {
    return QueryInt("SELECT config_serial FROM sites WHERE id=?", {site});
  }

  std::vector<std::string> log_;
  eventbus::Bus bus_;
  RecordingTerminator term_{log_};
  std::unique_ptr<store::SecretBox> box_;
  base::time::Time now_ = base::time::Time::Unix(1'780'000'000);
  Service svc_;
};

}  // namespace quorvin::servercore::config
