// Run's reconnect loop and one session: dial, greeting, reader, pinger, shutdown watcher, the
// session loop with its drain and acknowledgement wait.
#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "agent/internal/session/session_internal.h"
#include "base/log/log.h"
#include "base/text/text.h"

namespace quorvin::agent::session {

namespace ctxns = base::context;
namespace errors = base::errors;
using base::MutexLock;
using base::time::Second;
using frame::Frame;

namespace {

Error sentinel(const char* text) { return errors::New(text); }

// Wraps the cause under new text, so errors::Is and errors::As still reach the cause.
Error wrapf(std::string text, const Error& cause) { return errors::Make(std::move(text), {cause}); }

// Long enough to mean "until the scope ends".
constexpr Duration kForever = base::time::Hour * 24 * 365;

}  // namespace

// Each sentinel is built once and returned by reference, so every wrap points at the same error
// object.
const Error& ErrAgentSuperseded() {
  static const Error e = sentinel("agent instance superseded");
  return e;
}
const Error& ErrSchemaRejected() {
  static const Error e = sentinel("server rejected schema version");
  return e;
}
const Error& ErrAgentRevoked() {
  static const Error e = sentinel("agent revoked on server");
  return e;
}
const Error& ErrCredentialRejected() {
  static const Error e = sentinel("server rejected agent credential");
  return e;
}
const Error& ErrNoAck() {
  static const Error e = sentinel("no acknowledgement from server");
  return e;
}

// The stored delay starts at base and doubles up to cap on each call. Jitter scales only the
// returned value, by 0.8 + 0.4r. With base 1 s, cap 30 s and r = 0.5 the calls give 1, 2, 4, 8,
// 16, 30, 30 s. With r = 0, the first call gives 0.8 s.
Duration backoff::next(double r) {
  if (cur.count() == 0) {
    cur = base;
  } else {
    cur = cur * 2;
    if (cur > cap) cur = cap;
  }
  const double factor = 1 + 0.4 * r - 0.2;
  return Duration(static_cast<int64_t>(static_cast<double>(cur.count()) * factor));
}

// Maps the three close codes that end Run to errors wrapping their sentinels. Any other code
// yields an empty Error, which means retry.
Error terminalError(wire::CloseCode code) {
  switch (code) {
    case wire::kCloseSuperseded:
      return wrapf("another agent instance connected with this credential: " + ErrAgentSuperseded().text(),
                   ErrAgentSuperseded());
    case wire::kCloseUnsupportedSchema:
      return wrapf(fmt::format("server rejected schema version {}; upgrade the agent or server: {}",
                               kSchemaVersion, ErrSchemaRejected().text()),
                   ErrSchemaRejected());
    case wire::kCloseAgentRevoked:
      return wrapf("agent was deleted on the server; re-enroll to continue: " + ErrAgentRevoked().text(),
                   ErrAgentRevoked());
    default:
      return Error();
  }
}

// A budget of zero or less yields a deadline of now, so the context is already expired. 1500 ms
// yields now plus 1 500 000 000 ns.
base::context::CancelGuard budgetCtx(const Context& parent, int64_t budget_ms) {
  int64_t deadline = base::time::SteadyNanos();
  if (budget_ms > 0) deadline += budget_ms * 1'000'000;
  return ctxns::WithDeadlineSteady(parent, deadline);
}

// Zero durations and empty hooks get defaults: dial 10 s, ack 30 s, backoff from 1 s up to 30 s,
// snapshot spacing 3 s and snapshot timeout 10 s.
runner::runner(Options o, Deps d) : opts(std::move(o)), deps(std::move(d)) {
  if (opts.dialTimeout.count() == 0) opts.dialTimeout = Second * 10;
  if (opts.ackTimeout.count() == 0) opts.ackTimeout = Second * 30;
  if (opts.backoffBase.count() == 0) opts.backoffBase = Second;
  if (opts.backoffCap.count() == 0) opts.backoffCap = Second * 30;
  if (!opts.sleep) opts.sleep = [](const Context& c, Duration dd) { return c.Sleep(dd); };
  if (!opts.rand) {
    // The default jitter source is seeded once and shared by every copy of the hook.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    opts.rand = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
  if (deps.SnapshotMinInterval.count() == 0) deps.SnapshotMinInterval = Second * 3;
  if (deps.SnapshotTimeout.count() == 0) deps.SnapshotTimeout = Second * 10;
  bo = backoff{opts.backoffBase, opts.backoffCap, Duration()};
  dialer = opts.Dialer;
}

Error Run(const Context& ctx, Options opts, Deps deps) {
  runner r(std::move(opts), std::move(deps));
  // Without a dialer in the options, one is built from them. If that fails, Run returns before any
  // dial.
  if (!r.dialer) {
    auto d = wsDialer(r.opts);
    if (!d) return d.error();
    r.dialer = std::move(*d);
  }
  return r.run(ctx);
}

Error runner::run(const Context& ctx) {
  // Each pass runs one session and flushes the outbox. A stop of ctx then returns no error, even
  // after a terminal close. A terminal close returns its error. Anything else sleeps a backoff
  // delay and redials.
  for (;;) {
    const Time started = now();
    Error err = session(ctx);
    if (Error fe = deps.Outbox->Flush()) logf("flush outbox after session end: {}", fe.text());
    if (ctx.Done()) return Error();
    if (Error t = terminalError(wire::CloseStatus(err))) return t;
    // started is taken before the dial, so the reset needs dial plus session to exceed
    // kResetAfter.
    if (now().Sub(started) > kResetAfter) bo.reset();
    const Duration delay = bo.next(opts.rand());
    if (opts.OnRetry) opts.OnRetry(err, delay);
    logf("session ended ({}): {}; reconnecting in {} (pending {})", Classify(err), err.text(),
         delay.Round(base::time::Millisecond).String(), deps.Outbox->Pending(opts.ServerName));
    if (opts.sleep(ctx, delay)) return Error();
  }
}

Error runner::session(const Context& caller) {
  std::shared_ptr<wire::Conn> conn;
  {
    // The dial timeout covers only the dial; dctx is released when this block ends.
    auto [dctx, dcancel] = ctxns::WithTimeout(caller, opts.dialTimeout);
    auto c = dialer(dctx, opts.Token);
    if (!c) return c.error();
    conn = std::move(*c);
  }

  // The session context is rooted in Background, not in caller. A stop reaches the session through
  // the watcher's shutdown close and through sessionLoop's caller checks, not by cancelling the
  // session's tasks.
  auto scope = ctxns::WithCancel(Context::Background());
  sessionState s;
  s.conn = conn;
  s.ctx = scope.ctx;

  // The shutdown watcher: closes with 1000 "shutdown" when the caller stops first.
  auto watch = ctxns::WithCancel(s.ctx);
  // AfterFunc cancels watch when the caller stops. watch also ends with the session scope, which
  // wakes the watcher without a close while the caller still runs.
  auto unwatch = caller.AfterFunc([cancel = watch.cancel] { cancel(); });
  std::jthread watcher([&caller, conn, wctx = watch.ctx] {
    (void)wctx.Sleep(kForever);
    if (caller.Done()) (void)conn->Close(wire::kCloseNormal, "shutdown");
  });

  // up turns true only after the hello is written, so OnSession(false) follows only a session that
  // reported true.
  bool up = false;
  std::jthread reader, pinger, forwarder;
  Error result = [&]() -> Error {
    auto hello = std::make_shared<frame::Hello>(opts.Hello);
    // The hello reports the last applied configuration version. That version lives on the runner,
    // so it survives reconnects.
    hello->ReportedConfigVersion = appliedConfigVersion;
    Frame hf;
    hf.Hello = std::move(hello);
    if (Error e = writeFrame(s, hf)) return wrapf("send hello: " + e.text(), e);
    up = true;
    if (opts.OnSession) opts.OnSession(true);
    // The built-in server has no address: its sessions run over the in-process pipe.
    logf("connected to {} (agent {})", opts.ServerURL.empty() && opts.Dialer ? "in-process pipe" : opts.ServerURL,
         opts.AgentID);

    // Sorts incoming frames into bounded queues and blocks while a queue is full, which stops
    // further reads. A frame of any other kind queues an error and ends the reader.
    reader = std::jthread([&s] {
      auto putErr = [&s](Error e) {
        MutexLock l(s.q.mu);
        s.q.errs.push_back(std::move(e));
        s.q.cv.notify_all();
      };
      for (;;) {
        auto f = s.conn->ReadFrame(s.ctx);
        // A read failure, such as the server's close, becomes the session's error.
        if (!f) return putErr(f.error());
        MutexLock l(s.q.mu);
        if (f->Ack) {
          if (s.ctx.Wait(l, s.q.cv, [&]() REQUIRES(s.q.mu) { return s.q.acks.size() < kAckQueue; })) return;
          s.q.acks.push_back(*f->Ack);
        } else if (f->DesiredState || f->SnapshotRequest || f->IncidentSnapshotRequest) {
          if (s.ctx.Wait(l, s.q.cv, [&]() REQUIRES(s.q.mu) { return s.q.pushes.size() < kPushQueue; })) return;
          s.q.pushes.push_back(std::move(*f));
        } else {
          s.q.errs.push_back(errors::New("server sent an agent-bound-invalid frame"));
          s.q.cv.notify_all();
          return;
        }
        s.q.cv.notify_all();
      }
    });
    // Pings every kPingInterval. A ping that fails, or outlasts kPingTimeout, queues an error that
    // ends the session.
    pinger = std::jthread([&s] {
      for (;;) {
        if (s.ctx.Sleep(kPingInterval)) return;
        auto [pctx, pcancel] = ctxns::WithTimeout(s.ctx, kPingTimeout);
        if (Error e = s.conn->Ping(pctx)) {
          MutexLock l(s.q.mu);
          s.q.errs.push_back(errors::Wrap(e, "ping"));
          s.q.cv.notify_all();
          return;
        }
      }
    });
    if (deps.Tracker) {
      // Moves tracker reports into the single status slot, so only the newest unwritten report is
      // kept.
      forwarder = std::jthread([&s, t = deps.Tracker] {
        for (;;) {
          auto r = t->Updates().Receive(s.ctx);
          if (!r) return;
          MutexLock l(s.q.mu);
          s.q.status = std::move(*r);  // a newer report replaces one not yet written
          s.q.cv.notify_all();
        }
      });
    }
    return sessionLoop(caller, s);
  }();

  if (up && opts.OnSession) opts.OnSession(false);
  // On a stop, the watcher is joined so its shutdown close is the one the server sees. Otherwise
  // the session closes as an internal error.
  if (caller.Done()) {
    watcher.join();  // it has closed with 1000 "shutdown"
  } else {
    (void)conn->Close(wire::kCloseInternalError, "session error");
  }
  // Cancelling the scope wakes every task blocked on s.ctx. They are all joined here because they
  // hold s by reference.
  scope.cancel();
  for (std::jthread* t : {&reader, &pinger, &forwarder, &watcher})
    if (t->joinable()) t->join();
  // Incident collections also hold s by reference.
  for (auto& t : s.collections) t.join();
  unwatch();
  if (deps.Tracker) {
    MutexLock l(s.q.mu);
    // A report this session could not write waits for the next one, unless a newer one came.
    if (s.q.status) (void)deps.Tracker->Updates().TrySend(std::move(*s.q.status));
  }
  return result;
}

Error runner::writeFrame(sessionState& s, const Frame& f) {
  auto [wctx, cancel] = ctxns::WithTimeout(s.ctx, kWriteTimeout);
  return s.conn->WriteFrame(wctx, f);
}

Error runner::writeResult(sessionState& s, const Frame& f) {
  // The in-flight entry is cleared before the write, so after a failed write the same request can
  // be dispatched again.
  if (f.IncidentSnapshot) s.inflightSnap.erase(f.IncidentSnapshot->RequestID);
  if (Error e = writeFrame(s, f)) return wrapf("write async result: " + e.text(), e);
  return Error();
}

// Drains once at start, then handles one item per wake in this priority: a queued error, a push,
// an incident answer, a status report, and a drain tick only when nothing was queued. A stop of
// caller is checked after every wake and returned as the error.
Error runner::sessionLoop(const Context& caller, sessionState& s) {
  if (Error e = drain(caller, s)) return e;
  // A zero DrainInterval becomes 1 ns, so the tick arithmetic always advances.
  const int64_t period = std::max<int64_t>(deps.DrainInterval.count(), 1);
  int64_t nextTick = base::time::SteadyNanos() + period;
  for (;;) {
    std::optional<Error> err;
    std::optional<Frame> push, result;
    std::optional<frame::MonitorStatus> status;
    bool tick = false;
    {
      auto [wctx, cancel] = ctxns::WithDeadlineSteady(caller, nextTick);
      MutexLock l(s.q.mu);
      // The wait ends at the next tick, on a stop of caller, or when any queue has work.
      Error w = wctx.Wait(l, s.q.cv, [&]() REQUIRES(s.q.mu) {
        return !s.q.errs.empty() || !s.q.pushes.empty() || !s.q.results.empty() || s.q.status;
      });
      if (Error ce = caller.Err()) return ce;
      if (!s.q.errs.empty()) {
        err = s.q.errs.front();
        s.q.errs.pop_front();
      } else if (!s.q.pushes.empty()) {
        push = std::move(s.q.pushes.front());
        s.q.pushes.pop_front();
      } else if (!s.q.results.empty()) {
        result = std::move(s.q.results.front());
        s.q.results.pop_front();
      } else if (s.q.status) {
        status = std::move(*s.q.status);
        s.q.status.reset();
      } else if (w) {
        tick = true;
      }
      // Wakes a reader or collection task that is blocked on a full queue.
      s.q.cv.notify_all();
    }
    if (err) return *err;
    if (push) {
      if (Error e = applyPush(caller, s, *push)) return e;
    } else if (result) {
      if (Error e = writeResult(s, *result)) return e;
    } else if (status) {
      Frame f;
      f.MonitorStatus = std::make_shared<frame::MonitorStatus>(std::move(*status));
      if (Error e = writeFrame(s, f)) return wrapf("write monitor status: " + e.text(), e);
    } else if (tick) {
      // Ticks missed during a long drain are dropped, as a ticker drops them.
      const int64_t nowNs = base::time::SteadyNanos();
      while (nextTick <= nowNs) nextTick += period;
      // With a 50 ms period, nextTick at 100 ms and a drain ending at 230 ms, nextTick becomes 250
      // ms, so the ticks at 150 and 200 ms never run.
      if (Error e = drain(caller, s)) return e;
    }
  }
}

// Sends up to kDrainPackets batches. Each packet waits for its acknowledgement before the next
// batch is read, so only one packet is in flight at a time.
Error runner::drain(const Context& caller, sessionState& s) {
  const std::string& name = opts.ServerName;
  for (int i = 0; i < kDrainPackets; i++) {
    auto next = deps.Outbox->NextBatch(name, kBatchRows);
    // An outbox read failure is logged and ends this drain without ending the session; the next
    // tick tries again.
    if (!next) {
      logf("wal next batch: {}", next.error().text());
      return Error();
    }
    if (!*next) return Error();
    wal::Batch& b = **next;
    const uint64_t seq = b.Seq;
    auto pkt = std::make_shared<telemetry::Packet>();
    pkt->SchemaVersion = kSchemaVersion;
    pkt->AgentID = opts.AgentID;
    pkt->SiteID = opts.SiteID;
    pkt->Sequence = seq;
    pkt->SentAt = now().UTC();
    pkt->Metrics = std::move(b.Records.Metrics);
    pkt->Events = std::move(b.Records.Events);
    pkt->InventoryDelta = std::move(b.Records.Inventory);
    pkt->InterfaceSnapshots = std::move(b.Records.Snapshots);
    pkt->GameRuns = std::move(b.Records.GameRuns);
    pkt->GameBuckets = std::move(b.Records.GameBuckets);
    pkt->GameGaps = std::move(b.Records.GameGaps);
    pkt->GameHostSeconds = std::move(b.Records.GameHostSeconds);
    pkt->TraceResults = std::move(b.Records.TraceResults);
    pkt->ReportedConfigVersion = appliedConfigVersion;
    const size_t nm = pkt->Metrics.size(), ne = pkt->Events.size(), ni = pkt->InventoryDelta.size();
    Frame f;
    f.Packet = std::move(pkt);
    if (Error e = writeFrame(s, f)) return wrapf(fmt::format("write packet seq={}: {}", seq, e.text()), e);
    // While waiting, awaitAck also applies pushes and writes incident answers.
    auto ack = awaitAck(caller, s, seq);
    if (!ack) return ack.error();
    const uint64_t watermark = ack->HighestSequence;
    // The acknowledgement's HighestSequence is passed to FastForward before the batch is acked. If
    // that fails, the drain stops here without acking this batch.
    if (Error e = deps.Outbox->FastForward(watermark)) {
      logf("wal fast-forward to watermark={}: {}", watermark, e.text());
      return Error();
    }
    // A failed ack is only logged, and the drain goes on.
    if (Error e = deps.Outbox->Ack(name, seq)) logf("wal ack seq={}: {}", seq, e.text());
    logf("sent seq={} metrics={} events={} inv={} (watermark={}, pending={})", seq, nm, ne, ni, watermark,
         deps.Outbox->Pending(name));
  }
  return Error();
}

Result<frame::Ack> runner::awaitAck(const Context& caller, sessionState& s, uint64_t seq) {
  // The deadline is fixed once, so pushes handled during the wait never extend it. At the
  // deadline, with nothing queued, the result wraps ErrNoAck.
  const int64_t deadline = base::time::SteadyNanos() + opts.ackTimeout.count();
  for (;;) {
    std::optional<Error> err;
    std::optional<frame::Ack> ack;
    std::optional<Frame> push, result;
    {
      auto [wctx, cancel] = ctxns::WithDeadlineSteady(caller, deadline);
      MutexLock l(s.q.mu);
      Error w = wctx.Wait(l, s.q.cv, [&]() REQUIRES(s.q.mu) {
        return !s.q.errs.empty() || !s.q.acks.empty() || !s.q.pushes.empty() || !s.q.results.empty();
      });
      if (Error ce = caller.Err()) return ce;
      // Errors are taken before acks, so an ack queued behind an error is never returned.
      if (!s.q.errs.empty()) {
        err = s.q.errs.front();
        s.q.errs.pop_front();
      } else if (!s.q.acks.empty()) {
        ack = s.q.acks.front();
        s.q.acks.pop_front();
      } else if (!s.q.pushes.empty()) {
        push = std::move(s.q.pushes.front());
        s.q.pushes.pop_front();
      } else if (!s.q.results.empty()) {
        result = std::move(s.q.results.front());
        s.q.results.pop_front();
      } else if (w) {
        return wrapf(fmt::format("ack timeout for seq={}: {}", seq, ErrNoAck().text()), ErrNoAck());
      }
      s.q.cv.notify_all();
    }
    if (err) return *err;
    if (ack) return *ack;
    if (push) {
      if (Error e = applyPush(caller, s, *push)) return e;
    } else if (result) {
      if (Error e = writeResult(s, *result)) return e;
    }
  }
}

}  // namespace quorvin::agent::session
