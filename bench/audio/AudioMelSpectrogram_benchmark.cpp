// Log-mel features of 10 minutes of 16 kHz audio on one thread, standard set
// (128 bands, FFT 512, hop 160, window 400). Goal: under 60 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "speech/foundation/AudioMelSpectrogram.h"

namespace {

// Builds 9,600,000 samples: a sine whose phase restarts every 100,000 samples, plus Gaussian noise
// from a generator seeded with 1, so every run times the same input.
std::vector<float> tenMinutes() {
  std::vector<float> x(600 * 16000);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.3f * std::sin(0.0864f * static_cast<float>(i % 100000)) + noise(rng);
  }
  return x;
}

void BM_MelTenMinutes(benchmark::State& state) {
  // Static, so both arguments share one copy of the input and build it only once.
  static const std::vector<float> audio = tenMinutes();
  VoxLattice::AudioMelSpectrogram mel;
  const bool transposed = state.range(0) != 0;
  int frames = 0;
  for (auto _ : state) {
    const auto result = transposed ? mel.computeFlatTransposed(audio) : mel.computeFlat(audio);
    frames = result.melLength;
    benchmark::DoNotOptimize(result.mel.data());
  }
  state.counters["frames"] = frames;
  // The rate counter is 600 × iterations / time, and kInvert turns it into seconds of work per
  // second of audio, which is the real-time factor.
  state.counters["rtf"] =
      benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(audio.size()));
}

// Argument 0 times computeFlat and argument 1 times computeFlatTransposed, both on the same audio.
BENCHMARK(BM_MelTenMinutes)->Arg(0)->Arg(1)->ArgName("transposed")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
