// Telemetry ingest: turns one packet of an agent session into stored rows exactly once. Reads
// (target descriptions, baseline bands, series ids, core count) happen before one short writer
// transaction that records the packet in the ledger and writes samples, events, devices,
// interfaces and game records and runs the detectors; latest values and events follow the
// commit. Build one Service per server; Ingest may run for many agents at once. One writer thread
// applies the packets: those that wait for it together share one transaction, each in a
// savepoint of its own. The acknowledgement watermark is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/time/time.h"
#include "protocol/telemetry/records.h"
#include "server-core/baseline/service.h"
#include "server-core/eventbus/bus.h"
#include "server-core/fault/host.h"
#include "server-core/fault/outcome.h"
#include "server-core/fault/rounds.h"
#include "server-core/metrics/store.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::ingest {

using base::Context;
using base::Error;
using base::Result;
using base::time::Time;

// Fault detection, run inside the ingest transaction. An error rolls the whole packet back.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual Result<fault::Outcome> EvaluateAgentTx(const Context& ctx, store::Tx& tx,
                                                 std::string_view agent_id,
                                                 std::string_view site_id,
                                                 const std::vector<fault::Round>& rounds) = 0;
  // The host rounds of the agent's host monitors in scope, and the mounts the packet reported.
  virtual Result<fault::Outcome> EvaluateHostTx(
      const Context& ctx, store::Tx& tx, std::string_view agent_id, std::string_view site_id,
      const std::vector<fault::HostRound>& rounds,
      const std::map<std::string, fault::HostMountView>& mounts) = 0;
  // After the commit; an absent outcome publishes nothing.
  virtual void PublishOutcome(const Context& ctx, const fault::Outcome* outcome) = 0;
};

// Learned baseline bands, read before the transaction opens.
class Baseliner {
 public:
  virtual ~Baseliner() = default;
  // requests maps each wanted key to the configuration serial whose rows count.
  virtual Result<std::map<baseline::BandKey, baseline::Band>> Bands(
      const Context& ctx, std::string_view agent_id,
      const std::map<baseline::BandKey, int64_t>& requests) = 0;
};

// What storing traceroute reports touched: incidents to announce and, of those, incidents
// whose attribution changed.
struct TraceOutcome {
  std::vector<eventbus::IncidentEvent> Touched;
  std::vector<eventbus::IncidentEvent> Attributed;
};

// Traceroute evidence, stored inside the ingest transaction.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual Result<TraceOutcome> IngestTracesTx(
      const Context& ctx, store::Tx& tx, std::string_view agent_id, std::string_view site_id,
      const std::vector<protocol::telemetry::TraceResult>& traces) = 0;
  virtual void PublishTraceOutcome(const Context& ctx, const TraceOutcome* outcome) = 0;
};

// What the service is built from. db and metrics must outlive it; the rest may be absent.
struct Deps {
  store::DB& db;
  eventbus::Bus* bus = nullptr;
  metrics::Store& metrics;
  Evaluator* fault = nullptr;
  Baseliner* baseline = nullptr;
  Tracer* tracer = nullptr;
  base::time::Clock clock = {};  // empty: the wall clock
};

// What the hub acknowledges.
struct Ack {
  uint64_t HighestSequence = 0;
  Time ServerTime;  // UTC, taken when Ingest started; also the packet's received_at
};

class GroupCommit;

class Service {
 public:
  explicit Service(Deps deps);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stores packet p of the session's agent and site (the ids inside p are not used). A duplicate
  // packet writes and publishes nothing and is acknowledged like the first one. An error means
  // nothing of the packet was stored, except when only the watermark read after the commit
  // failed (the resend is then a duplicate).
  Result<Ack> Ingest(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                     const protocol::telemetry::Packet& p);

  // Runs a task on a thread of the caller's choosing; called from the writer thread, so it must
  // not block.
  using Post = std::function<void(std::function<void()>)>;
  // Ingest without holding the calling thread while the packet waits for the writer: the reads
  // run on the calling thread, the transaction on the writer's, and the work after the commit
  // and then done (with what Ingest would return) through post, also when the packet fails.
  void IngestAsync(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                   std::shared_ptr<const protocol::telemetry::Packet> p, Post post,
                   std::function<void(Result<Ack>)> done);

  // Forgets the cached watermark of a re-enrolled agent, whose sequences start anew.
  void ResetSeqWatermark(const Context& ctx, std::string_view agent_id);

  // Deletes ledger rows received longer ago than window.
  Error PrunePackets(const Context& ctx, base::time::Duration window);

  // How many packets were stored and in how many write transactions, for load measurements.
  struct CommitStats {
    uint64_t Packets = 0;
    uint64_t Transactions = 0;
    int64_t BusyNanos = 0;  // the writer's time inside transactions
  };
  CommitStats Commits();

 private:
  struct Job;
  Error apply(const Context& ctx, store::Tx& tx, Job& job);
  Result<Ack> afterCommit(Job& job);
  Result<uint64_t> watermark(const Context& ctx, std::string_view agent_id, uint64_t sequence);

  Deps deps_;
  std::mutex seqMu_;
  std::unordered_map<std::string, uint64_t> highSeq_;  // guarded by seqMu_
  // The writer, shared by waiting packets; last, so it stops (finishing what it holds) first.
  std::unique_ptr<GroupCommit> commits_;
};

}  // namespace quorvin::servercore::ingest
