/*
 * Runs a private pulseaudio process for one test and points PULSE_SERVER at it. The constructor
 * forks and execs the server with its socket, config and runtime paths inside the TempDir. It then
 * polls the unix socket until a connect succeeds, and only then sets PULSE_SERVER. The destructor
 * stops the process and restores the earlier PULSE_SERVER value. The destructor does this only
 * when pid_ is positive, which is the same condition under which the constructor changed the
 * variable.
 */
#include "testing/PulseAudioServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace voxl::testing {
namespace {

// Probes the socket with a real connect and closes it at once, returning false when the socket
// cannot be created or the connect is refused. sun_path starts zeroed and strncpy leaves its last
// byte alone, so a path that is too long is cut short but stays terminated.
bool acceptsConnections(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

// When fork fails or the server is not accepting connections within 10 s, pid_ ends as -1,
// running() is false and PULSE_SERVER is left as it was.
PulseAudioServer::PulseAudioServer(Options options) {
  const std::string folder = dir_.path().string();
  const std::string socketPath = folder + "/native";
  address_ = "unix:" + socketPath;

  // -n skips the default configuration, so only the modules loaded with -L exist: a
  // native-protocol listener on socketPath with anonymous auth, the null sink "testsink" and
  // module-always-sink.
  std::vector<std::string> args = {"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "--disable-shm=yes",
                                   "--log-target=stderr",
                                   "-L",
                                   "module-native-protocol-unix socket=" + socketPath + " auth-anonymous=1",
                                   "-L",
                                   "module-null-sink sink_name=testsink rate=48000 channels=2",
                                   "-L",
                                   "module-always-sink"};
  // The sine source is loaded only when a frequency is given; {.sineFrequencyHz = 440} with the
  // default rate adds "module-sine-source source_name=sine rate=44100 frequency=440".
  if (options.sineFrequencyHz) {
    args.push_back("-L");
    args.push_back("module-sine-source source_name=sine rate=" + std::to_string(options.sineRateHz) +
                   " frequency=" + std::to_string(*options.sineFrequencyHz));
  }
  for (const auto& module : options.extraModules) {
    args.push_back("-L");
    args.push_back(module);
  }

  // The parent's ID is taken before the fork so the child can tell whether its parent already died
  // before prctl took effect.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The server must not outlive a test that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent exited between fork and prctl, no death signal would ever come; getppid then
    // no longer matches, so the child quits.
    if (getppid() != parent) _exit(1);
    // The server's stdout and stderr go to server.log, which log() reads; when the open fails, the
    // child keeps the inherited streams.
    const int log = open((folder + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    // All home, config, runtime and state paths point into the folder, and the D-Bus address is
    // removed, so the server does not use the user's setup.
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (folder + "/runtime").c_str(), 1);
    setenv("PULSE_STATE_PATH", (folder + "/state").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<char*> argv;
    // execvp wants mutable char*; data() points into the strings of args, which stay alive in the
    // child until exec replaces it.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when exec fails, for example when pulseaudio is not on PATH; _exit skips the
    // parent's atexit handlers and stream flushes that the child copied.
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms and stops early when waitpid reaps an exited child or the 10 s deadline
  // passes.
  while (!acceptsConnections(socketPath)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
      // kill with signal 0 only tests for existence, so only a server that still runs is killed
      // and reaped.
      if (kill(pid_, 0) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The old value is saved only once the server is up, which is the only case in which the
  // destructor restores it.
  if (const char* previous = std::getenv("PULSE_SERVER")) previousServer_ = previous;
  setenv("PULSE_SERVER", address_.c_str(), 1);
}

// Sends SIGTERM and polls every 10 ms for up to 5 s. After that it sends SIGKILL and blocks until
// the child is reaped.
PulseAudioServer::~PulseAudioServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (previousServer_) {
      setenv("PULSE_SERVER", previousServer_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }
}

// Reads the whole log as written so far; when the file cannot be opened, the stream copies nothing
// and the result is empty.
std::string PulseAudioServer::log() const {
  std::ifstream in(dir_.path() / "server.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The address is passed as a shell prefix, so it applies only to this command. A status that is
// not a normal exit, such as death by signal, gives -1.
int PulseAudioServer::run(const std::string& command) const {
  const std::string line = "PULSE_SERVER='" + address_ + "' " + command;
  const int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace voxl::testing
