// Test helper: sets the process time zone (TZ) for the life of the object and restores the one
// before it. Tests that use it must not run in parallel threads. Header-only; for tests.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quorvin::base::time::testing {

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

}  // namespace quorvin::base::time::testing
