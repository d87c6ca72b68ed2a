// Peak memory of the disk-backed route: the factory converts a file into its mapped
// temporary file in a child process, whose peak resident size the parent reads.
// Compares a 10-minute and a 2-hour 44.1 kHz stereo file against a child that only
// loads the program; the goal is a peak bounded by a few blocks, the same for both.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/audio/BenchAudioFiles.h"
#include "speech/foundation/AudioSourceFactory.h"

namespace {

// Peak resident size in MiB of a child that runs `body`.
double childPeakMiB(const auto& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 0;
    try {
      body();
    } catch (...) {
      status = 1;
    }
    _exit(status);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DiskBackedPeakMemory(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  const auto folder = voxl::bench::makeWorkFolder("voxl-bench-disk");
  const auto path = folder / "long.wav";
  voxl::bench::makeAudioFile(path, seconds, 44100, 2, {"-c:a", "pcm_s16le"});
  double baseline = 0, peak = 0, samples = 0;
  for (auto _ : state) {
    baseline = childPeakMiB([] {});
    peak = childPeakMiB([&] {
      auto [source, loadDuration] = VoxLattice::AudioSourceFactory().makeDiskBackedSource(path, 16000);
      std::vector<float> chunk(240000);
      source.copySamples(chunk.data(), source.sampleCount() / 2, 240000);  // one read, as a chunk would
      source.cleanup();
    });
    samples = seconds * 16000;
  }
  std::filesystem::remove_all(folder);
  state.counters["audio_s"] = seconds;
  state.counters["peak_MiB"] = peak;
  state.counters["baseline_MiB"] = baseline;
  state.counters["extra_MiB"] = peak - baseline;
  state.counters["samples"] = samples;
}

BENCHMARK(BM_DiskBackedPeakMemory)->Arg(600)->Arg(7200)->ArgName("seconds")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
