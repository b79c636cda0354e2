#include "server-core/audit/audit.h"

#include "base/log/log.h"
#include "base/text/text.h"

namespace quorvin::servercore::audit {

void Service::Log(const Context& ctx, std::string_view actor, std::string_view action, std::string_view target,
                  std::string_view detail) {
  base::Error err =
      db_->Exec(base::context::WithoutCancel(ctx),
                "INSERT INTO audit_log(ts, actor, action, target, detail) VALUES(?, ?, ?, ?, ?)",
                {base::time::NowFrom(clock_).UTC(), actor, action, target, detail})
          .error();
  // The detail may hold more than an operator should find in a log file; the action, actor and
  // target are enough to find the entry's origin.
  if (err) {
    base::log::Printf("audit: entry {} by {} on {} not written: {}", base::text::Quote(action),
                      base::text::Quote(actor), base::text::Quote(target), err.text());
  }
}

}  // namespace quorvin::servercore::audit
