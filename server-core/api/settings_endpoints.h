// The settings and dashboard-layout endpoints' records and checks, shared with their tests.
// Pure functions, except validateListenAddr, which binds and closes a real listener.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"

namespace quorvin::servercore::settings { class Service; }

namespace quorvin::servercore::api {

struct dashboardLayoutCard {
  std::string ID;
  std::string Type;
  bool Visible = false;
  std::string Size;
  std::string TargetID;
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = dashboardLayoutCard;
    return base::json::Fields(Field("id", &T::ID), Field("type", &T::Type), Field("visible", &T::Visible),
                              Field("size", &T::Size), Field("target_id", &T::TargetID, base::json::kOmitEmpty));
  }
};

struct dashboardLayout {
  int64_t Version = 0;
  std::optional<std::vector<dashboardLayoutCard>> Cards;  // absent and null are refused
  static constexpr auto JsonFields() {
    using base::json::Field;
    using T = dashboardLayout;
    return base::json::Fields(Field("version", &T::Version), Field("cards", &T::Cards));
  }
};

// The first rule the layout breaks, or success.
base::Error validateDashboardLayout(int64_t version, const std::optional<std::vector<dashboardLayoutCard>>& cards);

// Why the address cannot be the listen address, or "" when it can. effective is the address the
// server listens on now (its port is accepted without a test); tls tells whether the server has
// a certificate, without which only 127.0.0.1 is accepted.
std::string validateListenAddr(std::string_view addr, std::string_view effective, bool tls);

// The refusal text when the request's and stored retention days contradict each other, or "".
std::string deviceRetentionConflict(const base::Context& ctx, const settings::Service& set,
                                    const std::map<std::string, std::string>& req);

}  // namespace quorvin::servercore::api
