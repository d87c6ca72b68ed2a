// A MatMul-heavy small model through the whole runtime (binding, executor, output
// copy): two dense layers the width of a speech encoder, over a block of frames and
// over a single frame (the matrix-vector path); and a decoder step with a 200-position
// key/value cache, each step's caches fed back as the next step's (memory churn: the
// minor page faults per step are counted).
//
//   build/bench/bin/ml_benchmark --benchmark_filter='DenseBlock|DecoderStep'

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <map>
#include <thread>

#include "platform/ml/MLModel.h"
#include "testing/DecoderStepModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace {

using namespace platform::ml;

std::vector<float> weights(std::int64_t n, double phase) {
  std::vector<float> w(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    w[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(phase * static_cast<double>(i)) * 0.03);
  return w;
}

// y = Relu(x W1 + b1) W2 for x [frames, width].
std::shared_ptr<const MLModel> denseModel(const voxl::testing::TempDir& dir, std::int64_t width) {
  voxl::testing::SmallModel entry;
  entry.onnxText =
      "<ir_version: 8, opset_import: [\"\" : 17]>\n"
      "dense (float[T, " +
      std::to_string(width) + "] x) => (float[T, " + std::to_string(width) +
      "] y) {\n h = MatMul(x, w1)\n hb = Add(h, b1)\n a = Relu(hb)\n y = MatMul(a, w2)\n}";
  entry.initializers = {{"w1", {width, width}, weights(width * width, 0.37), false},
                        {"b1", {width}, weights(width, 0.11), false},
                        {"w2", {width, width}, weights(width * width, 0.23), false}};
  return MLModel::load(voxl::testing::writeModelFolder(dir.path(), "Dense", entry));
}

void DenseBlock(benchmark::State& state) {
  const std::int64_t width = state.range(0), frames = state.range(1);
  voxl::testing::TempDir dir;
  auto model = denseModel(dir, width);
  MLMultiArray x({frames, width}, MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < x.count(); ++i)
    x.data<float>()[i] = static_cast<float>(std::cos(0.01 * static_cast<double>(i)));
  MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}});
  MLMultiArray y({frames, width}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  options.outputBackings.emplace("y", y);
  for (auto _ : state) {
    auto out = model->prediction(input, options);
    benchmark::DoNotOptimize(out);
  }
  const double flops =
      2.0 * 2.0 * static_cast<double>(frames) * static_cast<double>(width) * static_cast<double>(width);
  state.counters["GFLOPS"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(DenseBlock)
    ->Args({1024, 200})
    ->Args({512, 200})
    ->Args({1024, 1})
    ->Args({256, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Six layers of width 512 (feed-forward 2048) over a cache of `cache` positions: every
// iteration is one step; the caches grow by one position per step and start again
// from `cache` positions every 8 steps.
void DecoderStep(benchmark::State& state) {
  const std::int64_t cache = state.range(0);
  const voxl::testing::DecoderStepLayout layout{.layers = 6, .width = 512, .feedForward = 2048};
  voxl::testing::TempDir dir;
  auto model =
      MLModel::load(voxl::testing::writeModelFolder(dir.path(), "Step", voxl::testing::decoderStepModel(layout)));
  std::map<std::string, MLMultiArray> start;
  MLMultiArray x({1, 1, layout.width}, MLMultiArrayDataType::float32);
  for (std::int64_t i = 0; i < x.count(); ++i)
    x.data<float>()[i] = static_cast<float>(std::cos(0.1 * static_cast<double>(i)));
  start.emplace("x", x);
  for (int l = 0; l < layout.layers; ++l)
    for (const char* kind : {"past_k", "past_v"}) {
      MLMultiArray past({1, cache, layout.width}, MLMultiArrayDataType::float32);
      for (std::int64_t i = 0; i < past.count(); ++i)
        past.data<float>()[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i + l)));
      start.emplace(kind + std::to_string(l), past);
    }
  // Predictions run on a thread of their own, as an application's do (its allocator
  // arena is not the main thread's).
  std::thread worker([&] {
    std::map<std::string, MLMultiArray> current;
    std::int64_t step = 0;
    const long faults = minorFaults();
    for (auto _ : state) {
      if (step++ % 8 == 0) current = start;
      auto out = model->prediction(MLDictionaryFeatureProvider(current));
      for (int l = 0; l < layout.layers; ++l) {
        const std::string i = std::to_string(l);
        current.insert_or_assign("past_k" + i, out.multiArray("present_k" + i));
        current.insert_or_assign("past_v" + i, out.multiArray("present_v" + i));
      }
      benchmark::DoNotOptimize(out);
    }
    state.counters["faults/step"] =
        benchmark::Counter(static_cast<double>(minorFaults() - faults), benchmark::Counter::kAvgIterations);
  });
  worker.join();
}
BENCHMARK(DecoderStep)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
