// Collaborators for this package's tests: a planner and a snapshot writer that do nothing, and
// a Deps over a test database whose roles are those a test gives or these no-ops. Not
// thread-safe; one per test.
#pragma once

#include <string_view>
#include <utility>

#include "server-core/eventbus/bus.h"
#include "server-core/fault/signals.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::fault::testdeps {

struct NopPlanner final : Planner {
  Error EscalateTx(const Context&, store::Tx&, const IncidentScope&, Time) override {
    return Error();
  }
  Error PlanOpenTx(const Context&, store::Tx&, const IncidentScope&, Time) override {
    return Error();
  }
  Error RecomputeTx(const Context&, store::Tx&, std::string_view, Time) override {
    return Error();
  }
  Error ResolveTx(const Context&, store::Tx&, std::string_view, std::string_view, Time) override {
    return Error();
  }
};

struct NopSnapshots final : SnapshotWriter {
  Error WriteIncidentBase(const Context&, store::Tx&, std::string_view, Time) override {
    return Error();
  }
};

// Owns the no-op roles and a bus nobody listens to; the Deps it makes refer to them.
class Roles {
 public:
  Deps Make(store::DB& db, Planner* planner = nullptr, SnapshotWriter* snapshots = nullptr,
            Hooks hooks = {}, eventbus::Bus* bus = nullptr) {
    return Deps{.db = db,
                .bus = bus ? *bus : bus_,
                .planner = planner ? *planner : planner_,
                .snapshots = snapshots ? *snapshots : snapshots_,
                .clock = {},
                .hooks = std::move(hooks),
                .eval = {}};
  }

 private:
  eventbus::Bus bus_;
  NopPlanner planner_;
  NopSnapshots snapshots_;
};

}  // namespace quorvin::servercore::fault::testdeps
