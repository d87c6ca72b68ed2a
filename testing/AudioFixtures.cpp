#include "testing/AudioFixtures.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace voxl::testing {

void writeAudioFile(const std::filesystem::path& path, const AudioFixture& fixture) {
  std::string expressions;
  for (const std::string& channel : fixture.channels) {
    if (!expressions.empty()) expressions += '|';
    expressions += channel;
  }
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.6f", fixture.seconds);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "aevalsrc=exprs=" + expressions + ":s=" + std::to_string(fixture.sampleRate) +
                                       ":d=" + duration};
  args.insert(args.end(), fixture.encoderArguments.begin(), fixture.encoderArguments.end());
  args.push_back(path.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start ffmpeg");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg failed (status " + std::to_string(status) + ") writing " + path.string());
  }
}

}  // namespace voxl::testing
