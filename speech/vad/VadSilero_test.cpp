// The voice-activity manager on the public Silero VAD v5 graph, wrapped into the
// manager's 4096-sample layout at test time (testing/SileroChunkModel.h).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/ml/MLModel.h"
#include "speech/foundation/AudioConverter.h"
#include "speech/vad/VadManager.h"
#include "testing/AudioFixtures.h"
#include "testing/ChildProcess.h"
#include "testing/RequiredService.h"
#include "testing/SileroChunkModel.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLModel;

// Skips when the v5 graph is absent; otherwise it wraps the graph into a chunk model in the
// temporary directory and loads it.
class VadSileroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v5_ = voxl::testing::sileroV5Path();
    VOXL_SKIP_UNLESS(fs::exists(v5_), "no model at " << v5_ << " (scripts/setup.sh fetches it)");
    model_ = MLModel::load(voxl::testing::writeSileroChunkModelFolder(v5_, dir_.path(), "silero"));
  }
  // Declared first, so the directory exists before SetUp writes into it.
  voxl::testing::TempDir dir_;
  fs::path v5_;
  std::shared_ptr<const MLModel> model_;
};

// Each chunk's probability is the largest of its eight windows run one after the other
// through the v5 graph with the state carried, and the state comes back out.
TEST_F(VadSileroTest, chunkModelEqualsTheWindowsOfTheV5Graph) {
  using namespace platform::ml;
  // Six whole chunks, so the manager returns exactly six results.
  const auto x = voxl::testing::voicedBursts(6 * 4096);
  VadManager vad(VadConfig::defaultConfig(), model_);
  const auto results = vad.processAudioSamples(x);
  ASSERT_EQ(results.size(), 6u);

  // The unwrapped v5 graph, compiled on its own as the reference.
  auto v5 = MLModel::load(MLModel::compileModel(v5_, dir_.path() / "direct"));
  // 576 = 64 samples of context followed by one 512-sample window.
  MLMultiArray window({1, 576}, MLMultiArrayDataType::float32);
  // Holds the hidden state in its first 128 values and the cell state in the next 128, as the
  // checks below read it.
  MLMultiArray state({2, 1, 128}, MLMultiArrayDataType::float32);
  MLPredictionOptions options;
  // The output state is written into the same array that is passed as the state input, which
  // carries the state from window to window.
  options.outputBackings.emplace("stateN", state);
  MLDictionaryFeatureProvider inputs({{"input", MLFeatureValue(window)},
                                      {"state", MLFeatureValue(state)},
                                      {"sr", MLFeatureValue(std::int64_t{16000})}});
  bool sawSpeech = false, sawSilence = false;
  for (std::size_t c = 0; c < results.size(); ++c) {
    double largest = 0;
    for (std::size_t w = 0; w < 8; ++w) {
      for (std::int64_t i = 0; i < 576; ++i) {
        // Sample index of window slot i: the window starts 64 samples before c*4096 + w*512. For c
        // = 0 and w = 0 the first 64 indices are negative and read as zeros, like the zero initial
        // context.
        const auto n = static_cast<std::int64_t>(c * 4096 + w * 512) - 64 + i;
        window.data<float>()[i] = n >= 0 ? x[static_cast<std::size_t>(n)] : 0.0f;
      }
      // The chunk's reference probability is the largest of its eight window outputs.
      largest = std::max(largest, v5->prediction(inputs, options).multiArray("output").value(0));
    }
    EXPECT_NEAR(results[c].probability, largest, 1e-5) << "chunk " << c;
    for (std::int64_t i = 0; i < 128; ++i) {
      ASSERT_NEAR(results[c].outputState.hiddenState[static_cast<std::size_t>(i)], state.value(i), 1e-5);
      ASSERT_NEAR(results[c].outputState.cellState[static_cast<std::size_t>(i)], state.value(128 + i), 1e-5);
    }
    // Both a clearly voiced chunk and a clearly quiet one must appear, so the comparison covers
    // both regimes.
    sawSpeech |= largest > 0.85;
    sawSilence |= largest < 0.5;
  }
  EXPECT_TRUE(sawSpeech && sawSilence) << "the signal should have both";
}

// Speech, two seconds of silence, speech: spoken by espeak-ng at test time.
TEST_F(VadSileroTest, segmentsCoverSpeechAndNotTheSilenceBetween) {
  // Speaks the text to a WAV file, fails the test if espeak-ng exits nonzero or times out after 30
  // s, and returns the resampled samples.
  auto speak = [&](const std::string& name, const std::string& text) {
    const auto wav = dir_.path() / (name + ".wav");
    voxl::testing::ChildProcess espeak({"/usr/bin/espeak-ng", "-w", wav.string(), text});
    EXPECT_EQ(espeak.wait(std::chrono::seconds(30)), 0) << espeak.standardError();
    return AudioConverter().resampleAudioFile(wav);
  };
  const auto first = speak("first", "The quarterly numbers look much better than we expected.");
  const auto second = speak("second", "Let us schedule the review for next Tuesday afternoon.");
  ASSERT_GT(first.size(), 16000u);
  std::vector<float> audio(first);
  // 32000 zeros are two seconds at 16 kHz.
  audio.insert(audio.end(), 32000, 0.0f);
  audio.insert(audio.end(), second.begin(), second.end());
  const double gapStart = static_cast<double>(first.size()) / 16000, gapEnd = gapStart + 2.0;
  const double total = static_cast<double>(audio.size()) / 16000;

  VadManager vad(VadConfig::defaultConfig(), model_);
  const auto segments = vad.segmentSpeech(audio, VadSegmentationConfig::defaultConfig());
  ASSERT_FALSE(segments.empty());
  double speechCovered = 0;
  for (const auto& s : segments) {
    // Nothing inside the silence, allowing a chunk (0.256 s) and the padding (0.1 s) at its edges.
    EXPECT_FALSE(s.endTime > gapStart + 0.4 && s.startTime < gapEnd - 0.4)
        << "segment " << s.startTime << "-" << s.endTime << " covers the silence " << gapStart << "-" << gapEnd;
    // Only the parts of a segment before the gap and after it count. Example: a segment from 1.0
    // to 3.0 s with the gap at 2.5 to 4.5 s adds 1.5 s.
    speechCovered += std::max(0.0, std::min(s.endTime, gapStart) - s.startTime) +
                     std::max(0.0, s.endTime - std::max(s.startTime, gapEnd));
  }
  // Speech time is the total length less the two seconds of silence.
  EXPECT_GT(speechCovered, 0.8 * (total - 2.0)) << "most of the speech is in segments";
}

}  // namespace
}  // namespace VoxLattice
