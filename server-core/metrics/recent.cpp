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

Result<int64_t> Store::moveSeries(const Context& ctx, int64_t from, int64_t mark) {
  Result<store::Tx> tx = db_->Begin(ctx);
  if (!tx) return tx.error();
  int64_t first = 0;
  Error e = tx->QueryRow(ctx, kNextSeries, {from}).Scan(first);
  if (base::errors::Is(e, store::ErrNoRows())) return int64_t{0};
  if (e) return e;
  const int64_t end = first + kMoveSeries;
  if (Result<store::ExecResult> r = tx->Exec(ctx, kMoveRows, {first, end, mark}); !r) return r.error();
  if (Result<store::ExecResult> r = tx->Exec(ctx, kDropMoved, {first, end, mark}); !r) return r.error();
  if (Error c = tx->Commit()) return c;
  return end;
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
  Result<int64_t> next = moveSeries(ctx, moveNext_, moveMark_);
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
    Result<int64_t> n = moveSeries(ctx, next, *mark);
    if (!n) return n.error();
    if (*n == 0) break;
    next = *n;
  }
  moving_ = false;
  return Error();
}

}  // namespace quorvin::servercore::metrics
