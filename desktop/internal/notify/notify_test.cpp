#include "desktop/internal/notify/notify.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/notification/toast/testing_bus.h"

namespace quorvin::desktop::notify {
namespace {

namespace toast = servercore::notification::toast;
using namespace std::chrono_literals;

using toast::TestBus;

// A notification server with the given capabilities that records each Notify.
class FakeDaemon {
 public:
  struct Call {
    std::string Summary, Body;
    std::vector<std::string> Actions;
  };
  FakeDaemon(const std::string& address, std::vector<std::string> caps) : caps_(std::move(caps)) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0)
      r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                   kVtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
    ok_ = r >= 0;
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~FakeDaemon() {
    thread_.request_stop();
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool Ok() const { return ok_; }
  bool WaitCalls(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  static int getCapabilities(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* d = static_cast<FakeDaemon*>(self);
    std::vector<const char*> caps;
    for (const auto& c : d->caps_) caps.push_back(c.c_str());
    caps.push_back(nullptr);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_append_strv(reply, const_cast<char**>(caps.data()));
    int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int notify(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* d = static_cast<FakeDaemon*>(self);
    const char *app, *icon, *summary, *body;
    uint32_t replaces;
    char** actions = nullptr;
    int32_t expire;
    int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r >= 0) r = sd_bus_message_read_strv(m, &actions);
    if (r >= 0) r = sd_bus_message_skip(m, "a{sv}");
    if (r >= 0) r = sd_bus_message_read(m, "i", &expire);
    if (r < 0) return r;
    Call c{summary, body, {}};
    for (char** a = actions; a != nullptr && *a != nullptr; a++) {
      c.Actions.push_back(*a);
      free(*a);
    }
    free(actions);
    {
      std::lock_guard l(d->mu_);
      d->calls_.push_back(c);
      d->cv_.notify_all();
    }
    return sd_bus_reply_method_return(m, "u", uint32_t(d->calls_.size()));
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", &FakeDaemon::getCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeDaemon::notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0), SD_BUS_SIGNAL("NotificationClosed", "uu", 0), SD_BUS_VTABLE_END};

  std::vector<std::string> caps_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::jthread thread_;
};

TEST(Notify, SendURLReachesTheNotificationServer) {
  TestBus bus;
  if (!bus.Ready()) GTEST_SKIP() << "dbus-daemon cannot run here";
  FakeDaemon daemon(bus.Address(), {"actions", "body"});
  ASSERT_TRUE(daemon.Ok());
  toast::Toaster toaster(toast::Options{.BusAddress = bus.Address()});
  OS os(toaster, bus.Address());
  EXPECT_TRUE(os.Clickable());
  os.SendURL("Quorvin", "New version v0.6.0 is available.", "https://example.invalid/download");
  os.SendURL("Quorvin", "plain", "");
  ASSERT_TRUE(daemon.WaitCalls(2));
  auto calls = daemon.Calls();
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.Body < b.Body; });
  EXPECT_EQ(calls[0].Summary, "Quorvin");
  EXPECT_EQ(calls[0].Body, "New version v0.6.0 is available.");
  EXPECT_EQ(calls[0].Actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(calls[1].Body, "plain");
  EXPECT_TRUE(calls[1].Actions.empty());
}

TEST(Notify, WithoutActionsOrWithoutABusNothingIsClickable) {
  TestBus bus;
  if (!bus.Ready()) GTEST_SKIP() << "dbus-daemon cannot run here";
  {
    FakeDaemon daemon(bus.Address(), {"body"});
    ASSERT_TRUE(daemon.Ok());
    toast::Toaster toaster(toast::Options{.BusAddress = bus.Address()});
    EXPECT_FALSE(OS(toaster, bus.Address()).Clickable());
  }
  // No bus at all: SendURL still returns at once; the failure is only logged.
  toast::Toaster toaster(toast::Options{.BusAddress = "unix:path=/nonexistent/bus"});
  OS os(toaster, "unix:path=/nonexistent/bus");
  EXPECT_FALSE(os.Clickable());
  const auto start = std::chrono::steady_clock::now();
  os.SendURL("Quorvin", "body", "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace quorvin::desktop::notify
