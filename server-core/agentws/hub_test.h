// The fixture of the hub's tests: a temporary database with two sites and three agents, the
// real registry, ingest and configuration services in the hub's roles, a recording incident
// port, and helpers that speak the agent's side of a connection. One per test.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "protocol/telemetry/schema.h"
#include "protocol/wire/close.h"
#include "server-core/agentws/adapters.h"
#include "server-core/agentws/hub.h"
#include "server-core/metrics/store.h"
#include "server-core/store/testing/tempdb.h"

namespace quorvin::servercore::agentws {

using base::time::Millisecond;
using base::time::Second;
using protocol::wire::CloseError;

inline constexpr char kSiteA[] = "site_default";
inline constexpr char kSiteB[] = "site_b";

inline std::string Token(const std::string& agent) { return "tok-" + agent; }

}  // namespace quorvin::servercore::agentws

namespace quorvin::protocol::wire {
inline void PrintTo(const CloseError& c, std::ostream* os) { *os << c.Code << " \"" << c.Reason << "\""; }
}  // namespace quorvin::protocol::wire

namespace quorvin::servercore::agentws {

struct RecordingIncidents final : IncidentOps {
  base::Mutex mu;
  std::vector<std::string> connected GUARDED_BY(mu);
  // "agent request" of each snapshot stored.
  std::vector<std::string> snapshots GUARDED_BY(mu);
  Error IngestSnapshot(const Context&, std::string_view agent_id,
                       const protocol::telemetry::IncidentSnapshot& snap) override {
    base::MutexLock lock(mu);
    snapshots.push_back(std::string(agent_id) + " " + snap.RequestID);
    return Error();
  }
  std::vector<std::string> Snapshots() {
    base::MutexLock lock(mu);
    return snapshots;
  }
  void OnAgentConnected(const Context&, std::string_view agent_id) override {
    base::MutexLock lock(mu);
    connected.emplace_back(agent_id);
  }
  std::vector<std::string> Connected() {
    base::MutexLock lock(mu);
    return connected;
  }
};

// A registry that hands every call to inner; a test's registry overrides only the calls it
// changes. TouchLastSeenAll keeps the interface's one-by-one default, so a batch of touches
// passes through the overriding TouchLastSeen rather than straight to inner's single write.
struct ForwardingRegistry : Registry {
  explicit ForwardingRegistry(Registry& r) : inner(r) {}
  Registry& inner;
  Result<Identity> AuthenticateAgent(const Context& c, std::string_view t) override {
    return inner.AuthenticateAgent(c, t);
  }
  Error TouchLastSeen(const Context& c, std::string_view a) override { return inner.TouchLastSeen(c, a); }
  Error MarkFirstConnected(const Context& c, std::string_view a) override { return inner.MarkFirstConnected(c, a); }
  Error RecordDisconnect(const Context& c, std::string_view a, std::string_view k) override {
    return inner.RecordDisconnect(c, a, k);
  }
  Error UpdateReportedInfo(const Context& c, std::string_view a, std::string_view h, std::string_view p,
                           std::string_view v) override {
    return inner.UpdateReportedInfo(c, a, h, p, v);
  }
  Error SetReportedConfigVersion(const Context& c, std::string_view a, int64_t v) override {
    return inner.SetReportedConfigVersion(c, a, v);
  }
  Error UpdatePermissions(const Context& c, std::string_view a,
                          const protocol::permission::PermissionReport& r) override {
    return inner.UpdatePermissions(c, a, r);
  }
};

// The registry with a count of the writes of reported config versions and of last-seen touches.
struct CountingRegistry final : ForwardingRegistry {
  using ForwardingRegistry::ForwardingRegistry;
  std::atomic<int> versionWrites{0};
  std::atomic<int> touches{0};
  Error TouchLastSeen(const Context& c, std::string_view a) override {
    ++touches;
    return ForwardingRegistry::TouchLastSeen(c, a);
  }
  Error SetReportedConfigVersion(const Context& c, std::string_view a, int64_t v) override {
    ++versionWrites;
    return ForwardingRegistry::SetReportedConfigVersion(c, a, v);
  }
};

class HubTest : public store::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (HasFatalFailure()) return;
    AddSite({});
    AddSite({.id = kSiteB, .name = "B"});
    for (auto [id, site] : {std::pair{"agent_a1", kSiteA}, {"agent_a2", kSiteA}, {"agent_b1", kSiteB}})
      AddAgent({.id = id, .site_id = site, .token_hash = base::crypto::SHA256Hex(Token(id))});
    regSvc_ = std::make_unique<registry::Service>(db_.get(), 0, &bus_);
    metrics_ = std::make_unique<metrics::Store>(db_.get());
    ingestSvc_ = std::make_unique<ingest::Service>(ingest::Deps{.db = *db_, .metrics = *metrics_});
    configSvc_ = config::Service{.db = db_.get(), .reg = regSvc_.get(), .bus = &bus_};
    reg_ = std::make_unique<RegistryAdapter>(*regSvc_);
    counting_ = std::make_unique<CountingRegistry>(*reg_);
    ingest_ = std::make_unique<IngestAdapter>(*ingestSvc_);
    config_ = std::make_unique<ConfigAdapter>(configSvc_);
  }
  void TearDown() override {
    hub_.reset();
    DBTest::TearDown();
  }

  Deps HubDeps() {
    return Deps{.Registry = counting_.get(), .Ingest = ingest_.get(), .Config = config_.get(),
                .Bus = &bus_, .IncidentOps = &incidents_};
  }
  Hub& MakeHub(Timing t) {
    hub_ = std::make_unique<Hub>(HubDeps(), t);
    return *hub_;
  }
  // The hello's limit is long: a loaded machine may take a while to read the hello a test
  // sends at once. The test of a silent agent shortens it.
  static Timing Fast() {
    Timing t;
    t.Hello = Second * 30;
    t.Enqueue = Millisecond * 200;
    t.Write = Second * 5;
    return t;
  }

  std::shared_ptr<Conn> Dial(const std::string& agent) {
    Result<std::shared_ptr<Conn>> c = hub_->DialLocal(ctx_, Token(agent));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // Adds n agents of site A (agent_w000, ...), starts the hub with `ingest` and brings each
  // through its hello; their ids go to *ids.
  std::vector<std::shared_ptr<Conn>> ConnectAgents(size_t n, Ingester* ingest, std::vector<std::string>* ids) {
    for (size_t i = 0; i < n; ++i) {
      ids->push_back(fmt::format("agent_w{:03}", i));
      AddAgent({.id = ids->back(), .site_id = kSiteA, .token_hash = base::crypto::SHA256Hex(Token(ids->back()))});
    }
    Deps d = HubDeps();
    d.Ingest = ingest;
    hub_ = std::make_unique<Hub>(d, Fast());
    std::vector<std::shared_ptr<Conn>> conns;
    for (const std::string& id : *ids) {
      conns.push_back(Dial(id));
      if (conns.back() == nullptr || conns.back()->WriteFrame(ctx_, HelloFrame()) ||
          !ReadUntil(*conns.back(), [](const Frame& f) { return f.DesiredState != nullptr; })) {
        ADD_FAILURE() << id << " did not come through its hello: " << last_err_.text();
        return {};
      }
    }
    return conns;
  }

  static Frame HelloFrame(int64_t schema = protocol::telemetry::kSchemaVersion, int64_t version = -1) {
    auto h = std::make_shared<protocol::frame::Hello>();
    h->SchemaVersion = schema;
    h->Hostname = "pc-1";
    h->Platform = "linux";
    h->AgentVersion = "1.0.0";
    h->ReportedConfigVersion = version;
    return Frame{.Hello = h};
  }
  static Frame PacketFrame(uint64_t seq, int64_t version = -1, int metrics = 0) {
    auto p = std::make_shared<protocol::telemetry::Packet>();
    p->SchemaVersion = protocol::telemetry::kSchemaVersion;
    p->Sequence = seq;
    p->SentAt = base::time::Now();
    p->ReportedConfigVersion = version;
    for (int i = 0; i < metrics; ++i) {
      protocol::telemetry::Metric m;
      m.Kind = "host.cpu.percent";
      m.Value = i;
      m.TS = base::time::Now();
      p->Metrics.push_back(m);
    }
    return Frame{.Packet = p};
  }

  // Reads frames until pred accepts one (true), or the connection ends or 30 s pass (false);
  // the error of the end is kept in last_err_. A loaded machine is slow.
  template <class Pred>
  bool ReadUntil(Conn& c, Pred pred, base::time::Duration limit = Second * 30) {
    auto [ctx, cancel] = base::context::WithTimeout(Context::Background(), limit);
    for (;;) {
      Result<Frame> f = c.ReadFrame(ctx);
      if (!f) {
        last_err_ = f.error();
        return false;
      }
      if (pred(*f)) return true;
    }
  }
  // Reads to the end of the connection and returns its close.
  CloseError ReadClose(Conn& c, base::time::Duration limit = Second * 30) {
    EXPECT_FALSE(ReadUntil(c, [](const Frame&) { return false; }, limit));
    const CloseError* ce = base::errors::As<CloseError>(last_err_);
    return ce ? *ce : CloseError{.Code = -1, .Reason = last_err_.text()};
  }
  std::string Kind(const std::string& agent) {
    return QueryText("SELECT last_disconnect_kind FROM agents WHERE id=?", {agent}).value_or("<null>");
  }
  // Waits (up to 30 s) until the agent's kind is want.
  bool WaitKind(const std::string& agent, const std::string& want) {
    for (int i = 0; i < 3000; ++i) {
      if (Kind(agent) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  eventbus::Bus bus_;
  std::unique_ptr<registry::Service> regSvc_;
  std::unique_ptr<metrics::Store> metrics_;
  std::unique_ptr<ingest::Service> ingestSvc_;
  config::Service configSvc_;
  std::unique_ptr<RegistryAdapter> reg_;
  std::unique_ptr<CountingRegistry> counting_;
  std::unique_ptr<IngestAdapter> ingest_;
  std::unique_ptr<ConfigAdapter> config_;
  RecordingIncidents incidents_;
  std::unique_ptr<Hub> hub_;
  Error last_err_;
};

}  // namespace quorvin::servercore::agentws
