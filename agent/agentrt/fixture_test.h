// What this package's tests share: a platform with no interfaces, neighbours or Wi-Fi adapters,
// pings that answer empty, and the permissions it is given as what it supports; and a temporary
// directory removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agentrt/views_internal.h"
#include "agent/internal/platform/platform.h"

namespace quorvin::agent::agentrt {

class FakePlatform : public platform::Platform {
 public:
  explicit FakePlatform(permission::Set supports = {}) : supports_(std::move(supports)) {}

  Result<std::vector<platform::IfaceInfo>> Interfaces(const platform::IfaceQuery&, Error*) const override {
    return std::vector<platform::IfaceInfo>{};
  }
  Result<std::vector<platform::Neighbor>> Neighbors() const override { return std::vector<platform::Neighbor>{}; }
  Result<platform::PingResult> Ping(const Context&, std::string_view, const platform::PingOptions&) const override {
    return platform::PingResult{};
  }
  permission::Set Supports() const override { return supports_; }
  platform::WiFiResult WiFi(bool) const override { return {}; }

 private:
  permission::Set supports_;
};

// A new directory /tmp/<prefix>-XXXXXX.
struct TempDir {
  explicit TempDir(std::string prefix = "agentrt") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

}  // namespace quorvin::agent::agentrt
