#pragma once
// A helper program started by a test: its standard output and standard error are
// collected while it runs, lines can be awaited, signals sent and the exit awaited.
//
//   voxl::testing::HelperProcess helper(programPath, {"--mode", "microphone"});
//   ASSERT_TRUE(helper.waitForLine([](const std::string& l) { return l.find("ready") != l.npos; }));
//   helper.signal(SIGTERM);
//   EXPECT_EQ(helper.waitForExit(), 0);

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxl::testing {

class HelperProcess {
 public:
  HelperProcess(const std::string& program, const std::vector<std::string>& arguments);
  // Kills the program if it still runs.
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Waits until a complete standard-output line satisfies `predicate`.
  bool waitForLine(const std::function<bool(const std::string&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until at least `count` complete lines satisfy `predicate`.
  bool waitForLines(const std::function<bool(const std::string&)>& predicate, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  void signal(int number);
  // The exit code (128 + signal number when killed); nothing on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Complete standard-output lines so far, and everything after the last line feed.
  std::vector<std::string> lines() const;
  std::string partialLine() const;
  std::string errorText() const;

 private:
  void readLoop(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  mutable std::mutex mutex_;  // guards the collected output
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace voxl::testing
