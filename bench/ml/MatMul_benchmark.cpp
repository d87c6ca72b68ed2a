// Speech-encoder-sized products through the runtime against OpenBLAS's own sgemm on the
// same shapes (the peak the runtime can reach), on one thread and on all threads.
//
// All threads, three ways:
// - the runtime with threadsPerPrediction = 8: each large product split into row or
//   column blocks, one single-threaded sgemm per block on the model's workers (chosen);
// - the runtime with threadsPerPrediction = 1 and OpenBLAS itself set to 8 threads
//   around the call (rejected: OpenBLAS's thread count is one process-wide setting, so
//   concurrent predictions would race on it; its threads spin-wait, which made it 3 to
//   7 times slower than ours on a loaded machine, though 10-25% faster on a quiet one);
// - RawSgemm/RawEncoderLayer with 8 OpenBLAS threads: the peak.
// RuntimeMatMulCallers is the other way to use all cores: eight callers predicting at
// once on one shared model, one thread each (throughput, not latency).
//
//   env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE build/bench/bin/ml_matmul_benchmark

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/ml/MLModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

#include <cblas.h>

namespace {

using namespace platform::ml;

constexpr int kAllThreads = 8;

std::vector<float> ramp(std::int64_t n, double phase) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i)
    v[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(phase * static_cast<double>(i)) * 0.05);
  return v;
}

// With several benchmark threads the iteration count is their total, so the average
// over threads is the combined rate.
void gflops(benchmark::State& state, double flops) {
  state.counters["GFLOPS"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kAvgThreads);
}

// OpenBLAS at `threads` threads for the benchmark's duration (the runtime's own load
// sets it to one for the process).
struct BlasThreads {
  explicit BlasThreads(int threads) { openblas_set_num_threads(threads); }
  ~BlasThreads() { openblas_set_num_threads(1); }
};

void rawProduct(int m, int n, int k, const float* a, const float* b, float* c) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, k, b, n, 0.0f, c, n);
}

void RawSgemm(benchmark::State& state) {
  const auto m = state.range(0), n = state.range(1), k = state.range(2);
  BlasThreads threads(static_cast<int>(state.range(3)));
  auto a = ramp(m * k, 0.1), b = ramp(k * n, 0.2);
  std::vector<float> c(static_cast<std::size_t>(m * n));
  for (auto _ : state) {
    rawProduct(static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), a.data(), b.data(), c.data());
    benchmark::DoNotOptimize(c.data());
  }
  gflops(state, 2.0 * static_cast<double>(m * n * k));
}
// [frames, width] x [width, out]: a 1024-wide projection and its 4096-wide feed-forward,
// and the 3-tap convolution's product [out, 3*width] x [3*width, frames].
BENCHMARK(RawSgemm)
    ->Args({188, 4096, 1024, 1})
    ->Args({188, 1024, 4096, 1})
    ->Args({188, 4096, 1024, kAllThreads})
    ->Args({188, 1024, 4096, kAllThreads})
    ->Args({200, 1024, 1024, 1})
    ->Args({200, 4096, 1024, 1})
    ->Args({1024, 200, 3072, 1})
    ->Args({200, 1024, 1024, kAllThreads})
    ->Args({200, 4096, 1024, kAllThreads})
    ->Args({1024, 200, 3072, kAllThreads})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

struct Loaded {
  voxl::testing::TempDir dir;
  std::shared_ptr<const MLModel> model;
};

// One model per graph and thread count, shared by every benchmark thread.
const MLModel& modelFor(const std::string& key, const voxl::testing::SmallModel& entry, int threadsPerPrediction) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Loaded>> models;
  std::lock_guard lock(mutex);
  auto& slot = models[key + "/" + std::to_string(threadsPerPrediction)];
  if (!slot) {
    slot = std::make_unique<Loaded>();
    slot->model = MLModel::load(voxl::testing::writeModelFolder(slot->dir.path(), "M", entry),
                                {.threadsPerPrediction = threadsPerPrediction});
  }
  return *slot->model;
}

