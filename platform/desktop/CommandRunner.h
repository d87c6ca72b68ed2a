#pragma once
// Runs a child process with a time-out, reading its standard output and standard
// error while it runs (a child that writes more than a pipe holds never blocks), then
// asks it to terminate and, after a grace period, kills it.
//
//   auto result = platform::desktop::runCommand({"/bin/echo", "hi"}, 1.5);
//   if (result.launched && !result.timedOut && result.exitStatus == 0) use(result.standardOutput);

#include <string>
#include <vector>

namespace platform::desktop {

struct CommandResult {
  bool launched = false;
  std::string launchError;  // why it did not launch
  bool timedOut = false;    // terminated (or killed) after the time-out
  int exitStatus = -1;      // exit code; -1 when it ended by a signal or never ran
  std::string standardOutput;
  std::string standardError;
  double elapsedMilliseconds = 0;
};

// `arguments[0]` is the executable's path. Waits at most `timeoutSeconds`, then sends
// SIGTERM, waits `graceSeconds` more, then SIGKILL.
CommandResult runCommand(const std::vector<std::string>& arguments, double timeoutSeconds, double graceSeconds = 0.25);

}  // namespace platform::desktop
