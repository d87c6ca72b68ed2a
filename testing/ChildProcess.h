#pragma once
// A program under test as a child process: write its standard input, read its
// standard output line by line with a time-out, signal it, collect its exit code.
//
//   voxl::testing::ChildProcess child({program, "--mode", "system"});
//   auto line = child.readLine(std::chrono::seconds(5));
//   child.signal(SIGTERM);
//   EXPECT_EQ(child.wait(std::chrono::seconds(5)), 0);

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace voxl::testing {

class ChildProcess {
 public:
  // `arguments[0]` is the program's path; `environment` entries "KEY=value" are added
  // to this process's environment.
  explicit ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input; closeInput() sends end of input.
  bool write(const std::string& bytes);
  void closeInput();

  // The next line of standard output without its line feed; none at end of output or
  // when `timeout` passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Everything the child wrote to standard error so far.
  std::string standardError();

  void signal(int signalNumber);
  // The exit code, 128 + signal for a child ended by a signal, or none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  void pump(int timeoutMilliseconds);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  bool outClosed_ = false;
  std::optional<int> exitCode_;
};

}  // namespace voxl::testing
