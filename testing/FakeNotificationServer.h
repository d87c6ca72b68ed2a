#pragma once
// A notification service for tests: owns org.freedesktop.Notifications on a given bus
// and answers GetServerInformation, at once or after a delay, or with an error.
// Serves on its own thread until destroyed.
//
//   voxl::testing::PrivateSessionBus bus;
//   platform::notify::FakeNotificationServer server({.busAddress = bus.address()});

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace platform::notify {

struct FakeNotificationServerConfig {
  std::string busAddress;
  // How long each answer is held back; other requests are read meanwhile.
  std::chrono::milliseconds replyDelay{0};
  // Answer GetServerInformation with org.freedesktop.DBus.Error.Failed.
  bool replyWithError = false;
};

class FakeNotificationServer {
 public:
  // Connects and owns the name before returning; throws std::runtime_error when it
  // cannot.
  explicit FakeNotificationServer(FakeNotificationServerConfig config);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // GetServerInformation requests received so far.
  int requestCount() const { return requests_->load(); }

 private:
  struct Connection;
  std::shared_ptr<std::atomic<int>> requests_;
  std::unique_ptr<Connection> connection_;
  std::jthread thread_;  // last: stops and joins before the connection closes
};

}  // namespace platform::notify
