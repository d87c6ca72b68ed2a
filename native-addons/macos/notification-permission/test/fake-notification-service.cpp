// A notification service for the add-on's Node tests:
//   voxl-fake-notification-service --bus ADDRESS [--delay-ms N] [--error]
// Owns org.freedesktop.Notifications on the bus, writes "ready" to standard output
// once it does, and serves until its standard input closes or it is killed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "testing/FakeNotificationServer.h"

int main(int argc, char** argv) {
  platform::notify::FakeNotificationServerConfig config;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--bus" && i + 1 < argc) {
      config.busAddress = argv[++i];
    } else if (argument == "--delay-ms" && i + 1 < argc) {
      config.replyDelay = std::chrono::milliseconds(std::atoll(argv[++i]));
    } else if (argument == "--error") {
      config.replyWithError = true;
    } else {
      std::fprintf(stderr, "usage: %s --bus ADDRESS [--delay-ms N] [--error]\n", argv[0]);
      return 2;
    }
  }
  try {
    platform::notify::FakeNotificationServer server(config);
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
