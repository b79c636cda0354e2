// The dispatcher: hands one notice to each enabled channel among a list of ids, one channel after
// another in the caller's thread, and says how each delivery went. A desktop (`system`) channel
// becomes a notice of the desktop toaster, under its own 8-second budget. Every failure is logged
// and the next channel is still served; nothing is retried or stored. Const and safe to share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "server-core/notification/provider.h"
#include "server-core/notification/service.h"
#include "server-core/notification/toast/toast.h"
#include "server-core/notifytext/payload.h"

namespace quorvin::servercore::notification {

// How the delivery to one channel went: Err empty when the channel's service took the notice,
// else a short reason. The delivery planner records `sent` or `failed` from it.
struct ChannelOutcome {
  std::string ChannelID;
  std::string Type;
  Error Err;
  bool Sent() const { return !Err; }
};

// Shows one desktop notice (title, body, click link that may be empty).
using NativeFunc = std::function<Error(const Context& ctx, std::string_view title, std::string_view body,
                                       std::string_view clickURL)>;

struct Dispatcher {
  const Service* service = nullptr;
  // Shows desktop notices (NewDispatcher binds the process's toaster); when empty a `system`
  // channel fails with "no desktop notifier".
  NativeFunc native;

  // Serves the enabled channels among ids in the order the store returns them; ids of missing or
  // disabled channels, unreadable rows and kinds without a sender get no outcome. No ids: nothing
  // is read. When the channels cannot be read the error is logged and returned and nothing is
  // sent.
  Result<std::vector<ChannelOutcome>> Notify(const Context& ctx, const std::vector<std::string>& ids,
                                             const notifytext::Payload& p) const;

  // One desktop notice in the channel's language, bounded by 8 seconds below ctx; a failure is
  // logged as "notify system: <error>" and returned.
  Error sendNative(const Context& ctx, const Config& cfg, const notifytext::Payload& p) const;
};

// A dispatcher over svc that shows desktop notices through toaster, which must outlive it.
Dispatcher NewDispatcher(const Service* svc, toast::Toaster& toaster);

// The click link of a desktop notice. With deep links, quorvin://storm/<id> when the notice has a
// storm, else quorvin://incident/<id> when it has an incident, the id escaped as one path segment;
// otherwise, and without deep links, the notice's console URL (possibly empty).
std::string nativeClickURL(bool nativeDeepLinks, const notifytext::Payload& p);

}  // namespace quorvin::servercore::notification
