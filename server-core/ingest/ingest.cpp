#include "server-core/ingest/ingest.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "base/log/log.h"
#include "protocol/telemetry/schema.h"
#include "server-core/gamedata/apply.h"
#include "server-core/ingest/commit_internal.h"
#include "server-core/ingest/lookup_internal.h"
#include "server-core/ingest/records_internal.h"

namespace quorvin::servercore::ingest {

namespace tel = protocol::telemetry;

namespace {

constexpr int64_t kHostIntervalSeconds = 30;

// The write-ahead log's length (4 KiB pages) past which the writer starts it again, and how long
// it waits for that at most; a restart that finds a reader still in the log is tried again after
// the next batch.
constexpr int kRestartLogFrames = 32768;
constexpr std::chrono::milliseconds kRestartLogWait(20);
constexpr std::chrono::seconds kRestartLogRetry(1);

bool isHostKind(std::string_view kind) {
  return kind == "host.cpu.pct" || kind == "host.load.1m" || kind == "host.mem.pct" ||
         kind == "host.disk.pct" || kind == "host.net.rx_bps" || kind == "host.net.tx_bps";
}

// Distinct non-empty monitor ids in order of first appearance.
std::vector<std::string> monitorIDs(std::span<const tel::Metric> metrics) {
  std::vector<std::string> ids;
  std::set<std::string_view> seen;
  for (const tel::Metric& m : metrics) {
    if (!m.MonitorID.empty() && seen.insert(m.MonitorID).second) ids.push_back(m.MonitorID);
  }
  return ids;
}

// Whether a metric is kept: it has no monitor, or a described monitor at its current serial.
bool current(const tel::Metric& m, const std::map<std::string, fault::TargetMeta>& metas) {
  if (m.MonitorID.empty()) return true;
  auto it = metas.find(m.MonitorID);
  return it != metas.end() && it->second.ConfigSerial == m.ConfigSerial;
}

// The kept metrics: a view of metrics itself when every one is kept (the usual packet, which is
// then not copied), else a view of own, which holds the kept ones.
std::span<const tel::Metric> currentGeneration(std::span<const tel::Metric> metrics,
                                               const std::map<std::string, fault::TargetMeta>& metas,
                                               std::vector<tel::Metric>& own, size_t* dropped) {
  own.clear();
  auto first = std::find_if(metrics.begin(), metrics.end(),
                            [&](const tel::Metric& m) { return !current(m, metas); });
  if (first == metrics.end()) return metrics;
  own.reserve(metrics.size());
  own.assign(metrics.begin(), first);
  for (auto it = first; it != metrics.end(); ++it) {
    if (current(*it, metas)) {
      own.push_back(*it);
    } else if (dropped) {
      ++*dropped;
    }
  }
  return own;
}

// Samples stored in two parts (the kept metrics, then the rounds' availability samples), which
// belong to different series.
Error insertSamples(metrics::Store& store, const Context& ctx, store::Tx& tx, std::string_view agent_id,
                    const metrics::SeriesIDs& series, std::span<const tel::Metric> kept,
                    std::span<const tel::Metric> samples) {
  for (std::span<const tel::Metric> part : {kept, samples}) {
    if (part.empty()) continue;
    if (Error e = store.InsertSamples(ctx, tx, agent_id, series, part)) return e;
  }
  return Error();
}

std::map<std::string, std::string> cutAttrs(const std::map<std::string, std::string>& in) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : in) {
    if (out.size() >= kMaxAttrs) break;
    out.emplace(cut(k, kMaxAttrKey), cut(v, kMaxAttrValue));
  }
  return out;
}