void predictMatMul(benchmark::State& state, std::int64_t m, std::int64_t n, std::int64_t k, int threadsPerPrediction) {
  voxl::testing::SmallModel entry;
  entry.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\nmm (float[" + std::to_string(m) + ", " +
                   std::to_string(k) + "] x) => (float[" + std::to_string(m) + ", " + std::to_string(n) +
                   "] y) { y = MatMul(x, w) }";
  entry.initializers = {{"w", {k, n}, ramp(k * n, 0.2), false}};
  const MLModel& model = modelFor("mm" + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k), entry,
                                  threadsPerPrediction);
  MLMultiArray x({m, k}, MLMultiArrayDataType::float32), y({m, n}, MLMultiArrayDataType::float32);
  auto values = ramp(m * k, 0.1);
  std::copy(values.begin(), values.end(), x.data<float>());
  MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}});
  MLPredictionOptions options;
  options.outputBackings.emplace("y", y);
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(input, options));
  gflops(state, 2.0 * static_cast<double>(m * n * k));
}

// Args: m, n, k, threadsPerPrediction.
void RuntimeMatMul(benchmark::State& state) {
  predictMatMul(state, state.range(0), state.range(1), state.range(2), static_cast<int>(state.range(3)));
}
// The conformer's feed-forward products (188 frames, 1024 <-> 4096) are prepared
// oneDNN products with the weights reordered once; RawSgemm has the same shapes.
// Eight rows (a short chunk) on all threads: the workers or each column block in turn.
BENCHMARK(RuntimeMatMul)
    ->Args({188, 4096, 1024, 1})
    ->Args({188, 1024, 4096, 1})
    ->Args({188, 4096, 1024, kAllThreads})
    ->Args({188, 1024, 4096, kAllThreads})
    ->Args({200, 1024, 1024, 1})
    ->Args({200, 4096, 1024, 1})
    ->Args({200, 1024, 1024, kAllThreads})
    ->Args({200, 4096, 1024, kAllThreads})
    ->Args({8, 4096, 1024, kAllThreads})
    ->Args({8, 1024, 1024, kAllThreads})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The rejected alternative: one runtime thread, OpenBLAS's own threads inside the call.
void RuntimeMatMulBlasThreads(benchmark::State& state) {
  BlasThreads threads(kAllThreads);
  predictMatMul(state, state.range(0), state.range(1), state.range(2), 1);
}
BENCHMARK(RuntimeMatMulBlasThreads)
    ->Args({200, 1024, 1024})
    ->Args({200, 4096, 1024})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Eight callers, one thread each: the figure is the callers' combined rate.
void RuntimeMatMulCallers(benchmark::State& state) {
  predictMatMul(state, state.range(0), state.range(1), state.range(2), 1);
}
BENCHMARK(RuntimeMatMulCallers)
    ->Args({200, 1024, 1024})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(kAllThreads);

std::string conv3(const std::string& c, const std::string& t) {
  return "<ir_version: 8, opset_import: [\"\" : 17]>\nconv (float[1, " + c + ", " + t + "] x) => (float[1, " + c +
         ", " + t + "] y) { y = Conv <pads = [1, 1]> (x, w) }";
}

void predictConv(benchmark::State& state, std::int64_t channels, std::int64_t frames, int threadsPerPrediction) {
  voxl::testing::SmallModel entry;
  const std::string c = std::to_string(channels), t = std::to_string(frames);
  entry.onnxText = conv3(c, t);
  entry.initializers = {{"w", {channels, channels, 3}, ramp(channels * channels * 3, 0.3), false}};
  const MLModel& model = modelFor("conv" + c + "x" + t, entry, threadsPerPrediction);
  MLMultiArray x({1, channels, frames}, MLMultiArrayDataType::float32),
      y({1, channels, frames}, MLMultiArrayDataType::float32);
  auto values = ramp(channels * frames, 0.1);
  std::copy(values.begin(), values.end(), x.data<float>());
  MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}});
  MLPredictionOptions options;
  options.outputBackings.emplace("y", y);
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(input, options));
  gflops(state, 2.0 * static_cast<double>(channels * channels * 3 * frames));
}

// Args: channels, frames, threadsPerPrediction. The product is RawSgemm's [1024, 200, 3072].
void RuntimeConv(benchmark::State& state) {
  predictConv(state, state.range(0), state.range(1), static_cast<int>(state.range(2)));
}
BENCHMARK(RuntimeConv)
    ->Args({1024, 200, 1})
    ->Args({1024, 200, kAllThreads})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void RuntimeConvBlasThreads(benchmark::State& state) {
  BlasThreads threads(kAllThreads);
  predictConv(state, state.range(0), state.range(1), 1);
}
BENCHMARK(RuntimeConvBlasThreads)->Args({1024, 200})->Unit(benchmark::kMicrosecond)->UseRealTime();

