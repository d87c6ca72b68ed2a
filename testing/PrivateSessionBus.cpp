/*
 * Starts a dbus-daemon of its own for one test. The constructor writes a session config into the
 * object's TempDir and runs the daemon through popen. It keeps the address and pid the daemon
 * prints, and the destructor sends SIGTERM to that pid.
 */
#include "testing/PrivateSessionBus.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace voxl::testing {

namespace {

// Reads up to a newline or EOF and drops the newline; at EOF it returns what was read, possibly
// "".
std::string readLine(FILE* stream) {
  std::string line;
  for (int c = std::fgetc(stream); c != EOF && c != '\n'; c = std::fgetc(stream)) line.push_back(static_cast<char>(c));
  return line;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(Options options) {
  const auto config = dir_.path() / "session.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir="
                        << dir_.path().string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                        << (options.startServices ? "  <standard_session_servicedirs/>\n" : "")
                        << "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  // --fork returns once the daemon listens; it prints the address, then the pid.
  const std::string command =
      "dbus-daemon --config-file='" + config.string() + "' --fork --print-address=1 --print-pid=1";
  FILE* stream = popen(command.c_str(), "r");
  if (!stream) throw std::runtime_error("could not run dbus-daemon");
  address_ = readLine(stream);
  const std::string pid = readLine(stream);
  const int status = pclose(stream);
  // A non-zero exit or a missing address or pid line means the daemon is not usable, so
  // construction fails.
  if (status != 0 || address_.empty() || pid.empty()) {
    throw std::runtime_error("dbus-daemon did not start (exit status " + std::to_string(status) + ")");
  }
  // std::stol throws if the pid line is not a number.
  pid_ = static_cast<pid_t>(std::stol(pid));
}

PrivateSessionBus::~PrivateSessionBus() {
  // Sends SIGTERM only, without waiting for the daemon to exit.
  if (pid_ > 0) kill(pid_, SIGTERM);
}

}  // namespace voxl::testing
