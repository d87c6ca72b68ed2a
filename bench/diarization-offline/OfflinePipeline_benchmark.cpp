// An hour of audio through the whole-file pipeline's file form, one thread per stage as
// the pipeline runs them: with trivial models (the pipeline's own cost: reading, windows,
// masks, clustering, reconstruction) and with costlier ones (80 FBANK bins).
//
//   taskset -c 2 build/bench/bin/diarization_offline_pipeline_benchmark
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

#include "speech/diarization-offline/OfflineDiarizerManager.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;
using platform::ml::MLModel;

constexpr double kHour = 3600.0;

// Two tones taking turns of 1 to 9 s, written as 16-bit PCM without holding the hour in memory.
void writeHour(const std::filesystem::path& path) {
  const std::uint32_t samples = static_cast<std::uint32_t>(kHour * 16000);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  std::vector<std::int16_t> block(16000);
  double turnEnd = 0.0;
  int speaker = 1;
  std::uint32_t seed = 7;
  for (std::uint32_t second = 0; second < samples / 16000; ++second) {
    for (std::uint32_t i = 0; i < 16000; ++i) {
      const double t = second + i / 16000.0;
      if (t >= turnEnd) {
        seed = seed * 1664525u + 1013904223u;
        turnEnd = t + 1.0 + 8.0 * (seed >> 8) / 16777216.0;
        speaker = 1 - speaker;
      }
      const double f = speaker == 0 ? 500.0 : 1500.0;
      block[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * f * t));
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

struct Hour {
  voxl::testing::TempDir dir;
  std::filesystem::path wav = dir.path() / "hour.wav";
  Hour() { writeHour(wav); }
};

const Hour& hour() {
  static const Hour instance;
  return instance;
}

OfflineDiarizerModels modelSet(const std::filesystem::path& dir, std::int64_t bins) {
  return {MLModel::load(voxl::testing::writeOfflineToneSegmentationModel(dir, {})),
          MLModel::load(voxl::testing::writeOfflineFbankModel(dir, {.bins = bins})),
          MLModel::load(voxl::testing::writeOfflineSpectrumEmbeddingModel(dir, {.bins = bins})),
          MLModel::load(voxl::testing::writeOfflinePldaRhoModel(dir, {})),
          std::vector<double>(128, 1.0),
          0.0};
}

void Pipeline(benchmark::State& state) {
  const auto& input = hour();
  voxl::testing::TempDir models;
  OfflineDiarizerManager manager;
  manager.initialize(modelSet(models.path(), state.range(0)));
  std::size_t turns = 0;
  for (auto _ : state) turns = manager.process(input.wav).segments.size();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["turns"] = static_cast<double>(turns);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["rtf_x"] =
      benchmark::Counter(kHour * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// 6 FBANK bins (up to 1500 Hz): trivial models; 80 bins: a FBANK product of 25 M multiply-adds per window.
BENCHMARK(Pipeline)->Arg(6)->Arg(80)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
