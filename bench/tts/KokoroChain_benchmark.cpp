// Time the Kokoro chain spends outside its seven model calls (array conversions, feature
// maps, duration handling) per second of audio, on a 400-phoneme utterance through stage
// models of Kokoro's boundary tensor sizes with trivial bodies. Goal: under 0.01.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <vector>

#include "bench/tts/KokoroBenchModels.h"
#include "speech/tts/voices/kokoro/ZododiVavSynthesizer.h"
#include "testing/KokoroModelBuilder.h"
#include "testing/TempDir.h"

namespace {

void KokoroChainOverhead(benchmark::State& state) {
  voxl::testing::TempDir dir;
  const auto folder = dir.path() / "kokoro-82m-coreml" / "ANE";
  voxl::bench::writeKokoroBoundaryStages(folder);
  std::ofstream(folder / "vocab.json") << voxl::testing::kokoroVocabJson();
  std::ofstream(folder / "af_heart.bin", std::ios::binary)
      << voxl::testing::kokoroVoicePackBytes(voxl::testing::kokoroHeartFrames);
  VoxLattice::ZododiVavModelStore store(dir.path(), VoxLattice::ZododiVavComputeUnits::cpuOnly(),
                                        VoxLattice::ZododiVavVariant::english);
  store.loadIfNeeded();

  std::vector<std::int32_t> ids{0};
  for (int i = 0; i < 400; ++i) ids.push_back(1 + i % 26);
  ids.push_back(0);
  const std::vector<float> style(128, 0.25f);

  double overheadSeconds = 0;
  double audioSeconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = VoxLattice::ZododiVavSynthesizer::synthesize(ids, style, style, 1.0f, store);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    overheadSeconds += total - result.timings.totalMs() / 1000.0;
    audioSeconds += result.durationSeconds();
    benchmark::DoNotOptimize(result.samples.data());
  }
  state.counters["overhead_per_audio_s"] = overheadSeconds / audioSeconds;
  state.counters["audio_s"] = audioSeconds / static_cast<double>(state.iterations());
}
BENCHMARK(KokoroChainOverhead)->Unit(benchmark::kMillisecond);

}  // namespace
