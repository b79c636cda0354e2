// The external servers the embedded agent also reports to: a list kept in agent-servers.json
// in the data root, changed through the console's local-agent interface, with the agent
// restarted 500 ms after each change. Manager is thread-safe: one mutex serialises every read
// and change of the list, file write included; callbacks never run under it.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/thread_annotations.h"
#include "base/time/time.h"
#include "server-core/api/local_agent.h"

namespace quorvin::desktop::extservers {

namespace api = servercore::api;

constexpr const char* kFile = "agent-servers.json";
constexpr int kSchemaVersion = 1;
constexpr base::time::Duration kChangeDelay = base::time::Millisecond * 500;

// One external server.
struct Entry {
  std::string Name;
  std::string URL;
  bool TLSInsecure = false;
  // The grant in the order stored; absent (null) when none was recorded, empty for an explicitly
  // empty grant.
  std::optional<std::vector<std::string>> Permissions;
  // Kept until the agent has enrolled with it.
  std::string EnrollToken;

  bool operator==(const Entry&) const = default;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using base::json::kOmitEmpty;
    return base::json::Fields(Field("name", &Entry::Name), Field("url", &Entry::URL),
                              Field("tls_insecure", &Entry::TLSInsecure, kOmitEmpty),
                              Field("permissions", &Entry::Permissions),
                              Field("enroll_token", &Entry::EnrollToken, kOmitEmpty));
  }
};

// The 11 IDs a server gets when it is added or re-granted without a list, in catalogue order.
std::vector<std::string> DefaultGrant();

using StatusFunc = std::function<api::LocalAgentServerStatus(const std::string& name)>;

class Manager : public api::LocalAgentAPI {
 public:
  // Loads the list from root/agent-servers.json (no list when root is empty). status may be
  // empty (every server then reads "stopped"); on_changed may be empty.
  static std::unique_ptr<Manager> Open(std::string root, StatusFunc status, std::function<void()> on_changed,
                                       base::time::Duration change_delay = kChangeDelay);
  // Drops change callbacks not yet run and waits for one that is running.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the list.
  std::vector<Entry> Entries() const;
  // Whether the list on disk is known: true after a start that found no file or a valid one,
  // false after one that could not read or use it, until a change has been saved. Whoever
  // forgets state of servers missing from the list (the agent's credentials) must wait for it.
  bool ListRead() const;

  // The LocalAgentAPI operations; the console's API has validated and normalised the input.
  // Add refuses a plain-http server that is not on this machine: its tokens would cross the
  // network in clear text.
  base::Result<api::LocalAgentServer> Add(const base::Context& ctx, const api::LocalAgentServerSpec& spec) override;
  base::Result<std::vector<api::LocalAgentServer>> List(const base::Context& ctx) override;
  base::Error Remove(const base::Context& ctx, const std::string& name) override;
  base::Error SetPermissions(const base::Context& ctx, const std::string& name,
                             const std::optional<std::vector<std::string>>& permissions) override;

  // Forgets the enrolment token of that server once the agent has used it; logged on failure.
  void ClearToken(const std::string& name);

 private:
  Manager(std::string root, StatusFunc status, std::function<void()> on_changed, base::time::Duration delay);
  void load() REQUIRES(mu_);
  base::Error save(std::vector<Entry>& list) REQUIRES(mu_);
  void changed();

  const std::string root_;
  const StatusFunc status_;
  const std::function<void()> on_changed_;
  const base::time::Duration delay_;

  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  bool read_ GUARDED_BY(mu_) = false;

  struct Timer {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  base::Mutex timers_mu_;
  base::context::CancelGuard timers_scope_;
  std::list<std::unique_ptr<Timer>> timers_ GUARDED_BY(timers_mu_);
};

}  // namespace quorvin::desktop::extservers
