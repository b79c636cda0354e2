// The six chat-service providers behind ProviderRegistry, internal to this package: callers reach
// them through ProviderRegistry::For. Each holds only the service address it posts to (Feishu
// posts to the robot address of the channel itself). Immutable, thread-safe.
#pragma once

#include <string>

#include "server-core/notification/provider.h"

namespace quorvin::servercore::notification {

class dingTalkProvider final : public Provider {
 public:
  explicit dingTalkProvider(std::string host) : host_(std::move(host)) {}
  Result<ProviderRequest> Build(const Config& cfg, const notifytext::Payload& p, base::time::Time now) const override;
  Error CheckResponse(int status, std::string_view body) const override;
  std::vector<std::string> SecretKeys() const override { return {"access_token", "secret"}; }
  std::string ValidateConfig(const Config& cfg) const override;

 private:
  std::string host_;
};

class feishuProvider final : public Provider {
 public:
  Result<ProviderRequest> Build(const Config& cfg, const notifytext::Payload& p, base::time::Time now) const override;
  Error CheckResponse(int status, std::string_view body) const override;
  std::vector<std::string> SecretKeys() const override { return {"webhook_url", "secret"}; }
  std::string ValidateConfig(const Config& cfg) const override;
};

class serverChanProvider final : public Provider {
 public:
  explicit serverChanProvider(ProviderHosts hosts) : hosts_(std::move(hosts)) {}
  Result<ProviderRequest> Build(const Config& cfg, const notifytext::Payload& p, base::time::Time now) const override;
  Error CheckResponse(int status, std::string_view body) const override;
  std::vector<std::string> SecretKeys() const override { return {"sendkey"}; }
  std::string ValidateConfig(const Config& cfg) const override;

 private:
  ProviderHosts hosts_;
};

class telegramProvider final : public Provider {
 public:
  explicit telegramProvider(std::string base) : base_(std::move(base)) {}
  Result<ProviderRequest> Build(const Config& cfg, const notifytext::Payload& p, base::time::Time now) const override;
  Error CheckResponse(int status, std::string_view body) const override;
  std::vector<std::string> SecretKeys() const override { return {"bot_token"}; }
  std::string ValidateConfig(const Config& cfg) const override;

 private:
  std::string base_;
};

class weComProvider final : public Provider {
 public:
  explicit weComProvider(std::string host) : host_(std::move(host)) {}
  Result<ProviderRequest> Build(const Config& cfg, const notifytext::Payload& p, base::time::Time now) const override;
  Error CheckResponse(int status, std::string_view body) const override;
  std::vector<std::string> SecretKeys() const override { return {"key"}; }
  std::string ValidateConfig(const Config& cfg) const override;

 private:
  std::string host_;
};

class wxPusherProvider final : public Provider {
 public:
  explicit wxPusherProvider(std::string host) : host_(std::move(host)) {}
  Result<ProviderRequest> Build(const Config& cfg, const notifytext::Payload& p, base::time::Time now) const override;
  Error CheckResponse(int status, std::string_view body) const override;
  std::vector<std::string> SecretKeys() const override { return {"app_token"}; }
  std::string ValidateConfig(const Config& cfg) const override;

 private:
  std::string host_;
};

}  // namespace quorvin::servercore::notification
