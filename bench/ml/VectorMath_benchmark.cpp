// The vectorised element-wise work of the model runtime (platform/dsp/VectorMath.h) on an
// encoder-sized activation, 188 x 4096, beside the plain loops the kernels used before:
// sigmoid and softmax through the C library's expf one element at a time, layer
// normalisation with statistics in double. The vector versions run at each CPU level the
// machine has (argument: 0 baseline, 1 AVX2, 2 AVX-512).
//
//   build/bench/bin/ml_benchmark --benchmark_filter='Sigmoid|Softmax|LayerNorm'

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "platform/dsp/VectorMath.h"

namespace {

// The activation is one row-major buffer of 188 rows of 4096, which is 770,048 floats.
constexpr std::size_t kRows = 188, kColumns = 4096;

// A fixed seed and a standard deviation of 3 give every variant the same data, with magnitudes
// large enough to reach both tails of the sigmoid.
std::vector<float> activations() {
  std::mt19937 random(1);
  std::normal_distribution<float> d(0.0f, 3.0f);
  std::vector<float> v(kRows * kColumns);
  for (auto& x : v) x = d(random);
  return v;
}

// Sets the CPU level of the benchmark's argument for its lifetime; false (and the
// benchmark skipped) when the CPU lacks it.
class Level {
 public:
  // The argument is cast straight to a CpuLevel, so 0, 1 and 2 must follow the enum's order; the
  // support check compares these integer values.
  explicit Level(benchmark::State& state) : wanted_(static_cast<platform::dsp::CpuLevel>(state.range(0))) {
    supported_ = static_cast<int>(wanted_) <= static_cast<int>(platform::dsp::supportedCpuLevel());
    if (!supported_) {
      state.SkipWithError("the CPU lacks this level");
      return;
    }
    // useCpuLevel returns the level it replaced, and the destructor restores it, so later
    // benchmarks start from that level.
    previous_ = platform::dsp::useCpuLevel(wanted_);
    state.SetLabel(platform::dsp::nameOf(wanted_));
  }
  ~Level() {
    if (supported_) platform::dsp::useCpuLevel(previous_);
  }
  bool supported() const { return supported_; }

 private:
  // previous_ is read only when supported_ is true, and in that case the constructor has set it.
  platform::dsp::CpuLevel wanted_, previous_ = platform::dsp::CpuLevel::baseline;
  bool supported_ = false;
};

void setItems(benchmark::State& state) {
  // Items are elements: iterations times 770,048, so the reported rate is elements per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows * kColumns));
}

void BM_SigmoidLibm(benchmark::State& state) {
  const auto x = activations();
  std::vector<float> y(x.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float v = x[i];
      // Splitting on the sign keeps exp's argument at or below zero, so it cannot overflow. For v
      // = -100 the code takes e = exp(-100) and returns e/(1+e), not 1/(1+exp(100)).
      if (v >= 0) {
        y[i] = 1 / (1 + std::exp(-v));
      } else {
        const float e = std::exp(v);
        y[i] = e / (1 + e);
      }
    }
    benchmark::DoNotOptimize(y.data());
  }
  setItems(state);
}
BENCHMARK(BM_SigmoidLibm);

void BM_SigmoidVector(benchmark::State& state) {
  // When the level is unsupported, the constructor has already skipped the benchmark, so the body
  // must return before timing.
  Level level(state);
  if (!level.supported()) return;
  const auto x = activations();
  std::vector<float> y(x.size());
  for (auto _ : state) {
    platform::dsp::sigmoid(x.data(), y.data(), x.size());
    benchmark::DoNotOptimize(y.data());
  }
  setItems(state);
}
// DenseRange(0, 2) registers arguments 0, 1 and 2, one for each CPU level.
BENCHMARK(BM_SigmoidVector)->DenseRange(0, 2);

void BM_SoftmaxLibm(benchmark::State& state) {
  const auto x = activations();
  std::vector<float> y(x.size());
  for (auto _ : state) {
    for (std::size_t r = 0; r < kRows; ++r) {
      const float* px = x.data() + r * kColumns;
      float* py = y.data() + r * kColumns;
      // Subtracting the row maximum keeps each exp in (0, 1] with at least one term equal to 1, so
      // the sum is at least 1 and never overflows.
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t k = 0; k < kColumns; ++k) m = std::max(m, px[k]);
      float sum = 0;
      // Each exponential is stored in the output while the sum is built, then normalised in place.
      for (std::size_t k = 0; k < kColumns; ++k) sum += py[k] = std::exp(px[k] - m);
      for (std::size_t k = 0; k < kColumns; ++k) py[k] /= sum;
    }
    benchmark::DoNotOptimize(y.data());
  }
  setItems(state);
}
BENCHMARK(BM_SoftmaxLibm);

void BM_SoftmaxVector(benchmark::State& state) {
  Level level(state);
  if (!level.supported()) return;
  const auto x = activations();
  std::vector<float> y(x.size());
  for (auto _ : state) {
    platform::dsp::softmaxRows(x.data(), y.data(), kRows, kColumns, false);
    benchmark::DoNotOptimize(y.data());
  }
  setItems(state);
}
BENCHMARK(BM_SoftmaxVector)->DenseRange(0, 2);

void BM_LayerNormDouble(benchmark::State& state) {
  const auto x = activations();
  std::vector<float> y(x.size()), scale(kColumns, 1.1f), bias(kColumns, 0.1f);
  for (auto _ : state) {
    for (std::size_t r = 0; r < kRows; ++r) {
      const float* px = x.data() + r * kColumns;
      float* py = y.data() + r * kColumns;
      // Two passes in double: the mean first, then the squared deviations from it. Epsilon 1e-5 is
      // added to the variance before the inverse square root.
      double sum = 0, sq = 0;
      for (std::size_t i = 0; i < kColumns; ++i) sum += px[i];
      const double m = sum / kColumns;
      for (std::size_t i = 0; i < kColumns; ++i) sq += (px[i] - m) * (px[i] - m);
      const double inv = 1.0 / std::sqrt(sq / kColumns + 1e-5);
      for (std::size_t i = 0; i < kColumns; ++i) py[i] = static_cast<float>((px[i] - m) * inv * scale[i] + bias[i]);
    }
    benchmark::DoNotOptimize(y.data());
  }
  setItems(state);
}
BENCHMARK(BM_LayerNormDouble);

void BM_LayerNormVector(benchmark::State& state) {
  Level level(state);
  if (!level.supported()) return;
  const auto x = activations();
  std::vector<float> y(x.size()), scale(kColumns, 1.1f), bias(kColumns, 0.1f);
  // The job carries pointers to the input, the per-column scale and bias, and the output; rows and
  // columns are passed with each call.
  platform::dsp::LayerNormRows job;
  job.x = x.data();
  job.scale = scale.data();
  job.bias = bias.data();
  job.y = y.data();
  for (auto _ : state) {
    platform::dsp::layerNormRows(job, kRows, kColumns);
    benchmark::DoNotOptimize(y.data());
  }
  setItems(state);
}
BENCHMARK(BM_LayerNormVector)->DenseRange(0, 2);

}  // namespace
