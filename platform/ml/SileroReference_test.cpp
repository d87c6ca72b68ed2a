// The public Silero VAD v5 model against ONNX Runtime's outputs (testdata/, made by
// testdata/silero_reference.js) over consecutive windows with the state carried: 300
// at 16 kHz and 100 at 8 kHz (the graph's other branch).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "platform/ml/MLModel.h"
#include "testing/AudioFixtures.h"
#include "testing/RequiredService.h"
#include "testing/SileroChunkModel.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"

namespace platform::ml {
namespace {

namespace fs = std::filesystem;

// Resolved by the testing helpers; the test is skipped when nothing is there.
fs::path sileroPath() { return voxl::testing::sileroV5Path(); }

TEST(SileroReference, matchesOnnxRuntimeOverConsecutiveWindows) {
  VOXL_SKIP_UNLESS(fs::exists(sileroPath()), "no model at " << sileroPath() << " (scripts/setup.sh fetches it)");
  std::ifstream reference(voxl::testing::sourceDir() / "platform/ml/testdata/silero_vad_v5_reference.txt");
  ASSERT_TRUE(reference) << "reference fixture missing";
  std::vector<double> probabilities, finalState, probabilities8k;
  // Each line holds a tag and a value; lines that do not parse are skipped and other tags ignored:
  // p for 16 kHz probabilities, s for the final state, q for 8 kHz probabilities.
  for (std::string line; std::getline(reference, line);) {
    std::istringstream in(line);
    std::string tag;
    double v;
    if (!(in >> tag >> v)) continue;
    if (tag == "p") probabilities.push_back(v);
    if (tag == "s") finalState.push_back(v);
    if (tag == "q") probabilities8k.push_back(v);
  }
  // 300 windows at 16 kHz, 256 = 2 * 1 * 128 state values, and 100 windows at 8 kHz.
  ASSERT_EQ(probabilities.size(), 300u);
  ASSERT_EQ(finalState.size(), 256u);
  ASSERT_EQ(probabilities8k.size(), 100u);

  voxl::testing::TempDir dir;
  // The model is compiled into the temporary folder and loaded from there.
  auto model = MLModel::load(MLModel::compileModel(sileroPath(), dir.path()));
  const auto x = voxl::testing::voicedBursts(300 * 512);
  // 576 = 64 samples of context followed by 512 new samples.
  MLMultiArray window({1, 576}, MLMultiArrayDataType::float32);
  MLMultiArray state({2, 1, 128}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  // The same array is both the state input and the backing for stateN, so each prediction starts
  // from the state the previous one left.
  options.outputBackings.emplace("stateN", state);  // the state is updated in place
  // Built once; the loop refills window before each call and relies on the provider seeing the new
  // contents.
  MLDictionaryFeatureProvider inputs({{"input", MLFeatureValue(window)},
                                      {"state", MLFeatureValue(state)},
                                      {"sr", MLFeatureValue(std::int64_t{16000})}});
  double worst = 0;
  for (std::size_t w = 0; w < 300; ++w) {
    for (std::int64_t i = 0; i < 576; ++i) {
      // Window w starts 64 samples before w * 512: window 0 has 64 leading zeros, window 1 starts
      // at sample 448.
      const auto n = static_cast<std::int64_t>(w * 512) - 64 + i;
      window.data<float>()[i] = n >= 0 ? x[static_cast<std::size_t>(n)] : 0.0f;
    }
    const double p = model->prediction(inputs, options).multiArray("output").value(0);
    // worst spans both sample rates and is recorded as a test property.
    worst = std::max(worst, std::fabs(p - probabilities[w]));
    ASSERT_NEAR(p, probabilities[w], 1e-4) << "window " << w;
  }
  // After the 300 windows the carried state must match the reference's final state.
  for (std::int64_t i = 0; i < 256; ++i)
    ASSERT_NEAR(state.value(i), finalState[static_cast<std::size_t>(i)], 1e-4) << "state element " << i;

  // 8 kHz: every other sample, windows of 32 + 256, a fresh state.
  MLMultiArray window8k({1, 288}, MLMultiArrayDataType::float32);
  // Zeroing the shared array restores a fresh state before the 8 kHz run.
  state.fill(0);
  MLDictionaryFeatureProvider inputs8k({{"input", MLFeatureValue(window8k)},
                                        {"state", MLFeatureValue(state)},
                                        {"sr", MLFeatureValue(std::int64_t{8000})}});
  for (std::size_t w = 0; w < 100; ++w) {
    for (std::int64_t i = 0; i < 288; ++i) {
      // n indexes the halved signal and reads x[2n]; window 1 starts at n = 224, which is x[448].
      const auto n = static_cast<std::int64_t>(w * 256) - 32 + i;
      window8k.data<float>()[i] = n >= 0 ? x[static_cast<std::size_t>(2 * n)] : 0.0f;
    }
    // The same options still write stateN into state, so the state carries across the 8 kHz
    // windows too.
    const double p = model->prediction(inputs8k, options).multiArray("output").value(0);
    worst = std::max(worst, std::fabs(p - probabilities8k[w]));
    ASSERT_NEAR(p, probabilities8k[w], 1e-4) << "8 kHz window " << w;
  }
  RecordProperty("worst_probability_error", std::to_string(worst));
}

}  // namespace
}  // namespace platform::ml