Error insertEvent(const Context& ctx, store::Tx& tx, std::string_view agent_id,
                  std::string_view site_id, const tel::Event& e) {
  Result<store::ExecResult> r = tx.Exec(
      ctx,
      "INSERT OR IGNORE INTO events(id, agent_id, site_id, ts, type, layer, severity, message, "
      "attrs) VALUES(?,?,?,?,?,?,?,?,?)",
      {cut(e.ID, kMaxEventID), agent_id, site_id, e.TS.UTC(), cut(e.Type, kMaxEventWord),
       cut(e.Layer, kMaxEventWord), cut(e.Severity, kMaxEventWord),
       cut(e.Message, kMaxEventMessage), encodeMap(cutAttrs(e.Attrs))});
  if (!r) return base::errors::Wrap(r.error(), "insert event");
  return Error();
}

}  // namespace

// One packet on its way through IngestAsync: the inputs read before the transaction, and what
// the transaction stored and decided (kept apart from the inputs, for it may run again).
struct Service::Job {
  Context ctx;
  std::string agentID, siteID;
  std::shared_ptr<const tel::Packet> packet;
  Time received;

  // The kept metrics (a view of the packet's, or of keptOwn when some were dropped), the rounds
  // and their availability samples; the transaction uses these as they are unless the monitors
  // changed meanwhile.
  std::vector<std::string> ids;
  std::map<std::string, fault::TargetMeta> metas;
  std::vector<fault::Round> rounds;
  std::map<baseline::BandKey, baseline::Band> bands;
  std::vector<tel::Metric> keptOwn;
  std::span<const tel::Metric> kept;
  std::vector<tel::Metric> samples;
  metrics::SeriesIDs series;
  bool hasHost = false;
  double cores = 0;

  struct Applied {
    bool duplicate = false;
    // What was stored and judged: the lists above, or those built in the transaction when it
    // reads other monitors than the reads before it.
    std::span<const tel::Metric> kept;
    std::span<const tel::Metric> samples;
    const std::vector<fault::Round>* rounds = nullptr;
    std::vector<tel::Metric> ownKept, ownSamples;
    std::vector<fault::Round> ownRounds;
    std::optional<fault::Outcome> probeOut, hostOut;
    std::optional<TraceOutcome> traceOut;
  };
  Applied out;
};

Result<Ack> Service::Ingest(const Context& ctx, std::string_view agent_id,
                            std::string_view site_id, const tel::Packet& p) {
  // The caller waits here, so the packet outlives the call without a copy; the work after the
  // commit runs on this thread, as before the writer had a thread of its own.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> task;  // guarded by mu
  };
  auto w = std::make_shared<Wait>();
  std::optional<Result<Ack>> result;
  IngestAsync(
      ctx, agent_id, site_id, std::shared_ptr<const tel::Packet>(std::shared_ptr<void>(), &p),
      [w](std::function<void()> task) {
        std::lock_guard<std::mutex> lock(w->mu);
        w->task = std::move(task);
        w->cv.notify_all();
      },
      [&result](Result<Ack> r) { result = std::move(r); });
  std::function<void()> task;
  {
    std::unique_lock<std::mutex> lock(w->mu);
    w->cv.wait(lock, [&] { return bool(w->task); });
    task = std::move(w->task);
  }
  task();
  return std::move(*result);
}

