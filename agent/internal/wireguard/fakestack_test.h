// A stand-in for the tunnel's stack in tests: a packet device whose outbound packets the test
// queues and whose inbound packets it inspects.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/wireguard/tracemux.h"

namespace quorvin::agent::wireguard {

// The stack's side: packets it sends wait in out; what the device delivers lands in written.
class FakeStack : public PacketDevice {
 public:
  Result<int> Read(std::span<std::string> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !out_.empty() || closed_; });
    if (out_.empty()) return base::errors::New("file already closed");
    bufs[0].replace(offset, out_.front().size(), out_.front());
    sizes[0] = out_.front().size();
    out_.pop_front();
    return 1;
  }
  Result<int> Write(std::span<const std::string> bufs, size_t offset) override {
    std::lock_guard l(mu_);
    for (const auto& b : bufs) written_.push_back(b.substr(offset));
    return static_cast<int>(bufs.size());
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("stack"); }
  int BatchSize() override { return 1; }
  Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void Send(std::string p) {
    std::lock_guard l(mu_);
    out_.push_back(std::move(p));
    cv_.notify_all();
  }
  std::vector<std::string> Written() {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  std::vector<std::string> written_;
  bool closed_ = false;
};

}  // namespace quorvin::agent::wireguard
