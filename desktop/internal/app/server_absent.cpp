// The binding of a build without the embedded server: the application starts, and its start
// fails with a plain reason.
#include "desktop/internal/app/app_internal.h"

namespace quorvin::desktop::app {

void bindServer(App& a, Platform&) {
  a.startServer = [](const Context&, const ServerConfig&) -> Result<std::shared_ptr<serverAPI>> {
    return base::errors::New("the embedded server is not part of this build");
  };
}

}  // namespace quorvin::desktop::app