void Service::IngestAsync(const Context& ctx, std::string_view agent_id, std::string_view site_id,
                          std::shared_ptr<const tel::Packet> packet, Post post,
                          std::function<void(Result<Ack>)> done) {
  auto fail = [&](Error err) {
    post([done = std::move(done), err = std::move(err)] { done(err); });
  };
  const tel::Packet& p = *packet;
  if (Error err = tel::ValidateSchema(p.SchemaVersion)) return fail(std::move(err));
  auto job = std::make_shared<Job>();
  Job& j = *job;
  j.ctx = ctx;
  j.agentID = std::string(agent_id);
  j.siteID = std::string(site_id);
  j.packet = std::move(packet);
  j.received = base::time::NowFrom(deps_.clock).UTC();

  // Before the transaction: which metrics belong to current targets, their rounds and bands.
  if (!p.Metrics.empty()) {
    j.ids = monitorIDs(p.Metrics);
    Result<std::map<std::string, fault::TargetMeta>> read =
        probeMeta(ctx, deps_.db.Read(), agent_id, site_id, j.ids);
    if (!read) return fail(base::errors::Wrap(read.error(), "ingest"));
    j.metas = std::move(*read);
    size_t dropped = 0;
    j.kept = currentGeneration(p.Metrics, j.metas, j.keptOwn, &dropped);
    if (dropped > 0) {
      base::log::Printf("ingest: dropped {} obsolete-generation probe samples from agent {}",
                        dropped, agent_id);
    }
    j.rounds = fault::BuildRounds(j.kept, j.metas);
    j.samples = fault::AvailabilitySamples(j.rounds);
    if (deps_.baseline) {
      std::map<baseline::BandKey, int64_t> want = bandRequests(j.rounds);
      if (!want.empty()) {
        Result<std::map<baseline::BandKey, baseline::Band>> got =
            deps_.baseline->Bands(ctx, agent_id, want);
        if (!got) return fail(base::errors::Wrap(got.error(), "ingest: baseline bands"));
        j.bands = std::move(*got);
      }
    }
    attachBaselines(j.rounds, j.bands);
  }
  for (std::span<const tel::Metric> part : {j.kept, std::span<const tel::Metric>(j.samples)}) {
    if (part.empty()) continue;
    Result<metrics::SeriesIDs> s = deps_.metrics.EnsureSeries(ctx, agent_id, site_id, part);
    if (!s) return fail(base::errors::Wrap(s.error(), "ingest: series"));
    if (j.series.empty()) {
      j.series = std::move(*s);
    } else {
      j.series.merge(*s);
    }
  }
  j.hasHost = std::any_of(p.Metrics.begin(), p.Metrics.end(), [](const tel::Metric& m) {
    return m.MonitorID.empty() && isHostKind(m.Kind);
  });
  if (j.hasHost) {
    Result<std::vector<metrics::TargetValue>> c =
        deps_.metrics.LatestPerSeries(ctx, agent_id, "host.cpu.cores", "host", 0);
    if (c && !c->empty()) j.cores = c->front().Value;
  }

  // In the writer transaction, which the packets waiting for the writer at the same time share.
  commits_->Submit(
      [this, job](const Context& tctx, store::Tx& tx) { return apply(tctx, tx, *job); },
      // The job goes with the work after the commit, so the writer thread does not free it.
      [this, job, post = std::move(post), done = std::move(done)](Error err) mutable {
        post([this, job = std::move(job), err = std::move(err), done = std::move(done)] {
          if (err) return done(err);
          done(afterCommit(*job));
        });
      });
}

