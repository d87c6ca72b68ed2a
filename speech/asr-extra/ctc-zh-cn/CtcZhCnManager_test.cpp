/*
 * Tests the Mandarin manager: greedyCtcIds on hand-made logits, then whole passes through
 * synthetic models written by the test builders, where tone bursts placed in 1280-sample frames
 * come out as chosen token ids. Further cases cover the told length, the cut to 15 s, file input
 * built from FFmpeg expressions, a missing output at each stage, and downloading into the default
 * folder from a fake hub.
 */
#include "speech/asr-extra/ctc-zh-cn/CtcZhCnManager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "speech/asr-extra/ctc-zh-cn/CtcZhCnConfig.h"
#include "speech/asr/ASRError.h"
#include "testing/AudioFixtures.h"
#include "testing/CtcZhCnModelBuilder.h"
#include "testing/ErrorText.h"
#include "testing/FakeHubEnvironment.h"
#include "testing/FakeModelHub.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/OutputCapture.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::errorText;

namespace fs = std::filesystem;
namespace ml = platform::ml;
using voxl::testing::ctcZhCnTokenText;
using voxl::testing::ToneBurst;

// Rows of V scores, the best of each frame at the given index (-1: all minus infinity).
ml::MLMultiArray logitsWithBest(const std::vector<int>& best, int width) {
  // Shape [1, T, width], matching the [1, T, V] the decoder gives.
  ml::MLMultiArray logits({1, static_cast<std::int64_t>(best.size()), width}, ml::MLMultiArrayDataType::float32);
  float* data = logits.data<float>();
  for (std::size_t t = 0; t < best.size(); ++t)
    for (int v = 0; v < width; ++v)
      data[t * static_cast<std::size_t>(width) + static_cast<std::size_t>(v)] =
          best[t] < 0 ? -std::numeric_limits<float>::infinity() : (v == best[t] ? 2.0f : 0.0f);
  return logits;
}

TEST(CtcZhCnManager, greedyCollapse) {
  struct Case {
    std::vector<int> frames;
    std::vector<std::int64_t> ids;
  };
  // Blank 7 in a vocabulary of 8.
  const Case cases[] = {
      {{3, 3, 7, 3, 5, 5}, {3, 3, 5}},  // a repeat across a blank is emitted twice
      {{7, 7}, {}},
      {{-1, 2}, {0, 2}},  // a frame of minus infinity gives id 0
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.frames));
    // The blank 7 is the last of the 8 ids.
    EXPECT_EQ(CtcZhCnManager::greedyCtcIds(logitsWithBest(c.frames, 8), 7), c.ids);
  }
  // Equal maxima: the lowest index.
  ml::MLMultiArray ties({1, 1, 4}, ml::MLMultiArrayDataType::float32);
  // Four equal scores: the lowest index, 0, wins.
  ties.fill(1.0);
  EXPECT_EQ(CtcZhCnManager::greedyCtcIds(ties, 7), std::vector<std::int64_t>{0});
  EXPECT_EQ(
      errorText([] {
        // A two-dimensional array is refused, and the message carries the array's description.
        CtcZhCnManager::greedyCtcIds(ml::MLMultiArray({1, 4}, ml::MLMultiArrayDataType::float32), 7);
      }),
      "ASR processing failed: Expected ctc_logits of shape [1, T, V], got MLMultiArray float32 [1, 4] strides [4, 1]");
}

class CtcZhCnManagerModels : public ::testing::Test {
 protected:
  // The repository is written and loaded once per test, on first use.
  CtcZhCnManager& manager() {
    if (!manager_) {
      const fs::path folder = voxl::testing::writeCtcZhCnRepository(dir_.path());
      manager_ = std::make_unique<CtcZhCnManager>(ParakeetLanguageModels::load(CtcZhCnConfig::config(), folder));
    }
    return *manager_;
  }

  // Bursts of 100 (frames 2-4), 205 (6-7), 205 (9), 300 (10) and 301 (11).
  static std::vector<float> burstAudio(int totalFrames) {
    // 205 over frames 6-7 and again at frame 9 is two ids, since silent frame 8 lies between; 300
    // and 301 in frames 10 and 11 differ and both appear.
    return voxl::testing::parakeetToneBursts({{.frame = 2, .frames = 3, .token = 100},
                                              {.frame = 6, .frames = 2, .token = 205},
                                              {.frame = 9, .frames = 1, .token = 205},
                                              {.frame = 10, .frames = 1, .token = 300},
                                              {.frame = 11, .frames = 1, .token = 301}},
                                             totalFrames);
  }

  static std::string burstText() {
    // The leading "▁" of 100 is trimmed; the one of 300 becomes a space.
    return ctcZhCnTokenText(100).substr(3) + ctcZhCnTokenText(205) + ctcZhCnTokenText(205) + " " +
           ctcZhCnTokenText(300).substr(3) + ctcZhCnTokenText(301);
  }

  voxl::testing::TempDir dir_;
  std::unique_ptr<CtcZhCnManager> manager_;
};

