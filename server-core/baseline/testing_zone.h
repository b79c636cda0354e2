// Test helper: the zones the baseline tests run in, set with base/time's ScopedZone. POSIX rule
// strings keep the tests independent of the zoneinfo files. Tests that use it must not run in
// parallel threads.
#pragma once

#include "base/time/testing_zone.h"

namespace quorvin::servercore::baseline {

// Central Europe: 02:00 -> 03:00 on the last Sunday of March, 03:00 -> 02:00 in October.
inline constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// Cuba: the clock skips 00:00-01:00 on the second Sunday of March.
inline constexpr char kHavana[] = "CST5CDT,M3.2.0/0,M11.1.0/1";
// UTC+8 all year.
inline constexpr char kPlus8[] = "<+08>-8";

using base::time::testing::ScopedZone;

}  // namespace quorvin::servercore::baseline