Error Service::apply(const Context& tctx, store::Tx& tx, Job& j) {
  const tel::Packet& p = *j.packet;
  Job::Applied& out = j.out;
  out = Job::Applied{};
  Result<store::ExecResult> ledger = tx.Exec(
      tctx,
      "INSERT OR IGNORE INTO agent_packets(agent_id, sequence, received_at, sent_at) "
      "VALUES(?,?,?,?)",
      {j.agentID, seqColumn(p.Sequence), j.received, p.SentAt.UTC()});
  if (!ledger) return base::errors::Wrap(ledger.error(), "ingest: ledger");
  if (ledger->rows_affected == 0) {
    out.duplicate = true;
    return Error();
  }
  const std::string& agent_id = j.agentID;
  const std::string& site_id = j.siteID;
  out.kept = j.kept;
  out.samples = j.samples;
  out.rounds = &j.rounds;
  // The detectors work on the configuration this transaction reads.
  if (!j.kept.empty()) {
    Result<std::map<std::string, fault::TargetMeta>> now = probeMeta(tctx, tx, agent_id, site_id, j.ids);
    if (!now) return base::errors::Wrap(now.error(), "ingest");
    if (*now != j.metas) {
      out.kept = currentGeneration(j.kept, *now, out.ownKept, nullptr);
      out.ownRounds = fault::BuildRounds(out.kept, *now);
      attachBaselines(out.ownRounds, j.bands);
      out.ownSamples = fault::AvailabilitySamples(out.ownRounds);
      out.samples = out.ownSamples;
      out.rounds = &out.ownRounds;
    }
  }
  const std::vector<fault::Round>& txRounds = *out.rounds;
  if (Error e = insertSamples(deps_.metrics, tctx, tx, agent_id, j.series, out.kept, out.samples)) {
    return base::errors::Wrap(e, "ingest: samples");
  }
  for (const tel::Event& e : p.Events) {
    if (Error ie = insertEvent(tctx, tx, agent_id, site_id, e)) return base::errors::Wrap(ie, "ingest");
  }
  for (const tel::InventoryItem& item : p.InventoryDelta) {
    if (Error ie = applyInventory(tctx, tx, agent_id, site_id, item, j.received)) {
      return base::errors::Wrap(ie, "ingest");
    }
  }
  if (!p.InterfaceSnapshots.empty()) {
    if (Error ie = applyInterfaceSnapshot(tctx, tx, agent_id, p.Metrics, p.Sequence,
                                          p.InterfaceSnapshots.back(), j.received)) {
      return base::errors::Wrap(ie, "ingest");
    }
  }
  Result<gamedata::ApplyCounts> game = gamedata::Apply(
      tctx, tx, agent_id, site_id, p.GameRuns, p.GameBuckets, p.GameGaps, p.GameHostSeconds);
  if (!game) return base::errors::Wrap(game.error(), "ingest");
  if (deps_.fault && !txRounds.empty()) {
    Result<fault::Outcome> o = deps_.fault->EvaluateAgentTx(tctx, tx, agent_id, site_id, txRounds);
    if (!o) return base::errors::Wrap(o.error(), "ingest: evaluate");
    out.probeOut = std::move(*o);
  }
  if (deps_.fault && j.hasHost) {
    Result<std::vector<fault::HostTargetMeta>> hosts =
        hostMeta(tctx, tx, agent_id, site_id, kHostIntervalSeconds, j.cores);
    if (!hosts) return base::errors::Wrap(hosts.error(), "ingest");
    if (!hosts->empty()) {
      // Host rounds come from the metrics without a monitor, which are all among the kept
      // ones (the availability samples after them each name their monitor).
      fault::HostRounds hr = fault::BuildHostRounds(out.kept, *hosts);
      Result<fault::Outcome> o =
          deps_.fault->EvaluateHostTx(tctx, tx, agent_id, site_id, hr.Rounds, hr.Mounts);
      if (!o) return base::errors::Wrap(o.error(), "ingest: evaluate host");
      out.hostOut = std::move(*o);
    }
  }
  if (deps_.tracer && !p.TraceResults.empty()) {
    Result<TraceOutcome> o = deps_.tracer->IngestTracesTx(tctx, tx, agent_id, site_id, p.TraceResults);
    if (!o) return base::errors::Wrap(o.error(), "ingest: traces");
    out.traceOut = std::move(*o);
  }
  return Error();
}

