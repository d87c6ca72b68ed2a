// The public Silero VAD v5 model through the runtime: one 576-sample window (64 of
// context + 512 new) with its state updated in place, one thread. Compare with ONNX
// Runtime on the same machine with bench/ml/silero_vs_ort.sh.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"

namespace {

using namespace platform::ml;

std::filesystem::path sileroPath() {
  const char* cache = std::getenv("VOXL_CACHE_DIR");
  return std::filesystem::path(cache && *cache ? cache : ".cache") / "models" / "silero_vad_v5.onnx";
}

void SileroWindow(benchmark::State& state) {
  if (!std::filesystem::exists(sileroPath())) {
    state.SkipWithError("no model: set VOXL_CACHE_DIR (scripts/setup.sh fetches it)");
    return;
  }
  voxl::testing::TempDir dir;
  auto model = MLModel::load(MLModel::compileModel(sileroPath(), dir.path()));
  MLMultiArray window({1, 576}, MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < 576; ++i)
    window.data<float>()[i] = static_cast<float>(0.1 * std::sin(0.07 * static_cast<double>(i)));
  MLMultiArray recurrent({2, 1, 128}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  options.outputBackings.emplace("stateN", recurrent);
  MLDictionaryFeatureProvider inputs({{"input", MLFeatureValue(window)},
                                      {"state", MLFeatureValue(recurrent)},
                                      {"sr", MLFeatureValue(std::int64_t{16000})}});
  for (auto _ : state) {
    auto out = model->prediction(inputs, options);
    benchmark::DoNotOptimize(out);
  }
  // 512 new samples at 16 kHz = 32 ms of audio per window.
  state.counters["rtf"] =
      benchmark::Counter(0.032, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(SileroWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
