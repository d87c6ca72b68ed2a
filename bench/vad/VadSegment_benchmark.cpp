// Whole-file voice activity as the speech helper's vad_segment runs it: one hour of
// 16 kHz audio decoded from a WAV file and segmented with the real Silero v5 graph
// (wrapped into the 4096-sample chunk model at start-up). Reports the real-time factor
// and the process's peak resident memory. Run it on one core with one BLAS thread:
//
//   OPENBLAS_NUM_THREADS=1 taskset -c 0 build/bench/bin/vad_benchmark --benchmark_filter=SegmentFile
//
// VadSegmentSamples leaves out the decoding (the model and segmentation alone).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/vad/VadManager.h"
#include "testing/SileroChunkModel.h"
#include "testing/TempDir.h"

namespace {

using namespace VoxLattice;
namespace fs = std::filesystem;

constexpr std::int64_t kSeconds = 3600;
constexpr std::int64_t kSamples = kSeconds * 16000;

// Voiced 0.8 s bursts over low noise, sample n of the hour.
float sample(std::int64_t n, std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  const double noise = (seed / 4294967296.0) * 2 - 1;
  const double t = static_cast<double>(n) / 16000.0;
  const bool speaking = static_cast<long>(std::floor(t / 0.8)) % 3 != 2;
  const double phase = 2 * M_PI * 120 * t + 60 * std::sin(M_PI * t);
  double voice = 0;
  for (int k = 1; k <= 8; ++k) voice += std::sin(k * phase) / k;
  const double envelope = speaking ? 0.5 * (1 - std::cos(2 * M_PI * 4 * t)) : 0;
  return static_cast<float>(0.3 * envelope * voice + 0.01 * noise);
}

// A 16-bit mono WAV written block by block, so setting up costs no memory.
void writeHour(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(static_cast<std::uint32_t>(36 + kSamples * 2));
  out.write("WAVEfmt ", 8);
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  out.write("data", 4);
  u32(static_cast<std::uint32_t>(kSamples * 2));
  std::uint32_t seed = 12345;
  std::vector<std::int16_t> block(16000);
  for (std::int64_t n = 0; n < kSamples;) {
    for (auto& v : block) v = static_cast<std::int16_t>(std::lround(sample(n++, seed) * 32767.0f));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

struct Fixture {
  voxl::testing::TempDir dir;
  fs::path wav;
  std::shared_ptr<const platform::ml::MLModel> model;

  Fixture() {
    const auto v5 = voxl::testing::sileroV5Path();
    if (!fs::exists(v5)) return;
    model = platform::ml::MLModel::load(voxl::testing::writeSileroChunkModelFolder(v5, dir.path(), "silero"));
    wav = dir.path() / "hour.wav";
    writeHour(wav);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double peakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, std::size_t segments) {
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(kSeconds * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["peak_rss_MB"] = peakResidentMegabytes();
}

void VadSegmentFile(benchmark::State& state) {
  auto& f = fixture();
  if (!f.model) return state.SkipWithError("no Silero v5 model in the cache (scripts/setup.sh fetches it)");
  VadManager vad(VadConfig::defaultConfig(), f.model);
  std::size_t segments = 0;
  for (auto _ : state) {
    const auto samples = AudioConverter().resampleAudioFile(f.wav);
    const auto found = vad.segmentSpeech(samples, VadSegmentationConfig::defaultConfig());
    segments = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  report(state, segments);
}
BENCHMARK(VadSegmentFile)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void VadSegmentSamples(benchmark::State& state) {
  auto& f = fixture();
  if (!f.model) return state.SkipWithError("no Silero v5 model in the cache (scripts/setup.sh fetches it)");
  VadManager vad(VadConfig::defaultConfig(), f.model);
  const auto samples = AudioConverter().resampleAudioFile(f.wav);
  std::size_t segments = 0;
  for (auto _ : state) {
    const auto found = vad.segmentSpeech(samples, VadSegmentationConfig::defaultConfig());
    segments = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  report(state, segments);
}
BENCHMARK(VadSegmentSamples)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The v5 graph called once per 512-sample window, as a caller without the chunk
// wrapper would run it: the cost per window of the model alone.
void SileroV5Windows(benchmark::State& state) {
  using namespace platform::ml;
  const auto v5 = voxl::testing::sileroV5Path();
  if (!fs::exists(v5)) return state.SkipWithError("no Silero v5 model in the cache (scripts/setup.sh fetches it)");
  voxl::testing::TempDir dir;
  auto model = MLModel::load(MLModel::compileModel(v5, dir.path()));
  MLMultiArray window({1, 576}, MLMultiArrayDataType::float32);
  MLMultiArray recurrent({2, 1, 128}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  options.outputBackings.emplace("stateN", recurrent);
  MLDictionaryFeatureProvider inputs({{"input", MLFeatureValue(window)},
                                      {"state", MLFeatureValue(recurrent)},
                                      {"sr", MLFeatureValue(std::int64_t{16000})}});
  // Ten seconds of the signal, made before timing and run through in a loop.
  std::vector<float> signal(160000 + 576);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = sample(static_cast<std::int64_t>(i), seed);
  std::size_t n = 0;
  for (auto _ : state) {
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(n), 576, window.data<float>());
    n = (n + 512) % 160000;
    benchmark::DoNotOptimize(model->prediction(inputs, options).multiArray("output").value(0));
  }
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 512 / 16000, benchmark::Counter::kIsRate);
}
BENCHMARK(SileroV5Windows)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