// A depthwise convolution (kernel 9, padding 4) over 1024 channels and 188 frames: with
// constant weights a prepared oneDNN convolution (as 2-D of height 1), with the weights
// given as an input the im2col path with one small product per channel.
// Args: constant weights (0 or 1), threadsPerPrediction.
void RuntimeDepthwiseConv(benchmark::State& state) {
  constexpr std::int64_t channels = 1024, frames = 188, taps = 9;
  const bool constant = state.range(0) != 0;
  voxl::testing::SmallModel entry;
  const std::string c = std::to_string(channels), t = std::to_string(frames);
  const std::string shape = "float[1, " + c + ", " + t + "]";
  entry.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\ndw (" + shape + " x" +
                   (constant ? "" : ", float[" + c + ", 1, 9] w") + ") => (" + shape + " y) { y = Conv <group = " + c +
                   ", pads = [4, 4]> (x, w) }";
  const auto weights = ramp(channels * taps, 0.3);
  if (constant) entry.initializers = {{"w", {channels, 1, taps}, weights, false}};
  const MLModel& model = modelFor(std::string("dw") + (constant ? "c" : "i"), entry, static_cast<int>(state.range(1)));
  MLMultiArray x({1, channels, frames}, MLMultiArrayDataType::float32),
      y({1, channels, frames}, MLMultiArrayDataType::float32);
  auto values = ramp(channels * frames, 0.1);
  std::copy(values.begin(), values.end(), x.data<float>());
  std::map<std::string, MLFeatureValue> features{{"x", MLFeatureValue(x)}};
  if (!constant) {
    MLMultiArray w({channels, 1, taps}, MLMultiArrayDataType::float32);
    std::copy(weights.begin(), weights.end(), w.data<float>());
    features.emplace("w", MLFeatureValue(w));
  }
  MLDictionaryFeatureProvider input(features);
  MLPredictionOptions options;
  options.outputBackings.emplace("y", y);
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(input, options));
  state.SetLabel(constant ? "prepared" : "im2col");
}
BENCHMARK(RuntimeDepthwiseConv)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, kAllThreads})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One encoder layer's worth of products at 1024 wide over 200 frames (about 6.3 GFLOP):
// a 3-tap convolution module, the attention's input (q, k, v) and output projections,
// and a 4096-wide feed-forward with its residual. Attention scores themselves
// ([200, 64] x [64, 200] per head) are small and left out.
constexpr std::int64_t kWidth = 1024, kFrames = 200, kInner = 4096;
constexpr double kLayerFlops =
    2.0 * kFrames * kWidth * (3.0 * kWidth) /* conv */ + 2.0 * kFrames * kWidth * (3.0 * kWidth) /* qkv */ +
    2.0 * kFrames * kWidth * kWidth /* out */ + 2.0 * 2.0 * kFrames * kWidth * kInner /* feed-forward */;

const MLModel& encoderLayer(int threadsPerPrediction) {
  voxl::testing::SmallModel entry;
  const std::string w = std::to_string(kWidth), t = std::to_string(kFrames);
  entry.onnxText = "<ir_version: 8, opset_import: [\"\" : 17]>\nlayer (float[1, " + w + ", " + t + "] x) => (float[" +
                   t + ", " + w +
                   "] y) {\n"
                   "  c = Conv <pads = [1, 1]> (x, wc, bc)\n"
                   "  r = Add(x, c)\n"
                   "  r3 = Squeeze(r, zero)\n"
                   "  s = Transpose <perm = [1, 0]> (r3)\n"
                   "  qkv = Gemm(s, wqkv, bqkv)\n"
                   "  v = Slice(qkv, vStart, vEnd, one)\n"
                   "  o = Gemm(v, wo, bo)\n"
                   "  a = Add(s, o)\n"
                   "  h = Gemm(a, w1, b1)\n"
                   "  g = Relu(h)\n"
                   "  f = Gemm(g, w2, b2)\n"
                   "  y = Add(a, f)\n"
                   "}";
  entry.initializers = {
      {"wc", {kWidth, kWidth, 3}, ramp(kWidth * kWidth * 3, 0.3), false},
      {"bc", {kWidth}, ramp(kWidth, 0.7), false},
      {"wqkv", {kWidth, 3 * kWidth}, ramp(kWidth * 3 * kWidth, 0.11), false},
      {"bqkv", {3 * kWidth}, ramp(3 * kWidth, 0.5), false},
      {"wo", {kWidth, kWidth}, ramp(kWidth * kWidth, 0.13), false},
      {"bo", {kWidth}, ramp(kWidth, 0.9), false},
      {"w1", {kWidth, kInner}, ramp(kWidth * kInner, 0.17), false},
      {"b1", {kInner}, ramp(kInner, 0.3), false},
      {"w2", {kInner, kWidth}, ramp(kInner * kWidth, 0.19), false},
      {"b2", {kWidth}, ramp(kWidth, 0.4), false},
  };
  // Constant index tensors as int64 initializers would need another element type in the
  // builder; Constant nodes do the same.
  entry.onnxText.insert(entry.onnxText.find("  c = Conv"),
                        "  zero = Constant <value = int64[1] {0}> ()\n"
                        "  one = Constant <value = int64[1] {1}> ()\n"
                        "  vStart = Constant <value = int64[1] {" +
                            std::to_string(2 * kWidth) +
                            "}> ()\n"
                            "  vEnd = Constant <value = int64[1] {" +
                            std::to_string(3 * kWidth) + "}> ()\n");
  return modelFor("encoder", entry, threadsPerPrediction);
}

