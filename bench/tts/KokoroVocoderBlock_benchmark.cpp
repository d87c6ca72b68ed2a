// The runtime on a vocoder-shaped block (ConvTranspose1d upsampling and Conv1d residual
// blocks, 512 to 128 channels, one second of 24 kHz output per call), one thread.
// kokoro_vs_ort.sh runs ONNX Runtime on the same graph; goal: within 1.5x of it.
#include <benchmark/benchmark.h>

#include "bench/tts/KokoroBenchModels.h"
#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"

namespace {

using namespace platform::ml;

void KokoroVocoderBlock(benchmark::State& state) {
  voxl::testing::TempDir dir;
  const auto folder = voxl::testing::writeModelFolder(dir.path(), "VocoderBlock", voxl::bench::kokoroVocoderBlock());
  const auto model = MLModel::load(folder, {.computeUnits = MLComputeUnits::cpuOnly});
  constexpr std::int64_t kFrames = 80;  // 80 × 60 × hop 5 = 24,000 samples
  MLMultiArray x({1, 512, kFrames}, MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < x.count(); ++i) x.data<float>()[i] = static_cast<float>((i % 97) - 48) / 48.0f;
  const MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}});
  for (auto _ : state) {
    auto out = model->prediction(input);
    benchmark::DoNotOptimize(out);
  }
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(KokoroVocoderBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
