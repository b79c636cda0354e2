// The availability query of the metric store, shared by availability.cpp and the tests that
// check its plan. Internal to the metrics package.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvin::servercore::metrics::detail {

// Each round-result series splits at its minute cursor: minute rows below it (already rolled
// up) and raw samples at or above it, so every round counts once. The whole hours of the window
// [?5, hi) that both the minute and the hour cursor have passed are read from the hour rows
// instead, which hold exactly the sums of their minute rows (a minute rewrite rewinds the hour
// cursor in the same transaction); the minute rows of the partial hours at either edge, and of
// hours not yet rolled up, are read as before. A day then costs about 24 hour rows per series
// rather than up to 1,440 minute rows.
//
// Each part walks the scope's series through an index and seeks each series' rows by its key
// (the CROSS JOINs fix that order, whatever the planner's statistics say), summing per series as
// it goes: the series come in id order, so no part sorts or materialises anything, and only one
// row per series and part reaches the final grouping by monitor and agent.
// ?1 kind, ?2 site or monitor, [?3, ?4) the window, ?5 and ?6 its first and last whole hour.
#define QV_AVAILABILITY_SERIES(index)                                                              \
  "FROM series s INDEXED BY " index " "                                                            \
  "LEFT JOIN rollup_state m ON m.resolution = '1m' AND m.series_id = s.id "                        \
  "LEFT JOIN rollup_state h ON h.resolution = '1h' AND h.series_id = s.id "
#define QV_AVAILABILITY_CUR "COALESCE(m.last_ts, 0)"
#define QV_AVAILABILITY_HI \
  "MAX(?5, MIN(?6, (MIN(COALESCE(m.last_ts, 0), COALESCE(h.last_ts, 0)) / 3600) * 3600))"
#define QV_AVAILABILITY(index, scope)                                                              \
  "SELECT monitor_id, agent_id, SUM(rounds), SUM(ok) FROM ("                                       \
  "SELECT s.monitor_id AS monitor_id, s.agent_id AS agent_id, SUM(r.cnt) AS rounds, "              \
  "SUM(r.total) AS ok " QV_AVAILABILITY_SERIES(index)                                              \
  "CROSS JOIN rollup_1h r ON r.series_id = s.id "                                                  \
  "WHERE s.kind = ?1 AND " scope " = ?2 AND r.ts >= ?5 AND r.ts < " QV_AVAILABILITY_HI " "         \
  "GROUP BY s.id "                                                                                 \
  "UNION ALL "                                                                                     \
  "SELECT s.monitor_id, s.agent_id, SUM(r.cnt), SUM(r.total) " QV_AVAILABILITY_SERIES(index)       \
  "CROSS JOIN rollup_1m r ON r.series_id = s.id "                                                  \
  "WHERE s.kind = ?1 AND " scope " = ?2 AND r.ts >= ?3 AND r.ts < MIN(?4, ?5, " QV_AVAILABILITY_CUR ") " \
  "GROUP BY s.id "                                                                                 \
  "UNION ALL "                                                                                     \
  "SELECT s.monitor_id, s.agent_id, SUM(r.cnt), SUM(r.total) " QV_AVAILABILITY_SERIES(index)       \
  "CROSS JOIN rollup_1m r ON r.series_id = s.id "                                                  \
  "WHERE s.kind = ?1 AND " scope " = ?2 AND r.ts >= MAX(?3, " QV_AVAILABILITY_HI ") "              \
  "AND r.ts < MIN(?4, " QV_AVAILABILITY_CUR ") "                                                   \
  "GROUP BY s.id "                                                                                 \
  "UNION ALL "                                                                                     \
  "SELECT s.monitor_id, s.agent_id, COUNT(*), SUM(x.value) " QV_AVAILABILITY_SERIES(index)         \
  "CROSS JOIN samples x ON x.series_id = s.id "                                                    \
  "WHERE s.kind = ?1 AND " scope " = ?2 AND x.ts >= MAX(?3, " QV_AVAILABILITY_CUR ") AND x.ts < ?4 " \
  "GROUP BY s.id "                                                                                 \
  "UNION ALL "                                                                                     \
  "SELECT s.monitor_id, s.agent_id, COUNT(*), SUM(x.value) " QV_AVAILABILITY_SERIES(index)         \
  "CROSS JOIN recent_samples x ON x.series_id = s.id "                                             \
  "WHERE s.kind = ?1 AND " scope " = ?2 AND x.ts >= MAX(?3, " QV_AVAILABILITY_CUR ") AND x.ts < ?4 " \
  "GROUP BY s.id) "                                                                                \
  "GROUP BY monitor_id, agent_id ORDER BY monitor_id, agent_id"

inline constexpr std::string_view kAvailabilityBySite =
    QV_AVAILABILITY("idx_series_site_kind", "s.site_id");
inline constexpr std::string_view kAvailabilityByMonitor =
    QV_AVAILABILITY("idx_series_monitor", "s.monitor_id");

// A site's rounds over whole hours from the running totals (migrations 0002 and 0003): the
// hours [?2, ?3) and [?6, ?7) and the six-hour blocks [?4, ?5) counted, the hours [?8, ?9) and
// [?10, ?11) taken back out of the blocks that hold them (so that a block read whole stands for
// most of its hours). Contiguous ranges, a few rows per series, summed by the caller.
inline constexpr std::string_view kRecentRoundTotals =
    "SELECT series_id, rounds, ok FROM round_hours WHERE site_id = ?1 AND hour >= ?2 AND hour < ?3 "
    "UNION ALL "
    "SELECT series_id, rounds, ok FROM round_blocks WHERE site_id = ?1 AND block >= ?4 AND block < ?5 "
    "UNION ALL "
    "SELECT series_id, rounds, ok FROM round_hours WHERE site_id = ?1 AND hour >= ?6 AND hour < ?7 "
    "UNION ALL "
    "SELECT series_id, -rounds, -ok FROM round_hours WHERE site_id = ?1 AND hour >= ?8 AND hour < ?9 "
    "UNION ALL "
    "SELECT series_id, -rounds, -ok FROM round_hours WHERE site_id = ?1 AND hour >= ?10 AND hour < ?11";
inline constexpr int64_t kRoundBlock = 6 * 3600;
// The monitor and agent of each of a site's round-result series.
inline constexpr std::string_view kSiteRoundSeries =
    "SELECT id, monitor_id, agent_id FROM series INDEXED BY idx_series_site_kind "
    "WHERE site_id = ?1 AND kind = 'probe.round.ok'";

#undef QV_AVAILABILITY
#undef QV_AVAILABILITY_HI
#undef QV_AVAILABILITY_CUR
#undef QV_AVAILABILITY_SERIES

}  // namespace quorvin::servercore::metrics::detail
