/*
 * Runs a private dbus-daemon whose socket lives in the object's temporary folder. The constructor
 * spawns the daemon and polls for the socket. Only once the socket exists does it save and then
 * replace DBUS_SESSION_BUS_ADDRESS and clear AT_SPI_BUS_ADDRESS. Any earlier failure leaves pid_
 * at -1, sets failure_ and leaves the environment untouched. The destructor stops the daemon and
 * puts both variables back. These setenv changes affect the whole process.
 */
#include "testing/DbusSession.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

// Process environment, handed to posix_spawn so the daemon inherits it.
extern char** environ;

namespace voxl::testing {

DbusSession::DbusSession() {
  const auto socket = dir_.path() / "bus";
  address_ = "unix:path=" + socket.string();
  // The session's own configuration: the standard session set-up, listening on our socket.
  const auto config = dir_.path() / "session.conf";
  // The policy allows any destination, eavesdropping and owning any name.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n  <type>session</type>\n  <listen>"
                        << address_
                        << "</listen>\n  <standard_session_servicedirs/>\n"
                           "  <policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n</busconfig>\n";
  // The daemon is spawned by absolute path. --nofork makes pid_ the daemon itself, so it can be
  // signalled and reaped.
  std::vector<std::string> arguments = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so the daemon's output stays out of the test log.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    failure_ = "could not start dbus-daemon";
    return;
  }
  // Waits up to 200 × 20 ms = 4 s for the daemon to create its socket.
  for (int attempt = 0; attempt < 200 && !std::filesystem::exists(socket); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!std::filesystem::exists(socket)) {
    failure_ = "dbus-daemon did not start";
    // The child is killed and reaped so that it leaves no zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  // Prior values are saved before they are overwritten, so the destructor can restore them.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    previousAddress_ = previous;
    hadPreviousAddress_ = true;
  }
  if (const char* previous = std::getenv("AT_SPI_BUS_ADDRESS")) {
    previousAtSpi_ = previous;
    hadPreviousAtSpi_ = true;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  unsetenv("AT_SPI_BUS_ADDRESS");
}

DbusSession::~DbusSession() {
  // A failed start changed no environment variable, so there is nothing to undo.
  if (pid_ <= 0) return;
  // Services it started leave once their bus is gone.
  kill(pid_, SIGTERM);
  // Allows up to 100 × 20 ms = 2 s for an orderly exit after SIGTERM before it escalates to
  // SIGKILL.
  for (int attempt = 0; attempt < 100 && pid_ > 0; ++attempt) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (hadPreviousAddress_) setenv("DBUS_SESSION_BUS_ADDRESS", previousAddress_.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // An AT_SPI_BUS_ADDRESS that was unset before stays unset, as the constructor left it.
  if (hadPreviousAtSpi_) setenv("AT_SPI_BUS_ADDRESS", previousAtSpi_.c_str(), 1);
}

}  // namespace voxl::testing
