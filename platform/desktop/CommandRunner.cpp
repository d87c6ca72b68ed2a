#include "platform/desktop/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace platform::desktop {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads what is available on `fd` into `out`; returns false at end of file or error.
bool drain(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& arguments, double timeoutSeconds, double graceSeconds) {
  CommandResult result;
  const auto start = Clock::now();
  if (arguments.empty()) {
    result.launchError = "no executable given";
    return result;
  }
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.launchError = std::strerror(errno);
    return result;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    result.launchError = std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child starts with the default signal mask and dispositions, whatever ours are.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Its own process group, so a time-out ends whatever it started as well.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawnError = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  close(err[1]);
  if (spawnError != 0) {
    result.launchError = std::strerror(spawnError);
    close(out[0]);
    close(err[0]);
    return result;
  }
  result.launched = true;
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);

  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  const auto killDeadline =
      deadline + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(graceSeconds));
  bool outOpen = true;
  bool errOpen = true;
  bool exited = false;
  bool terminated = false;
  bool killed = false;
  int status = 0;
  while (!exited) {
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      exited = true;
      break;
    }
    const auto now = Clock::now();
    if (!terminated && now >= deadline) {
      kill(-pid, SIGTERM);
      terminated = true;
    } else if (terminated && !killed && now >= killDeadline) {
      kill(-pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (outOpen) fds[count++] = {out[0], POLLIN, 0};
    if (errOpen) fds[count++] = {err[0], POLLIN, 0};
    // Wake at least every 10 ms to notice the exit and the deadlines.
    poll(count ? fds : nullptr, count, 10);
    if (outOpen) outOpen = drain(out[0], result.standardOutput);
    if (errOpen) errOpen = drain(err[0], result.standardError);
  }
  // Whatever the child wrote before it ended.
  if (outOpen) drain(out[0], result.standardOutput);
  if (errOpen) drain(err[0], result.standardError);
  close(out[0]);
  close(err[0]);
  result.timedOut = terminated;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.elapsedMilliseconds = millisecondsSince(start);
  return result;
}

}  // namespace platform::desktop
