/*
 * Runs a helper program as a child process, with its standard output and error piped back. A
 * thread drains each pipe into a string guarded by mutex_. Every read notifies changed_, and
 * waiters block on it while scanning for complete output lines. waitForExit polls waitpid and then
 * joins the readers, so all output is in before it returns an exit code. The destructor kills a
 * child that has not been reaped and joins the readers.
 */
#include "testing/HelperProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace voxl::testing {

HelperProcess::HelperProcess(const std::string& program, const std::vector<std::string>& arguments) {
  int out[2], err[2];
  // With O_CLOEXEC, no pipe end leaks into the exec'd program except the copies made by dup2,
  // which clears that flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // The pid is taken before fork, so the child can detect a parent that died before
  // PR_SET_PDEATHSIG took effect.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // A test runner may have blocked or ignored signals; the helper starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // execv does no PATH search, so program must be a path. It returns only on failure, and the
    // child then exits with 127.
    execv(argv[0], argv.data());
    // _exit skips the atexit handlers and stream flushes inherited from the parent.
    _exit(127);
  }
  // The write ends must close here, or the readers would never see end of file after the child
  // exits.
  close(out[1]);
  close(err[1]);
  outReader_ = std::thread([this, fd = out[0]] { readLoop(fd, out_); });
  errReader_ = std::thread([this, fd = err[0]] { readLoop(fd, err_); });
}

HelperProcess::~HelperProcess() {
  // An empty exitCode_ means the child has not been reaped yet.
  if (!exitCode_) {
    kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void HelperProcess::readLoop(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // EINTR is retried. 0 means end of file, and any other error ends the loop too.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
}

bool HelperProcess::waitForLine(const std::function<bool(const std::string&)>& predicate,
                                std::chrono::milliseconds timeout) {
  return waitForLines(predicate, 1, timeout);
}

bool HelperProcess::waitForLines(const std::function<bool(const std::string&)>& predicate, size_t count,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  size_t matches = 0;
  size_t scanned = 0;  // out_ is only appended to: scan each complete line once
  for (;;) {
    for (size_t end; (end = out_.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
      // The predicate runs with mutex_ held, so it must not call lines(), partialLine() or
      // errorText().
      if (predicate(out_.substr(scanned, end - scanned))) ++matches;
    }
    if (matches >= count) return true;
    // After a timeout, one last scan picks up lines appended before the lock was retaken.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (size_t end; (end = out_.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
        if (predicate(out_.substr(scanned, end - scanned))) ++matches;
      }
      return matches >= count;
    }
  }
}

void HelperProcess::signal(int number) {
  // Once the child is reaped its pid may be reused, so no signal is sent.
  if (!exitCode_) kill(pid_, number);
}

std::optional<int> HelperProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child killed by a signal reports 128 plus its number: SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // On timeout the child keeps running, and a later call can still reap it.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the readers take the rest of the output.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return exitCode_;
}

std::vector<std::string> HelperProcess::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  size_t start = 0;
  // Text after the last newline is left out; partialLine returns it.
  for (size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(out_.substr(start, end - start));
  }
  return out;
}

std::string HelperProcess::partialLine() const {
  std::lock_guard lock(mutex_);
  const size_t last = out_.rfind('\n');
  // Example: "a\nb" gives "b", and text with no newline is returned whole.
  return last == std::string::npos ? out_ : out_.substr(last + 1);
}

std::string HelperProcess::errorText() const {
  std::lock_guard lock(mutex_);
  return err_;
}

}  // namespace voxl::testing
