/*
 * Tests VadManager against generated probe models. As the assertions read them, a probe reports
 * the chunk's last sample as probability and adds 1 to every hidden value. It returns the first
 * 128 audio inputs, 64 of context and 64 of chunk, as its cell state, which makes padding, context
 * and state carrying visible.
 */
#include "speech/vad/VadManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "speech/foundation/ModelNames.h"
#include "testing/TempDir.h"
#include "testing/VadProbeModel.h"

namespace VoxLattice {
namespace {

using platform::ml::MLModel;

class VadManagerTest : public ::testing::Test {
 protected:
  // Each probe gets its own folder name (probe_1, probe_2 and so on), and probabilityName sets the
  // name of its probability output.
  std::shared_ptr<const MLModel> probe(const std::string& probabilityName = "vad_output") {
    return MLModel::load(internal::writeProbeModel(dir_.path(), "probe_" + std::to_string(++count_), probabilityName));
  }
  voxl::testing::TempDir dir_;
  int count_ = 0;
};

std::vector<float> ramp(std::size_t n) {
  std::vector<float> x(n);
  // Values are distinct and below 1 for up to 8192 samples, so each probability shows which sample
  // it came from.
  for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<float>(i) / 8192.0f;
  return x;
}

TEST_F(VadManagerTest, chunksArePaddedWithTheLastSampleAndCarryTheirContext) {
  VadManager vad(VadConfig::defaultConfig(), probe());
  const auto samples = ramp(4097);
  const auto results = vad.processAudioSamples(samples);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FLOAT_EQ(results[0].probability, samples[4095]);
  EXPECT_FLOAT_EQ(results[1].probability, samples[4096]);  // the single last sample, repeated
  const auto& second = results[1].outputState;
  // Hidden starts at zero and gains 1 per call, so it is 2 after two chunks.
  EXPECT_EQ(second.hiddenState, std::vector<float>(128, 2.0f));  // two calls, state carried
  for (std::size_t i = 0; i < 64; ++i) {
    // Cell values 0..63 are chunk 0's samples 4032..4095 carried as context; values 64..127 come
    // from the padded second chunk, all samples[4096].
    EXPECT_FLOAT_EQ(second.cellState[i], samples[4032 + i]) << i;  // context: the end of chunk 0
    EXPECT_FLOAT_EQ(second.cellState[64 + i], samples[4096]) << i;
  }
  EXPECT_EQ(second.context, std::vector<float>(64, samples[4096]));
}

TEST_F(VadManagerTest, singleChunksAreCutPaddedAndStartFromZeroWithoutState) {
  VadManager vad(VadConfig::defaultConfig(), probe());
  const auto samples = ramp(5000);
  const auto cut = vad.processChunk(samples);
  EXPECT_FLOAT_EQ(cut.probability, samples[4095]);
  EXPECT_EQ(cut.outputState.context, std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));
  EXPECT_EQ(cut.outputState.hiddenState, std::vector<float>(128, 1.0f));

  const auto empty = vad.processChunk({});
  EXPECT_EQ(empty.probability, 0.0f);
  EXPECT_EQ(empty.outputState.context, std::vector<float>(64, 0.0f));
  // Hidden is 1 again, not 2, because processChunk without a state starts over.
  EXPECT_EQ(empty.outputState.hiddenState, std::vector<float>(128, 1.0f));  // no state: zeros again
  EXPECT_GE(empty.processingTime, 0.0);
}

TEST_F(VadManagerTest, voiceActiveAtOrAboveTheThreshold) {
  VadManager vad(VadConfig::defaultConfig(), probe());
  struct Case {
    float probability;
    bool active;
  };
  // A constant chunk makes the probability that constant, so these cases test the >= comparison at
  // the threshold 0.85 and that NaN is never active.
  for (const Case& c : {Case{0.85f, true}, Case{0.849f, false}, Case{1.0f, true},
                        Case{std::numeric_limits<float>::quiet_NaN(), false}}) {
    SCOPED_TRACE(c.probability);
    EXPECT_EQ(vad.processChunk(std::vector<float>(4096, c.probability)).isVoiceActive, c.active);
  }
}

TEST_F(VadManagerTest, withoutAModelNothingRuns) {
  VadManager vad(VadConfig::defaultConfig(), nullptr);
  EXPECT_FALSE(vad.isAvailable());
  EXPECT_TRUE(vad.processAudioSamples({}).empty());
  try {
    vad.processChunk(std::vector<float>(4096, 0.0f));
    FAIL() << "no error";
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::notInitialized);
    EXPECT_STREQ(e.what(), "VAD system not initialized");
  }
}

TEST_F(VadManagerTest, outputsAreFoundByNameOrSubstring) {
  VadManager vad(VadConfig::defaultConfig(), probe("Speech_VAD_Output_Prob"));
  // Matching is by substring and ignores case: speech_vad_output_prob contains vad_output.
  // speech_probability does not, and the doubled prefix comes from the rewrap in
  // processUnifiedModel.
  EXPECT_FLOAT_EQ(vad.processChunk(std::vector<float>(4096, 0.25f)).probability, 0.25f);

  VadManager missing(VadConfig::defaultConfig(), probe("speech_probability"));
  try {
    missing.processChunk(std::vector<float>(4096, 0.25f));
    FAIL() << "no error";
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
    EXPECT_STREQ(e.what(), "Model processing failed: Model processing failed: No VAD output");
  }
}

TEST_F(VadManagerTest, loadsFromTheModelStoreFolder) {
  // Lays out base/Models/silero-vad with a probe model and expects the progress handler's last
  // report to be 1.0.
  const auto folder = dir_.path() / "base" / "Models" / "silero-vad";
  std::filesystem::create_directories(folder);
  internal::writeProbeModel(folder, std::string(ModelNames::VAD::sileroVad));
  std::vector<double> progress;
  VadManager loaded(VadConfig::defaultConfig(), dir_.path() / "base",
                    [&](const DownloadUtils::DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
  EXPECT_TRUE(loaded.isAvailable());
  EXPECT_FLOAT_EQ(loaded.processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

}  // namespace
}  // namespace VoxLattice
