/*
 * Runs OS against a private dbus-daemon and a test notification server, and skips when the daemon
 * cannot start. Calls are sorted by body before checking, because the two SendURL threads may
 * reach the server in either order. A notice with a target carries the default action and one
 * without a target carries none. A server without the actions capability and an unreachable bus
 * both make Clickable false, and SendURL still returns without waiting.
 */
#include "desktop/internal/notify/notify.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-core/notification/toast/testing_bus.h"
#include "server-core/notification/toast/testing_server.h"

namespace quorvin::desktop::notify {
namespace {

namespace toast = servercore::notification::toast;
using namespace std::chrono_literals;

using toast::NotifyServer;
using toast::TestBus;

TEST(Notify, SendURLReachesTheNotificationServer) {
  TestBus bus;
  if (!bus.Ready()) GTEST_SKIP() << "dbus-daemon cannot run here";
  NotifyServer daemon(bus.Address());  // with actions and bodies
  ASSERT_TRUE(daemon.Ok());
  toast::Toaster toaster(toast::Options{.BusAddress = bus.Address()});
  OS os(toaster, bus.Address());
  EXPECT_TRUE(os.Clickable());
  os.SendURL("Quorvin", "New version v0.6.0 is available.", "https://example.invalid/download");
  os.SendURL("Quorvin", "plain", "");
  // SendURL returns at once, so the test has to wait until the server has seen both calls.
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
    NotifyServer daemon(bus.Address());
    ASSERT_TRUE(daemon.Ok());
    daemon.SetCapabilities({"body"});
    toast::Toaster toaster(toast::Options{.BusAddress = bus.Address()});
    // The server lists only body, so Clickable finds no actions entry.
    EXPECT_FALSE(OS(toaster, bus.Address()).Clickable());
  }
  // No bus at all: SendURL still returns at once; the failure is only logged.
  toast::Toaster toaster(toast::Options{.BusAddress = "unix:path=/nonexistent/bus"});
  OS os(toaster, "unix:path=/nonexistent/bus");
  EXPECT_FALSE(os.Clickable());
  const auto start = std::chrono::steady_clock::now();
  os.SendURL("Quorvin", "body", "");
  // The time bound shows the caller does not wait for the failing connection; the task itself is
  // joined when os is destroyed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace quorvin::desktop::notify