Result<Ack> Service::afterCommit(Job& j) {
  const Context& ctx = j.ctx;
  const Job::Applied& out = j.out;
  if (!out.duplicate) {
    // The latest values follow exactly what was stored.
    for (std::span<const tel::Metric> part : {out.kept, out.samples}) {
      if (!part.empty()) deps_.metrics.UpdateLatest(j.agentID, j.series, part);
    }
    if (deps_.fault) {
      if (out.probeOut) deps_.fault->PublishOutcome(ctx, &*out.probeOut);
      if (out.hostOut) deps_.fault->PublishOutcome(ctx, &*out.hostOut);
    }
    if (deps_.tracer && out.traceOut) deps_.tracer->PublishTraceOutcome(ctx, &*out.traceOut);
    if (deps_.bus) {
      std::vector<std::string> changed = monitorIDs(out.kept);
      for (const auto* o : {&out.probeOut, &out.hostOut}) {
        if (*o) changed.insert(changed.end(), (*o)->ChangedTargetIDs.begin(), (*o)->ChangedTargetIDs.end());
      }
      std::vector<std::string> uniq;
      std::set<std::string> seen;
      for (std::string& id : changed) {
        if (!id.empty() && seen.insert(id).second) uniq.push_back(std::move(id));
      }
      if (!uniq.empty()) {
        deps_.bus->Publish(eventbus::kTopicTargetStatusChanged,
                           eventbus::TargetStatusChanged{j.siteID, std::move(uniq)});
      }
    }
  }

  Result<uint64_t> high = watermark(ctx, j.agentID, j.packet->Sequence);
  if (!high) return base::errors::Wrap(high.error(), "ingest: watermark");
  return Ack{*high, j.received};
}

Service::Service(Deps deps)
    : deps_(std::move(deps)),
      // Recent samples move into the raw tier from the writer's own thread, between batches, and
      // there the write-ahead log is started again once it has grown long.
      commits_(std::make_unique<GroupCommit>(
          deps_.db, [this, retry = std::chrono::steady_clock::time_point()]() mutable {
        Error moved = deps_.metrics.MoveRecent(Context());
        Error failed;
        if (std::chrono::steady_clock::now() >= retry) {
          Result<bool> restarted = deps_.db.RestartLog(Context(), kRestartLogFrames, kRestartLogWait);
          if (!restarted) failed = restarted.error();
          // A log that could not start again waits a while: each try holds up the writer.
          if (!restarted || !*restarted) retry = std::chrono::steady_clock::now() + kRestartLogRetry;
        }
        return moved ? moved : failed;
      })) {}

Service::~Service() = default;

Service::CommitStats Service::Commits() {
  GroupCommit::Stats st = commits_->stats();
  return CommitStats{st.Packets, st.Transactions, st.BusyNanos};
}

Result<uint64_t> Service::watermark(const Context& ctx, std::string_view agent_id,
                                    uint64_t sequence) {
  std::lock_guard<std::mutex> lock(seqMu_);
  std::string key(agent_id);
  auto it = highSeq_.find(key);
  uint64_t high = 0;
  if (it != highSeq_.end()) {
    high = it->second;
  } else {
    // The highest in unsigned order: a sequence stored negative (2^63 and above) outranks every
    // other. Each MAX is one seek down the ledger's key.
    std::optional<int64_t> stored;
    Error err = deps_.db.QueryRow(
                    ctx,
                    "SELECT COALESCE((SELECT MAX(sequence) FROM agent_packets WHERE agent_id=?1 "
                    "AND sequence<0), (SELECT MAX(sequence) FROM agent_packets WHERE agent_id=?1))",
                    {agent_id})
                    .Scan(stored);
    if (err && !base::errors::Is(err, store::ErrNoRows())) return err;
    if (stored) high = seqFromColumn(*stored);
  }
  high = std::max(high, sequence);
  highSeq_[key] = high;
  return high;
}

void Service::ResetSeqWatermark(const Context& /*ctx*/, std::string_view agent_id) {
  std::lock_guard<std::mutex> lock(seqMu_);
  highSeq_.erase(std::string(agent_id));
}

Error Service::PrunePackets(const Context& ctx, base::time::Duration window) {
  Time cutoff = base::time::NowFrom(deps_.clock).UTC().Add(-window);
  Result<store::ExecResult> r =
      deps_.db.Exec(ctx, "DELETE FROM agent_packets WHERE received_at < ?", {cutoff});
  if (!r) return r.error();
  return Error();
}

}  // namespace quorvin::servercore::ingest