TEST_F(CtcZhCnManagerModels, transcribesSamples) {
  EXPECT_EQ(manager().maxAudioSamples(), 240000);
  EXPECT_EQ(manager().sampleRate(), 16000);
  // 20 frames is 25,600 samples, all within the 240,000-sample capacity.
  EXPECT_EQ(manager().transcribe(burstAudio(20)), burstText());
  // No samples: nothing is heard and the trimmed text is empty.
  EXPECT_EQ(manager().transcribe(std::vector<float>{}), "");
  // The length the preprocessor is told: frames from 9 on count as silence.
  EXPECT_EQ(manager().transcribe(burstAudio(20), 9 * 1280), ctcZhCnTokenText(100).substr(3) + ctcZhCnTokenText(205));
}

TEST_F(CtcZhCnManagerModels, keepsTheFirstFifteenSeconds) {
  // 20 s: a burst of 400 at 16 s is past the 15 s the models take.
  auto audio = burstAudio(250);
  const auto late = voxl::testing::parakeetToneBursts({{.frame = 200, .frames = 2, .token = 400}}, 250);
  // The late burst is added onto the same samples, so the first 15 s stay unchanged.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] += late[i];
  audio.resize(320000, 0.0f);
  voxl::testing::OutputCapture capture(2);
  EXPECT_EQ(manager().transcribe(audio), burstText());
  // 320,000 - 240,000 = 80,000 samples are dropped.
  EXPECT_NE(capture.text().find("dropping the last 80000 samples"), std::string::npos) << capture.text();
}

TEST_F(CtcZhCnManagerModels, transcribesAnAudioFile) {
  // Bursts of 100 over frames 1-2 and of 250 over frame 4, as FFmpeg expressions.
  // Commas inside a filter argument are escaped for FFmpeg's filter syntax.
  const std::string square = "(2*lt(mod(floor(t*16000)\\,32)\\,16)-1)";
  // 0.08-0.24 s is frames 1-2 and 0.32-0.40 s is frame 4 of 80 ms each; the two bursts differ in
  // amplitude.
  const std::string expression =
      "0.1*between(t\\,0.08\\,0.2399)*" + square + "+0.25*between(t\\,0.32\\,0.3999)*" + square;
  const fs::path file = dir_.path() / "bursts.flac";
  voxl::testing::writeAudioFile(file, {.channels = {expression}, .sampleRate = 16000, .seconds = 1.0});
  EXPECT_EQ(manager().transcribe(file), ctcZhCnTokenText(100).substr(3) + ctcZhCnTokenText(250));
  // A file that does not exist makes the conversion throw.
  EXPECT_ANY_THROW(manager().transcribe(dir_.path() / "missing.wav"));
}

TEST_F(CtcZhCnManagerModels, missingOutputsFail) {
  const std::string header = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
  // Each replacement model copies an input to an output named "other", so the output its stage
  // should give is absent.
  const auto wrong = [&](const std::string& name, const std::string& signature, const std::string& input) {
    return ml::MLModel::load(voxl::testing::writeModelFolder(
        dir_.path() / "wrong", name, header + "m " + signature + " {\n  other = Identity(" + input + ")\n}\n"));
  };
  // A copy of the working models; each case swaps exactly one stage.
  const ParakeetLanguageModels good = manager().models();
  struct Case {
    const char* stage;
    std::string error;
  };
  const Case cases[] = {
      {"preprocessor", "ASR processing failed: Failed to extract mel or mel_length from preprocessor output"},
      {"encoder", "ASR processing failed: Failed to extract encoder_output from encoder"},
      {"decoder", "ASR processing failed: Failed to extract ctc_logits from decoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    ParakeetLanguageModels models = good;
    const std::string stage = c.stage;
    if (stage == "preprocessor")
      models.preprocessor =
          wrong("p", "(float[1, N] audio_signal, int32[1] audio_length) => (float[1, N] other)", "audio_signal");
    if (stage == "encoder")
      models.encoder =
          wrong("e", "(float[1, 1, F] audio_signal, int32[1] length) => (float[1, 1, F] other)", "audio_signal");
    if (stage == "decoder")
      models.decoder = wrong("d", "(float[1, 1, F] encoder_output) => (float[1, 1, F] other)", "encoder_output");
    CtcZhCnManager broken(models);
    // Four frames of audio are enough to reach the broken stage.
    EXPECT_EQ(errorText([&] { broken.transcribe(burstAudio(4)); }), c.error);
  }
}

TEST(CtcZhCnManagerStore, loadFetchesIntoTheDefaultFolder) {
  voxl::testing::TempDir dir;
  voxl::testing::FakeModelHub hub;
  const fs::path source = voxl::testing::writeCtcZhCnRepository(dir.path() / "source");
  voxl::testing::publishFolder(hub, "Orvellan/parakeet-ctc-0.6b-zh-cn-coreml", source);
  // XDG_DATA_HOME points the default model folder into the temporary directory, where the download
  // should land.
  voxl::testing::FakeHubEnvironment env{hub, {{"XDG_DATA_HOME", (dir.path() / "data").string()}}};
  // false selects the 32-bit encoder.
  const auto manager = CtcZhCnManager::load(false);
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "VoxLattice" / "Models" / "parakeet-ctc-zh-cn" / "vocab.json"));
  EXPECT_EQ(manager->models().blankId, 7000);
  // One burst over frames 1-2 collapses to the single id 7.
  const auto audio = voxl::testing::parakeetToneBursts({{.frame = 1, .frames = 2, .token = 7}}, 5);
  EXPECT_EQ(manager->transcribe(audio), ctcZhCnTokenText(7));
}

}  // namespace
}  // namespace VoxLattice
