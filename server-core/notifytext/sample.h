// The fixed notice that a channel test sends: an HTTP monitor of "Example Site" answering 503,
// attributed to the service. Pure function; safe to call from any number of threads.
#pragma once

#include <string_view>

#include "base/time/time.h"
#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notifytext {

// consoleBaseURL comes trimmed of blanks and trailing slashes; when it is empty the notice has no
// link. At is clock's current time in UTC (Now when clock is empty).
Payload SamplePayload(std::string_view consoleBaseURL, const base::time::Clock& clock = {});

}  // namespace quorvin::servercore::notifytext
