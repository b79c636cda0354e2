/*
 * Builds the full-access policy: every catalogue ID granted, under the desktop full-access source.
 */
#include "protocol/permission/policy.h"

namespace quorvin::protocol::permission {

Policy FullAccess() {
  Policy p;
  p.Granted.emplace();
  for (const ID& id : All()) p.Granted->Add(id);
  p.Source = kSourceDesktopFullAccess;
  p.FullAccess = true;
  return p;
}

}  // namespace quorvin::protocol::permission
