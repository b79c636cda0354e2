// The audit log: one row of audit_log per operator or enrolment action. Writing an entry never
// fails the action it records; an entry that cannot be written is reported in the process log.
// Safe to share between threads.
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/time/time.h"
#include "server-core/store/db.h"

namespace quorvin::servercore::audit {

using base::Context;

class Service {
 public:
  explicit Service(store::DB* db, base::time::Clock clock = {}) : db_(db), clock_(std::move(clock)) {}

  // Appends an entry stamped now. action is a dotted word ("agent.enroll", "settings.update");
  // the texts are stored unchanged, empty ones as empty text. The entry is written even when ctx
  // has ended: the action it records has already happened.
  void Log(const Context& ctx, std::string_view actor, std::string_view action, std::string_view target,
           std::string_view detail);

 private:
  store::DB* db_;
  base::time::Clock clock_;
};

}  // namespace quorvin::servercore::audit
