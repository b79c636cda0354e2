#include "server/config.h"

#include "base/net/net.h"
#include "base/text/text.h"
#include "server/listen.h"
#include "server/login.h"

namespace quorvin::server {

namespace errors = base::errors;

void completeConfig(Config& cfg) {
  if (cfg.Desktop && cfg.Desktop->LoginTokenTTL.count() == 0) cfg.Desktop->LoginTokenTTL = kDefaultLoginTokenTTL;
  const servercore::metrics::RetentionConfig& r = cfg.Retention;
  if (r.RawSeconds == 0 && r.M1Seconds == 0 && r.H1Seconds == 0 && r.D1Seconds == 0)
    cfg.Retention = servercore::metrics::kDefaultRetention;
}

// Certificate files are accepted in desktop mode too: a stored listen address on the network
// is served only over TLS (listen.h), so agents on other machines reach the desktop that way.
base::Error validate(const Config& cfg) {
  if (cfg.Addr.empty()) return errors::New("server: Addr is required");
  Result<base::net::HostPort> hp = base::net::SplitHostPort(cfg.Addr);
  if (!hp) return errors::Make("server: invalid Addr " + base::text::Quote(cfg.Addr) + ": " + hp.error().text(), {hp.error()});
  if (cfg.TLSCert.empty() != cfg.TLSKey.empty()) return errors::New("server: TLSCert and TLSKey must be set together");
  if (cfg.Desktop) {
    if (!isLoopbackHost(hp->host))
      return errors::New("server: desktop mode requires a loopback host, got " + base::text::Quote(hp->host));
    Result<uint64_t> port = base::text::ParseUint(hp->port);
    if (!port || *port > 65535)
      return errors::New("server: desktop mode requires a numeric port, got " + base::text::Quote(hp->port));
  }
  return base::Error();
}

}  // namespace quorvin::server