void predictEncoderLayer(benchmark::State& state, int threadsPerPrediction) {
  const MLModel& model = encoderLayer(threadsPerPrediction);
  MLMultiArray x({1, kWidth, kFrames}, MLMultiArrayDataType::float32),
      y({kFrames, kWidth}, MLMultiArrayDataType::float32);
  auto values = ramp(kWidth * kFrames, 0.1);
  std::copy(values.begin(), values.end(), x.data<float>());
  MLDictionaryFeatureProvider input({{"x", MLFeatureValue(x)}});
  MLPredictionOptions options;
  options.outputBackings.emplace("y", y);
  for (auto _ : state) benchmark::DoNotOptimize(model.prediction(input, options));
  gflops(state, kLayerFlops);
  // 200 frames at 100 frames a second (10 ms hop) = 2 s of audio per layer call.
  state.counters["rtf"] =
      benchmark::Counter(2.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arg: threadsPerPrediction.
void RuntimeEncoderLayer(benchmark::State& state) { predictEncoderLayer(state, static_cast<int>(state.range(0))); }
BENCHMARK(RuntimeEncoderLayer)->Arg(1)->Arg(kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void RuntimeEncoderLayerBlasThreads(benchmark::State& state) {
  BlasThreads threads(kAllThreads);
  predictEncoderLayer(state, 1);
}
BENCHMARK(RuntimeEncoderLayerBlasThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The layer's five products alone through OpenBLAS at 1 or 8 threads: the peak.
void RawEncoderLayer(benchmark::State& state) {
  BlasThreads threads(static_cast<int>(state.range(0)));
  const int w = kWidth, t = kFrames, inner = kInner;
  auto wc = ramp(kWidth * kWidth * 3, 0.3), col = ramp(3 * kWidth * kFrames, 0.1);
  auto wqkv = ramp(kWidth * 3 * kWidth, 0.11), wo = ramp(kWidth * kWidth, 0.13);
  auto w1 = ramp(kWidth * kInner, 0.17), w2 = ramp(kInner * kWidth, 0.19), s = ramp(kFrames * kWidth, 0.2);
  std::vector<float> c(static_cast<std::size_t>(kWidth * kFrames)), qkv(static_cast<std::size_t>(3 * kWidth * kFrames)),
      o(c.size()), h(static_cast<std::size_t>(kInner * kFrames)), f(c.size());
  for (auto _ : state) {
    rawProduct(w, t, 3 * w, wc.data(), col.data(), c.data());
    rawProduct(t, 3 * w, w, s.data(), wqkv.data(), qkv.data());
    rawProduct(t, w, w, s.data(), wo.data(), o.data());
    rawProduct(t, inner, w, s.data(), w1.data(), h.data());
    rawProduct(t, w, inner, h.data(), w2.data(), f.data());
    benchmark::DoNotOptimize(f.data());
  }
  gflops(state, kLayerFlops);
}
BENCHMARK(RawEncoderLayer)->Arg(1)->Arg(kAllThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Which sgemm kernel ran: OpenBLAS picks it from the CPU unless OPENBLAS_CORETYPE says otherwise.
  benchmark::AddCustomContext("openblas_core", openblas_get_corename());
  benchmark::AddCustomContext("openblas_config", openblas_get_config());
  const char* coretype = std::getenv("OPENBLAS_CORETYPE");
  const char* l2 = std::getenv("OPENBLAS_L2_SIZE");
  benchmark::AddCustomContext("OPENBLAS_CORETYPE", coretype ? coretype : "(unset)");
  benchmark::AddCustomContext("OPENBLAS_L2_SIZE", l2 ? l2 : "(unset)");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
