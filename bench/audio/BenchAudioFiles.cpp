/*
 * Spawns external programs and waits for them, makes synthetic audio files with the ffmpeg command
 * line, and creates unique temporary folders. makeAudioFile builds an ffmpeg argument list, runs
 * it through run, and turns any non-zero exit into an exception. makeWorkFolder lets mkdtemp pick
 * and create a fresh name.
 */
#include "bench/audio/BenchAudioFiles.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace voxl::bench {

int run(const std::vector<std::string>& args) {
  // posix_spawnp takes non-const char pointers, so the strings are copied and pointers into the
  // copy are taken; the copy must outlive the spawn, and the list ends with a null pointer.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program is looked up on PATH. A spawn failure returns -1 without waiting.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that ends on a signal also reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void makeAudioFile(const std::filesystem::path& path, double seconds, int rate, int channels,
                   const std::vector<std::string>& encoder) {
  const std::string duration = std::to_string(seconds);
  // Built from fast sources (sine and noise) rather than per-sample expressions, so
  // that hours of audio take seconds to make.
  std::vector<std::string> args = {
      "ffmpeg",
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=220:sample_rate=" + std::to_string(rate) + ":duration=" + duration,
      "-f",
      "lavfi",
      "-i",
      "anoisesrc=color=pink:amplitude=0.05:sample_rate=" + std::to_string(rate) + ":duration=" + duration,
      "-filter_complex",
      "[0]volume=0.5,tremolo=f=4:d=0.7[a];[a][1]amix=inputs=2:normalize=0",
      "-ac",
      std::to_string(channels)};
  // The encoder arguments go after the filter and channel options and before the output path,
  // which ffmpeg takes as its last argument.
  args.insert(args.end(), encoder.begin(), encoder.end());
  args.push_back(path.string());
  if (run(args) != 0) throw std::runtime_error("ffmpeg could not make " + path.string());
}

std::filesystem::path makeWorkFolder(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the name of the folder it
  // created.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
  return pattern;
}

}  // namespace voxl::bench
