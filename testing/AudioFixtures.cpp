/*
 * Produces test audio in two ways. writeAudioFile builds an ffmpeg command line whose lavfi
 * aevalsrc source evaluates the fixture's channel expressions at its rate and duration, runs
 * ffmpeg as a child process and waits for it to finish. sineTone and voicedBursts compute float
 * samples in memory without starting any process.
 */
#include "testing/AudioFixtures.h"

#include <cmath>
#include <cstdint>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace voxl::testing {

void writeAudioFile(const std::filesystem::path& path, const AudioFixture& fixture) {
  std::string expressions;
  for (const std::string& channel : fixture.channels) {
    // aevalsrc separates channels with '|', so two channels become "exprA|exprB".
    if (!expressions.empty()) expressions += '|';
    expressions += channel;
  }
  char duration[32];
  // Fixed six decimals, so 1.5 seconds is passed as "1.500000".
  std::snprintf(duration, sizeof duration, "%.6f", fixture.seconds);
  std::vector<std::string> args = {
      "ffmpeg",
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "aevalsrc=exprs=" + expressions + ":s=" + std::to_string(fixture.sampleRate) + ":d=" + duration};
  args.insert(args.end(), fixture.encoderArguments.begin(), fixture.encoderArguments.end());
  args.push_back(path.string());
  std::vector<char*> argv;
  // posix_spawnp wants mutable char pointers; these point into `args`, which stays alive until the
  // spawn call returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start ffmpeg");
  }
  int status = 0;
  // Blocks until ffmpeg ends; a non-zero exit or an end by signal both fail the check below.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg failed (status " + std::to_string(status) + ") writing " + path.string());
  }
}

std::vector<float> sineTone(double hz, std::size_t count, double sampleRate, float amplitude, std::size_t offset) {
  std::vector<float> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    // `offset` continues the phase, so a second call with offset 160 picks up where a first call
    // of 160 samples at offset 0 stopped.
    out[n] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(n + offset) / sampleRate));
  }
  return out;
}

std::vector<float> voicedBursts(std::size_t count) {
  std::vector<float> x(count);
  std::uint32_t seed = 12345;
  for (std::size_t n = 0; n < count; ++n) {
    // A linear congruential step whose modulus is the uint32 wrap-around; the fixed seed makes the
    // noise identical on every run.
    seed = seed * 1664525u + 1013904223u;
    const double noise = (seed / 4294967296.0) * 2 - 1;
    const double t = static_cast<double>(n) / 16000.0;
    // Bursts alternate every 0.8 s: t in [0, 0.8) speaks, [0.8, 1.6) is silent, and so on.
    const bool speaking = static_cast<long>(std::floor(t / 0.8)) % 2 == 0;
    const double phase = 2 * M_PI * 120 * t + 60 * std::sin(M_PI * t);
    double voice = 0;
    for (int k = 1; k <= 8; ++k) voice += std::sin(k * phase) / k;
    // A raised cosine at 4 Hz modulates loudness inside a burst; it is zero between bursts,
    // leaving only the 0.01 noise.
    const double envelope = speaking ? 0.5 * (1 - std::cos(2 * M_PI * 4 * t)) : 0;
    x[n] = static_cast<float>(0.3 * envelope * voice + 0.01 * noise);
  }
  return x;
}

}  // namespace voxl::testing
