// Test helper: sets the process time zone (TZ) for the life of the object and restores the one
// before it. POSIX rule strings keep the tests independent of the zoneinfo files. Tests that use
// it must not run in parallel threads.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quorvin::servercore::baseline {

// Central Europe: 02:00 -> 03:00 on the last Sunday of March, 03:00 -> 02:00 in October.
inline constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// Cuba: the clock skips 00:00-01:00 on the second Sunday of March.
inline constexpr char kHavana[] = "CST5CDT,M3.2.0/0,M11.1.0/1";
// UTC+8 all year.
inline constexpr char kPlus8[] = "<+08>-8";

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace quorvin::servercore::baseline
