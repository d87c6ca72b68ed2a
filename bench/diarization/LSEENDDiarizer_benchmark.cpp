// One hour of two-speaker audio through the LS-EEND diarizer, as the speech helper's
// diarize command runs it (the whole file in one call, finalized), with a small model
// of realistic per-chunk cost: 8 kHz, 23 mel bands, 1 s chunks of ten 0.1 s frames,
// and four 256-unit matrix products over the 105-frame mel window per chunk.
//
// BM_LSEENDHourFromSamples: time of processComplete on samples already in memory.
// BM_LSEENDHourFromFile: the file road in a child process: its wall time and peak
// resident size, and the peak of a child that only loads the model, for comparison.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>

#include "speech/diarization-streaming/LSEENDDiarizer.h"
#include "testing/AudioFixtures.h"
#include "testing/LSEENDModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;
constexpr double kSeconds = 3600;

voxl::testing::LSEENDModelSpec realisticSpec() {
  voxl::testing::LSEENDModelSpec spec;
  spec.nMels = 23;
  spec.maxSpeakers = 4;
  spec.maxNspks = 6;
  spec.convDelay = 9;
  spec.nUnits = 256;
  spec.nHeads = 4;
  spec.encNLayers = 4;
  spec.decNLayers = 2;
  spec.convKernelSize = 15;
  spec.hiddenLayers = 4;
  return spec;
}

std::shared_ptr<const LSEENDModel> loadModel(const std::filesystem::path& folder) {
  return std::make_shared<const LSEENDModel>(folder, platform::ml::MLComputeUnits::cpuOnly);
}

// Turns of 5 s, low tone then high tone, over a quiet noise floor.
std::vector<float> hourOfTurns() {
  std::vector<float> out(static_cast<std::size_t>(kSeconds * 8000));
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 8000;
    const double hz = std::fmod(t, 10.0) < 5.0 ? 300 : 2500;
    out[i] = noise(random) + static_cast<float>(0.3 * std::sin(2 * M_PI * hz * t));
  }
  return out;
}

std::int64_t segmentCount(DiarizerTimeline& timeline) {
  std::int64_t n = 0;
  for (const auto& [index, speaker] : timeline.speakers()) n += speaker->finalizedSegmentCount();
  return n;
}

void BM_LSEENDHourFromSamples(benchmark::State& state) {
  voxl::testing::TempDir dir;
  auto model = loadModel(voxl::testing::writeLSEENDModelFolder(dir.path(), "bench", realisticSpec()));
  LSEENDDiarizer diarizer(model);
  const auto audio = hourOfTurns();
  std::int64_t segments = 0;
  for (auto _ : state) {
    auto& timeline = diarizer.processComplete(audio, 8000.0, false, true, {});
    segments = segmentCount(timeline);
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["audio_s"] = kSeconds;
  state.counters["rtfx"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LSEENDHourFromSamples)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

struct ChildResult {
  double seconds = -1;
  double peakMiB = -1;
};

ChildResult inChild(const auto& body) {
  const auto start = std::chrono::steady_clock::now();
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
  ChildResult result;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  return result;
}

void BM_LSEENDHourFromFile(benchmark::State& state) {
  voxl::testing::TempDir dir;
  const auto folder = voxl::testing::writeLSEENDModelFolder(dir.path(), "bench", realisticSpec());
  const auto file = dir.path() / "hour.wav";
  voxl::testing::writeAudioFile(file, {.channels = {"0.004*(random(0)-0.5)+0.3*sin(2*PI*300*t)*lt(mod(t\\,10)\\,5)"
                                                    "+0.3*sin(2*PI*2500*t)*gte(mod(t\\,10)\\,5)"},
                                       .sampleRate = 8000,
                                       .seconds = kSeconds,
                                       .encoderArguments = {"-c:a", "pcm_s16le"}});
  ChildResult loadOnly, full;
  for (auto _ : state) {
    loadOnly = inChild([&] { LSEENDDiarizer diarizer(loadModel(folder)); });
    full = inChild([&] {
      LSEENDDiarizer diarizer(loadModel(folder));
      auto& timeline = diarizer.processComplete(file, false, true, {});
      if (segmentCount(timeline) < 100) throw std::runtime_error("too few turns");
    });
    state.SetIterationTime(full.seconds);
  }
  state.counters["child_s"] = full.seconds;
  state.counters["peak_MiB"] = full.peakMiB;
  state.counters["load_only_peak_MiB"] = loadOnly.peakMiB;
}
BENCHMARK(BM_LSEENDHourFromFile)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
