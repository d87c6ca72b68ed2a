/*
 * Runs a program under test with its standard input, output and error on pipes. The constructor
 * spawns the child; write and closeInput feed it, and readLine, standardError and wait all call
 * pump, which drains both output pipes without blocking into outBuffer_ and errBuffer_. Once wait
 * has reaped the child, exitCode_ is set, and signal and the destructor no longer touch that pid.
 * The destructor kills and reaps a child that was never waited for.
 */
#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace voxl::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions give the child plain
  // descriptors 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty;
  // The child starts with no blocked signals, whatever the test process blocks, so signals sent by
  // signal() reach it.
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& entry : environment) {
    // The key keeps its '=', so "PATH=x" replaces PATH but not a variable such as PATHEXT that
    // merely starts with the same letters.
    const auto key = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& existing) { return existing.rfind(key, 0) == 0; });
    env.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // posix_spawn does not search PATH, so arguments[0] must be a usable path.
  const int error = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent closes the child's ends so that output reads see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // Non-blocking output lets pump read until no data is left instead of stalling.
  fcntl(out_, F_SETFL, O_NONBLOCK);
  fcntl(err_, F_SETFL, O_NONBLOCK);
  if (error != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start " + arguments[0] + ": " + std::strerror(error));
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exitCode_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) close(in_);
  close(out_);
  close(err_);
}

bool ChildProcess::write(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // EINTR is retried; any other failure or a zero-byte write reports false.
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ChildProcess::pump(int timeoutMilliseconds) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  // poll only waits for data or the time-out; both read loops run afterwards either way.
  poll(fds, 2, timeoutMilliseconds);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n > 0) {
      outBuffer_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // A read of 0 is end of file; -1 with no data pending just ends this round.
    if (n == 0) outClosed_ = true;
    break;
  }
  for (;;) {
    const ssize_t n = read(err_, buffer, sizeof buffer);
    if (n <= 0) break;
    errBuffer_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto newline = outBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = outBuffer_.substr(0, newline);
      outBuffer_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A buffered line is still returned after end of file, but a final fragment without a line
    // feed never is.
    if (outClosed_ || left.count() <= 0) return std::nullopt;
    // Waits at most 100 ms per round so that the deadline is checked again.
    pump(static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

std::string ChildProcess::standardError() {
  pump(0);
  return errBuffer_;
}

void ChildProcess::signal(int signalNumber) {
  if (pid_ > 0 && !exitCode_) kill(pid_, signalNumber);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A child killed by SIGTERM (15) reports 143.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Collects any output the child wrote just before it ended.
      pump(0);
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pump(20);
  }
}

}  // namespace voxl::testing
