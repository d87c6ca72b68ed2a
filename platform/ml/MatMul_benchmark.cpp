// Speech-encoder-sized products through the runtime against OpenBLAS's own sgemm on the
// same shapes (the peak the runtime can reach), on one thread and on all threads.
// The runtime runs each call on its caller's thread, so its all-thread figure is eight
// callers predicting at once on one shared model; sgemm's is one call on eight
// OpenBLAS threads.
//
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/bench/bin/ml_matmul_benchmark

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <mutex>

#include "platform/ml/MLModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

#include <cblas.h>

namespace {

using namespace platform::ml;

// Fills n floats with 0.05 * sin(phase * i). The values are deterministic and small, so products
// stay well inside float range, and different phases give the two operands different contents.
std::vector<float> ramp(std::int64_t n, double phase) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(phase * static_cast<double>(i)) * 0.05);
  return v;
}

// Arguments are m, n, k and the OpenBLAS thread count. It times row-major C[m x n] = A[m x k] *
// B[k x n] with leading dimensions k, n and n.
void RawSgemm(benchmark::State& state) {
  const auto m = state.range(0), n = state.range(1), k = state.range(2);
  openblas_set_num_threads(static_cast<int>(state.range(3)));
  auto a = ramp(m * k, 0.1), b = ramp(k * n, 0.2);
  std::vector<float> c(static_cast<std::size_t>(m * n));
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
                1.0f, a.data(), static_cast<int>(k), b.data(), static_cast<int>(n), 0.0f, c.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(c.data());
  }
  // Restores a single OpenBLAS thread so the count chosen for this run does not carry into
  // benchmarks run after it.
  openblas_set_num_threads(1);
  // Each call does 2*m*n*k floating-point operations (one multiply and one add per term); for 200
  // x 1024 x 1024 that is about 0.42 GFLOP. kIsIterationInvariantRate multiplies by the iteration
  // count and divides by elapsed time to give GFLOP/s.
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(m * n * k) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
// [frames, width] x [width, out]: a 1024-wide projection and its 4096-wide feed-forward,
// and the 3-tap convolution's product [out, 3*width] x [3*width, frames].
BENCHMARK(RawSgemm)->Args({200, 1024, 1024, 1})->Args({200, 4096, 1024, 1})->Args({1024, 200, 3072, 1})
    ->Args({200, 1024, 1024, 8})->Args({200, 4096, 1024, 8})->Args({1024, 200, 3072, 8})
    ->Unit(benchmark::kMicrosecond);

// The temporary directory is declared before the model, so the model is destroyed first and the
// folder it was loaded from outlives it.
struct Loaded {
  voxl::testing::TempDir dir;
  std::shared_ptr<const MLModel> model;
};

// One model per shape, shared by every benchmark thread.
const MLModel& modelFor(const std::string& key, const voxl::testing::SmallModel& entry) {
  // Function-local statics guarded by one mutex: the first thread asking for a key writes the
  // model folder and loads it, and later threads get the same model. Entries are never erased, so
  // the returned reference stays valid until program exit.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Loaded>> models;
  std::lock_guard lock(mutex);
  auto& slot = models[key];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->model = MLModel::load(voxl::testing::writeModelFolder(slot->dir.path(), "M", entry));
  }
  return *slot->model;
}

// Builds a one-node graph y = MatMul(x, w) with w stored as a [k, n] initializer. The model is
// keyed by shape, such as "mm200x1024x1024", so repeated runs and all threads reuse one loaded
// model.
void RuntimeMatMul(benchmark::State& state) {
  const auto m = state.range(0), n = state.range(1), k = state.range(2);
  voxl::testing::SmallModel entry;
  entry.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\nmm (float[" + std::to_string(m) + ", " +
                  std::to_string(k) + "] x) => (float[" + std::to_string(m) + ", " + std::to_string(n) +
                  "] y) { y = MatMul(x, w) }";
  entry.initializers = {{"w", {k, n}, ramp(k * n, 0.2), false}};
  const MLModel& model = modelFor("mm" + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k), entry);
  // y is handed over as the output backing, so each prediction writes into this array rather than
  // returning a new one.
  MLMultiArray x({m, k}, MLMultiArrayDataType::float32), y({m, n}, MLMultiArrayDataType::float32);
  auto values = ramp(m * k, 0.1);
  std::copy(values.begin(), values.end(), x.data<float>());
  MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}});
  MLPredictionOptions options;
  options.outputBackings.emplace("y", y);
  // Each benchmark thread has its own x, y and options and only the model is shared, so with
  // Threads(8) eight callers predict concurrently.
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(input, options));
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(m * n * k) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(RuntimeMatMul)->Args({200, 1024, 1024})->Args({200, 4096, 1024})
    ->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

// With a 3-tap kernel and one frame of padding on each side, the frame count is kept: T + 2 - 3 +
// 1 = T. The weight is [out, in, taps] = [C, C, 3], giving 2*C*C*3*T operations per call.
void RuntimeConv(benchmark::State& state) {
  const auto channels = state.range(0), frames = state.range(1);
  voxl::testing::SmallModel entry;
  const std::string c = std::to_string(channels), t = std::to_string(frames);
  entry.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\nconv (float[1, " + c + ", " + t + "] x) => (float[1, " +
                  c + ", " + t + "] y) { y = Conv <pads = [1, 1]> (x, w) }";
  entry.initializers = {{"w", {channels, channels, 3}, ramp(channels * channels * 3, 0.3), false}};
  const MLModel& model = modelFor("conv" + c + "x" + t, entry);
  MLMultiArray x({1, channels, frames}, MLMultiArrayDataType::float32), y({1, channels, frames}, MLMultiArrayDataType::float32);
  auto values = ramp(channels * frames, 0.1);
  std::copy(values.begin(), values.end(), x.data<float>());
  MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}});
  MLPredictionOptions options;
  options.outputBackings.emplace("y", y);
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(input, options));
  state.counters["GFLOPS"] = benchmark::Counter(2.0 * static_cast<double>(channels * channels * 3 * frames) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(RuntimeConv)->Args({1024, 200})->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
