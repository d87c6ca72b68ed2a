// Predictions running at once: several callers on one model and on two models give
// what one caller gets, and a prediction keeps to its threadsPerPrediction.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/ml/MLModel.h"
#include "testing/DecoderStepModel.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/SeededUniform.h"
#include "testing/TempDir.h"

namespace platform::ml {
namespace {

using voxl::testing::TempDir;

using Arrays = std::map<std::string, MLMultiArray>;

std::vector<float> predictionValues(const MLMultiArray& a) {
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.count());
}

MLMultiArray seeded(std::vector<std::int64_t> shape, std::uint32_t seed) {
  MLMultiArray a(std::move(shape), MLMultiArrayDataType::float32);
  auto next = voxl::testing::seededUniform(seed);
  for (std::int64_t i = 0; i < a.count(); ++i) a.data<float>()[i] = next() - 0.5f;
  return a;
}

constexpr voxl::testing::DecoderStepLayout kLayout{.layers = 2, .width = 64, .feedForward = 256};
constexpr int kSteps = 12;

// Decoder steps from `pasts`, each step's caches fed back: every step's y, then the
// last step's caches.
std::vector<std::vector<float>> decode(const MLModel& model, Arrays pasts, std::uint32_t seed) {
  std::vector<std::vector<float>> results;
  for (int k = 0; k < kSteps; ++k) {
    pasts.insert_or_assign("x", seeded({1, 1, kLayout.width}, seed * 1000 + static_cast<std::uint32_t>(k)));
    auto out = model.prediction(MLDictionaryFeatureProvider(pasts));
    results.push_back(predictionValues(out.multiArray("y")));
    for (int l = 0; l < kLayout.layers; ++l) {
      const std::string i = std::to_string(l);
      pasts.insert_or_assign("past_k" + i, out.multiArray("present_k" + i));
      pasts.insert_or_assign("past_v" + i, out.multiArray("present_v" + i));
    }
  }
  for (const auto& [name, array] : pasts)
    if (name != "x") results.push_back(predictionValues(array));
  return results;
}

// Products, element-wise operators, Concats that grow caches in place, memory from
// the models' arenas: four callers decoding from one shared cache (each first step
// extends the same buffer) match what one caller gets from each model alone.
TEST(ConcurrentPredictions, fourCallersOnOneModelAndOnTwoMatchOneCaller) {
  TempDir dir;
  const auto folder = voxl::testing::writeModelFolder(dir.path(), "Step", voxl::testing::decoderStepModel(kLayout));
  struct Case {
    const char* name;
    std::vector<MLModelConfiguration> models;  // caller c uses model c % size
  } cases[] = {
      {"one model", {{}}},
      {"two models", {{}, {.threadsPerPrediction = 2}}},
  };
  constexpr int kCallers = 4, kRounds = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<const MLModel>> models;
    for (const auto& configuration : c.models) models.push_back(MLModel::load(folder, configuration));

    // The shared cache: one step on the first model from 40 positions.
    Arrays first{{"x", seeded({1, 1, kLayout.width}, 7)}};
    for (int l = 0; l < kLayout.layers; ++l)
      for (const char* kind : {"past_k", "past_v"})
        first.emplace(kind + std::to_string(l), seeded({1, 40, kLayout.width}, static_cast<std::uint32_t>(l + 100)));
    auto out = models[0]->prediction(MLDictionaryFeatureProvider(first));
    Arrays shared;
    for (int l = 0; l < kLayout.layers; ++l) {
      const std::string i = std::to_string(l);
      shared.emplace("past_k" + i, out.multiArray("present_k" + i));
      shared.emplace("past_v" + i, out.multiArray("present_v" + i));
    }

    std::vector<std::vector<std::vector<float>>> expected;
    for (int caller = 0; caller < kCallers; ++caller)
      expected.push_back(decode(*models[static_cast<std::size_t>(caller) % models.size()], shared,
                                static_cast<std::uint32_t>(caller + 1)));
    std::vector<int> mismatches(kCallers, 0);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::jthread> callers;
      for (int caller = 0; caller < kCallers; ++caller)
        callers.emplace_back([&, caller] {
          const auto& model = *models[static_cast<std::size_t>(caller) % models.size()];
          const auto got = decode(model, shared, static_cast<std::uint32_t>(caller + 1));
          mismatches[static_cast<std::size_t>(caller)] += got != expected[static_cast<std::size_t>(caller)];
        });
    }
    for (int caller = 0; caller < kCallers; ++caller)
      EXPECT_EQ(mismatches[static_cast<std::size_t>(caller)], 0) << "caller " << caller;
  }
}

double processSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Waits until the process's other threads are idle: the first load sets OpenBLAS to one
// thread, which wakes its idle threads to spin for a moment (about 0.1 s each), and an
// idle thread team spins a little after its last work.
void waitUntilIdle() {
  for (int tries = 0; tries < 100; ++tries) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if ((processSeconds() - cpuStart) / wall < 0.2) return;
  }
}

// The CPU time of each of the process's threads so far (seconds), by thread id.
std::map<std::string, double> threadSeconds() {
  std::map<std::string, double> seconds;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");  // nanoseconds on a CPU, first
    double ns = 0;
    if (in >> ns) seconds[task.path().filename().string()] = ns * 1e-9;
  }
  return seconds;
}

// The process's CPU time over the wall time of back-to-back predictions is how many
// threads worked at once on average. A busy machine can only lower it, so the
// ceiling holds however loaded the machine is; a prediction that ran kernels on more
// threads than it may (a threaded BLAS, or a thread team beside the model's pool whose
// threads spin on after their work while the pool runs the next products) passes it
// on any machine with more cores than the cap. On a machine too busy for that to show,
// the threads that did work at all still count them: the caller and the pool's workers
// are the only ones a prediction may use. The model has every kind of kernel that is
// cut into blocks: float products, a convolution module written channels first
// (kernel-1 Convs around a depthwise one, then a kernel-3 one) and an integer product
// of a few rows.
TEST(ConcurrentPredictions, noPredictionUsesMoreThreadsThanItsThreadsPerPrediction) {
  TempDir dir;
  voxl::testing::SmallModel entry;
  entry.onnxText = R"(<ir_version: 8, opset_import: ["" : 17]>
    net (float[192, 256] x, float[8, 512] r) => (float[192, 512] y, float[384, 512] z, float[1, 256, 192] k,
                                                 float[8, 1024] q) {
      h = MatMul(x, w1)
      s = Sigmoid(h)
      g = Mul(h, s)
      y = MatMul(g, w2)
      z = Concat <axis = 0> (y, h)
      zero = Constant <value = int64[1] {0}> ()
      frames = Unsqueeze(h, zero)
      channels = Transpose <perm = [0, 2, 1]> (frames)
      p = Conv(channels, wp)
      d = Conv <group = 512, pads = [4, 4]> (p, wd)
      c = Conv(d, wc)
      k = Conv <pads = [1, 1]> (c, wk)
      rq, rs, rz = DynamicQuantizeLinear(r)
      qw = Cast <to = 3> (wqf)
      acc = MatMulInteger(rq, qw, rz)
      f = Cast <to = 1> (acc)
      scale = Mul(rs, qs)
      q = Mul(f, scale)
    })";
  auto weights = [](std::int64_t n, std::uint32_t seed, float scale = 0.1f) {
    auto next = voxl::testing::seededUniform(seed);
    std::vector<float> w(static_cast<std::size_t>(n));
    for (auto& v : w) v = (next() - 0.5f) * scale;
    return w;
  };
  auto integers = weights(512 * 1024, 7, 254.0f);
  for (auto& v : integers) v = std::nearbyint(v);
  entry.initializers = {{"w1", {256, 512}, weights(256 * 512, 1), false},
                        {"w2", {512, 512}, weights(512 * 512, 2), false},
                        {"wp", {512, 512, 1}, weights(512 * 512, 4), false},
                        {"wd", {512, 1, 9}, weights(512 * 9, 5), false},
                        {"wc", {256, 512, 1}, weights(256 * 512, 6), false},
                        {"wk", {256, 256, 3}, weights(256 * 256 * 3, 9), false},
                        {"wqf", {512, 1024}, integers, false},
                        {"qs", {}, {0.01f}, false}};
  const auto folder = voxl::testing::writeModelFolder(dir.path(), "Net", entry);
  const MLDictionaryFeatureProvider input(Arrays{{"x", seeded({192, 256}, 3)}, {"r", seeded({8, 512}, 8)}});
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE("threadsPerPrediction " + std::to_string(threads));
    auto model = MLModel::load(folder, {.threadsPerPrediction = threads});
    model->prediction(input);
    waitUntilIdle();
    const auto before = threadSeconds();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processSeconds();
    double wall = 0;
    for (int n = 0; n < 3 || wall < 0.5; ++n) {
      model->prediction(input);
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double busy = (processSeconds() - cpuStart) / wall;
    EXPECT_LE(busy, threads + 0.5) << "threads at work on average";
    // A thread worked when it ran for more than 2 % of the time (others in the process,
    // the sanitizers' own, wake for far less).
    int working = 0;
    for (const auto& [thread, seconds] : threadSeconds()) {
      const auto was = before.find(thread);
      working += seconds - (was == before.end() ? 0.0 : was->second) > 0.02 * wall;
    }
    EXPECT_LE(working, threads) << "threads that worked";
  }
}

}  // namespace
}  // namespace platform::ml
