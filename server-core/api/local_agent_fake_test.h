// The desktop's list of further servers for the endpoint tests, kept in memory: it refuses what
// the desktop refuses (a second server of the same name or URL, plain http to another machine)
// and remembers the enrolment tokens it was given.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server-core/api/local_agent.h"

namespace quorvin::servercore::api::testing {

class FakeLocalAgent : public LocalAgentAPI {
 public:
  Result<LocalAgentServer> Add(const Context&, const LocalAgentServerSpec& wanted) override {
    std::lock_guard lock(mu_);
    if (wanted.URL == "http://lab.example")  // as the desktop refuses plain http to another machine
      return base::errors::Make("plain http only on this machine", {ErrLocalAgentServerRefused()});
    for (const LocalAgentServer& s : servers_)
      if (s.Name == wanted.Name || s.URL == wanted.URL)
        return base::errors::Make("local agent server already exists: " + s.Name, {ErrLocalAgentServerExists()});
    tokens.push_back(wanted.EnrollToken);
    servers_.push_back(LocalAgentServer{.Name = wanted.Name,
                                        .URL = wanted.URL,
                                        .TLSInsecure = wanted.TLSInsecure,
                                        .Permissions = wanted.Permissions.value_or(std::vector<std::string>{}),
                                        .Enrolled = false,
                                        .Status = {.State = "connecting"}});
    return servers_.back();
  }
  Result<std::vector<LocalAgentServer>> List(const Context&) override {
    std::lock_guard lock(mu_);
    return servers_;
  }
  Error Remove(const Context&, const std::string& name) override {
    std::lock_guard lock(mu_);
    for (auto it = servers_.begin(); it != servers_.end(); ++it)
      if (it->Name == name) {
        servers_.erase(it);
        return Error();
      }
    return ErrLocalAgentServerNotFound();
  }
  Error SetPermissions(const Context&, const std::string& name,
                       const std::optional<std::vector<std::string>>& permissions) override {
    std::lock_guard lock(mu_);
    for (LocalAgentServer& s : servers_)
      if (s.Name == name) {
        s.Permissions = permissions.value_or(std::vector<std::string>{"default"});
        return Error();
      }
    return ErrLocalAgentServerNotFound();
  }
  std::vector<std::string> tokens;

 private:
  std::mutex mu_;
  std::vector<LocalAgentServer> servers_;
};

}  // namespace quorvin::servercore::api::testing
