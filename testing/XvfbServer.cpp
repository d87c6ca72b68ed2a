/*
 * Starts Xvfb as a child with -displayfd, reads the display number it writes to a pipe, and points
 * DISPLAY at it; the destructor stops the server and puts DISPLAY back. Each failure in the
 * constructor leaves pid_ at -1 with a message in failure_, so running() is false and the
 * destructor returns at once.
 */
#include "testing/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace voxl::testing {

XvfbServer::XvfbServer() {
  int numberPipe[2];
  if (pipe(numberPipe) != 0) {
    failure_ = "no pipe for Xvfb";
    return;
  }
  std::vector<std::string> arguments = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                                        "1280x800x24",   "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The pipe's write end becomes descriptor 3 in the child, the number passed to -displayfd.
  posix_spawn_file_actions_adddup2(&actions, numberPipe[1], 3);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end, so a read returns 0 once Xvfb exits instead of
  // blocking.
  close(numberPipe[1]);
  if (error != 0) {
    close(numberPipe[0]);
    pid_ = -1;
    failure_ = "could not start Xvfb";
    return;
  }
  // Xvfb writes the display number and a line feed once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd descriptor{numberPipe[0], POLLIN, 0};
    // Waits in 200 ms steps so the 15 s deadline is rechecked while Xvfb writes nothing.
    if (poll(&descriptor, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t count = read(numberPipe[0], buffer, sizeof buffer);
    // End of file or a read error stops waiting; the missing line feed below then counts as
    // failure.
    if (count <= 0) break;
    number.append(buffer, static_cast<std::size_t>(count));
  }
  close(numberPipe[0]);
  if (number.find('\n') == std::string::npos) {
    failure_ = "Xvfb did not start";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  // For example "99\n" becomes "99" and DISPLAY ":99".
  number.resize(number.find('\n'));
  display_ = ":" + number;
  // The earlier DISPLAY is saved before being overwritten, so the destructor can restore it or
  // remove it.
  if (const char* previous = std::getenv("DISPLAY")) {
    previousDisplay_ = previous;
    hadPreviousDisplay_ = true;
  }
  setenv("DISPLAY", display_.c_str(), 1);
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Gives Xvfb about 2 s (100 × 20 ms) to exit after SIGTERM before SIGKILL.
  for (int attempt = 0; attempt < 100 && pid_ > 0; ++attempt) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (hadPreviousDisplay_) {
    setenv("DISPLAY", previousDisplay_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace voxl::testing
