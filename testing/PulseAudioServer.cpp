#include "testing/PulseAudioServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace voxl::testing {
namespace {

bool pactlAnswers(const std::string& address) {
  const std::string command = "PULSE_SERVER='" + address + "' pactl info >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

PulseAudioServer::PulseAudioServer() : PulseAudioServer(Options{}) {}

PulseAudioServer::PulseAudioServer(Options options) {
  const auto socket = dir_.path() / "native";
  address_ = "unix:" + socket.string();
  std::vector<std::string> arguments = {
      "/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
      "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
      "-L", "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1",
      "-L", "module-null-sink sink_name=testsink rate=48000 channels=2",
      "-L", "module-always-sink",
  };
  if (options.sineSource) {
    arguments.push_back("-L");
    arguments.push_back("module-sine-source source_name=testsine rate=48000 frequency=" +
                        std::to_string(options.sineFrequencyHz));
  }
  // The server keeps its state and runtime files in the private folder.
  setenv("PULSE_RUNTIME_PATH", (dir_.path() / "runtime").c_str(), 1);
  setenv("PULSE_STATE_PATH", (dir_.path() / "state").c_str(), 1);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    pid_ = -1;
    failure_ = "could not start pulseaudio";
    return;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (pactlAnswers(address_)) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      failure_ = "pulseaudio exited at start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!pactlAnswers(address_)) {
    failure_ = "pulseaudio did not answer";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  if (const char* previous = std::getenv("PULSE_SERVER")) {
    previousServer_ = previous;
    hadPreviousServer_ = true;
  }
  setenv("PULSE_SERVER", address_.c_str(), 1);
  if (options.sineSource) {
    std::system(("PULSE_SERVER='" + address_ + "' pactl set-default-source testsine >/dev/null 2>&1").c_str());
  }
}

PulseAudioServer::~PulseAudioServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (hadPreviousServer_) {
    setenv("PULSE_SERVER", previousServer_.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace voxl::testing
