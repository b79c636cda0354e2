#include "server-core/metrics/store.h"

namespace quorvin::servercore::metrics {

namespace {

constexpr std::string_view kRaiseMark = "UPDATE recent_samples_mark SET mark = MAX(mark, ?)";
constexpr std::string_view kReadMark = "SELECT mark FROM recent_samples_mark";
constexpr std::string_view kNextSeries =
    "SELECT series_id FROM recent_samples WHERE series_id >= ? ORDER BY series_id LIMIT 1";
// In key order, so each series' rows are appended to its pages in one go. A second samples holds
// already cannot occur (ingest stores nothing there for it); should one, the older value stays.
constexpr std::string_view kMoveRows =
    "INSERT INTO samples(series_id, ts, value) SELECT series_id, ts, value FROM recent_samples "
    "WHERE series_id >= ?1 AND series_id < ?2 AND ts < ?3 ORDER BY series_id, ts "
    "ON CONFLICT(series_id, ts) DO NOTHING";
constexpr std::string_view kMoving = "UPDATE recent_samples_mark SET moving = ?";
constexpr std::string_view kDropMoved =
    "DELETE FROM recent_samples WHERE series_id >= ?1 AND series_id < ?2 AND ts < ?3";

}  // namespace

Result<int64_t> Store::raiseMark(const Context& ctx, int64_t upTo) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  if (Result<store::ExecResult> r = tx->Exec(ctx, kRaiseMark, {upTo}); !r) return r.error();
  int64_t mark = 0;
  if (Error e = tx->QueryRow(ctx, kReadMark).Scan(mark)) return e;
  if (Error e = tx->Commit()) return e;
  return mark;
}

Result<int64_t> Store::moveSeries(const Context& ctx, int64_t from, int64_t mark, std::chrono::nanoseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  // The round totals' triggers skip what a move inserts and deletes (it counts nothing either way);
  // the flag is cleared before the commit, so only this transaction sees it.
  if (Result<store::ExecResult> r = tx->Exec(ctx, kMoving, {1}); !r) return r.error();
  int64_t next = from;
  for (;;) {
    int64_t first = 0;
    Error e = tx->QueryRow(ctx, kNextSeries, {next}).Scan(first);
    if (base::errors::Is(e, store::ErrNoRows())) {
      next = 0;
      break;
    }
    if (e) return e;
    next = first + kMoveSeries;
    if (Result<store::ExecResult> r = tx->Exec(ctx, kMoveRows, {first, next, mark}); !r) return r.error();
    if (Result<store::ExecResult> r = tx->Exec(ctx, kDropMoved, {first, next, mark}); !r) return r.error();
    if (std::chrono::steady_clock::now() - start >= budget) break;
  }
  if (Result<store::ExecResult> r = tx->Exec(ctx, kMoving, {0}); !r) return r.error();
  if (Error c = tx->Commit()) return c;
  return next;
}

Error Store::MoveRecent(const Context& ctx) {
  base::MutexLock lk(moveMu_);
  const int64_t now = nowSec();
  if (!moving_) {
    if (now - lastRound_ < kMovePeriod) return Error();
    Result<int64_t> mark = raiseMark(ctx, now - kMoveMargin);
    if (!mark) return mark.error();
    lastRound_ = now;
    moving_ = true;
    moveMark_ = *mark;
    moveNext_ = 0;
  }
  Result<int64_t> next = moveSeries(ctx, moveNext_, moveMark_, kMoveStep);
  if (!next) return next.error();
  moveNext_ = *next;
  if (*next == 0) moving_ = false;
  return Error();
}

Error Store::MoveAllRecentForTest(const Context& ctx, int64_t upTo) {
  base::MutexLock lk(moveMu_);
  Result<int64_t> mark = raiseMark(ctx, upTo);
  if (!mark) return mark.error();
  for (int64_t next = 0;;) {
    Result<int64_t> n = moveSeries(ctx, next, *mark, std::chrono::nanoseconds::max());
    if (!n) return n.error();
    if (*n == 0) break;
    next = *n;
  }
  moving_ = false;
  return Error();
}

}  // namespace quorvin::servercore::metrics
