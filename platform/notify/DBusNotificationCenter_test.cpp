#include "platform/notify/DBusNotificationCenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>

#include "testing/FakeNotificationServer.h"
#include "testing/PrivateSessionBus.h"
#include "testing/TempDir.h"

namespace platform::notify {
namespace {

using namespace std::chrono_literals;

enum class Service { none, answering, failing };

struct Case {
  const char* name;
  bool bus;
  Service service;
  AuthorizationStatus expected;
};

TEST(DBusNotificationCenter, statusFollowsTheNotificationService) {
  constexpr Case kCases[] = {
      {"no session bus", false, Service::none, AuthorizationStatus::denied},
      {"bus without a service", true, Service::none, AuthorizationStatus::denied},
      {"service answering", true, Service::answering, AuthorizationStatus::authorized},
      {"service answering with an error", true, Service::failing, AuthorizationStatus::denied},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    voxl::testing::TempDir dir;
    std::optional<voxl::testing::PrivateSessionBus> bus;
    std::string address = "unix:path=" + (dir.path() / "no-bus-here").string();
    if (c.bus) address = bus.emplace().address();
    std::unique_ptr<FakeNotificationServer> server;
    if (c.service != Service::none) {
      server = std::make_unique<FakeNotificationServer>(
          FakeNotificationServerConfig{.busAddress = address, .replyWithError = c.service == Service::failing});
    }
    DBusNotificationCenter center({.busAddress = address});
    EXPECT_EQ(center.readStatus({}), c.expected);
    if (server) {
      EXPECT_EQ(server->requestCount(), 1);
    }
  }
}

TEST(DBusNotificationCenter, handlersRunOnAnotherThreadAndRequestNeverPrompts) {
  voxl::testing::PrivateSessionBus bus;
  FakeNotificationServer server({.busAddress = bus.address()});
  DBusNotificationCenter center({.busAddress = bus.address()});

  std::promise<AuthorizationStatus> settings;
  center.getNotificationSettings([&](NotificationSettings s) { settings.set_value(s.authorizationStatus); });
  std::promise<std::pair<bool, bool>> authorization;
  center.requestAuthorization(kAuthorizationBadge | kAuthorizationSound | kAuthorizationAlert,
                              [&](bool granted, std::optional<NotificationError> error) {
                                authorization.set_value({granted, error.has_value()});
                              });
  EXPECT_EQ(settings.get_future().get(), AuthorizationStatus::authorized);
  EXPECT_EQ(authorization.get_future().get(), std::make_pair(true, false));
  EXPECT_EQ(server.requestCount(), 2);
}

TEST(DBusNotificationCenter, requestWithoutServiceIsNotGrantedAndNotAnError) {
  voxl::testing::PrivateSessionBus bus;
  DBusNotificationCenter center({.busAddress = bus.address()});
  std::promise<std::pair<bool, bool>> authorization;
  center.requestAuthorization(kAuthorizationAlert, [&](bool granted, std::optional<NotificationError> error) {
    authorization.set_value({granted, error.has_value()});
  });
  EXPECT_EQ(authorization.get_future().get(), std::make_pair(false, false));
}

TEST(DBusNotificationCenter, findsTheSessionBusInTheEnvironmentOnEveryCall) {
  voxl::testing::PrivateSessionBus bus;
  FakeNotificationServer server({.busAddress = bus.address()});
  DBusNotificationCenter center;
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string previous = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  EXPECT_EQ(center.readStatus({}), AuthorizationStatus::authorized);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/voxl-bus", 1);
  EXPECT_EQ(center.readStatus({}), AuthorizationStatus::denied);
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST(DBusNotificationCenter, silentServiceIsDeniedAfterTheCallTimeout) {
  voxl::testing::PrivateSessionBus bus;
  FakeNotificationServer server({.busAddress = bus.address(), .replyDelay = 3s});
  DBusNotificationCenter center({.busAddress = bus.address(), .callTimeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(center.readStatus({}), AuthorizationStatus::denied);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(DBusNotificationCenter, destroyingTheCenterStopsPendingCallsWithoutTheirHandlers) {
  voxl::testing::PrivateSessionBus bus;
  FakeNotificationServer server({.busAddress = bus.address(), .replyDelay = 5s});
  bool called = false;
  const auto start = std::chrono::steady_clock::now();
  {
    DBusNotificationCenter center({.busAddress = bus.address()});
    center.getNotificationSettings([&](NotificationSettings) { called = true; });
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(called);
}

TEST(DBusNotificationCenter, configRejectsANonPositiveTimeout) {
  DBusNotificationCenterConfig config{.callTimeout = 0ms};
  try {
    config.validate();
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "callTimeout must be positive, got 0 ms");
  }
}

}  // namespace
}  // namespace platform::notify
