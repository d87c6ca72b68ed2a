#include "speech/asr-extra/qwen3/Qwen3AsrManager.h"

#include <gtest/gtest.h>

#include "speech/asr-extra/qwen3/Qwen3AsrError.h"
#include "testing/ErrorText.h"
#include "testing/Qwen3ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::errorText;

namespace fs = std::filesystem;
using platform::ml::MLComputeUnits;
using voxl::testing::qwen3ByteLevel;

// A mel of `frames` frames whose band 0 carries ids[k] at the mel frame of encoder frame
// k (frame 8 j of each 100-frame window); ids run out as 0.
Qwen3AsrManager::MelSpectrogram melCarrying(const std::vector<float>& ids, int frames) {
  Qwen3AsrManager::MelSpectrogram mel(128, std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
  std::size_t k = 0;
  for (int start = 0; start < frames; start += 100) {
    const int n = std::min(100, frames - start);
    const int kept = n == 100 ? 13 : (n + 7) / 8;
    for (int j = 0; j < kept && k < ids.size(); ++j) mel[0][static_cast<std::size_t>(start + 8 * j)] = ids[k++];
  }
  return mel;
}

std::string wordsOf(const std::vector<float>& ids, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? " w" : "w") + std::to_string(static_cast<int>(ids[i]));
  return text;
}

class Qwen3AsrManagerModels : public ::testing::Test {
 protected:
  Qwen3AsrManager& manager(const voxl::testing::Qwen3BundleOptions& options = {}) {
    const fs::path folder = dir_.path() / std::to_string(count_++);
    voxl::testing::writeQwen3Bundle(folder, options);
    managers_.push_back(std::make_unique<Qwen3AsrManager>());
    managers_.back()->loadModels(folder, MLComputeUnits::cpuOnly);
    return *managers_.back();
  }

  voxl::testing::TempDir dir_;
  int count_ = 0;
  std::vector<std::unique_ptr<Qwen3AsrManager>> managers_;
};

TEST_F(Qwen3AsrManagerModels, thirtySecondsSpellTheWrittenIdsUpToTheBudget) {
  std::vector<float> ids;
  for (int k = 0; k < 390; ++k) ids.push_back(static_cast<float>(1000 + k));
  auto& asr = manager();
  // 3000 mel frames: 390 encoder frames, a 413-token English prompt, 99 tokens of budget.
  EXPECT_EQ(asr.transcribe(melCarrying(ids, 3000), std::string("en"), 512), wordsOf(ids, 99));
  EXPECT_EQ(asr.transcribe(melCarrying(ids, 3000), std::string("en"), 5), wordsOf(ids, 5));
  // A fresh decoder state for every transcription: the same answer again.
  EXPECT_EQ(asr.transcribe(melCarrying(ids, 3000), std::string("English"), 1), "w1000");
  EXPECT_EQ(errorText([&] { asr.transcribe(melCarrying(ids, 3000), std::string("en"), 0); }),
            "Generation failed: Prompt length 413 exceeds cache capacity 512");
  // 3764 mel frames: 37 windows of 13 and 8 more, 489 placeholders, an English prompt of 512.
  EXPECT_EQ(Qwen3AsrManager::encoderFrameCount(3764), 489);
  EXPECT_EQ(errorText([&] { asr.transcribe(melCarrying(ids, 3764), std::string("en"), 512); }),
            "Generation failed: Prompt length 512 exceeds cache capacity 512");
}

TEST_F(Qwen3AsrManagerModels, languageHintsShapeThePrompt) {
  // 480 placeholders: a prompt of 495 without an instruction (17 tokens of budget), 503
  // with the English one (9 tokens).
  std::vector<float> ids;
  for (int k = 0; k < 480; ++k) ids.push_back(static_cast<float>(1000 + k));
  const auto mel = melCarrying(ids, 3696);
  auto& asr = manager();
  struct Case {
    std::optional<std::string> hint;
    std::size_t tokens;
  };
  const Case cases[] = {{"English", 9}, {"en", 9}, {"xx", 17}, {std::nullopt, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint.value_or("(none)"));
    EXPECT_EQ(asr.transcribe(mel, c.hint, 512), wordsOf(ids, c.tokens));
  }
}

TEST_F(Qwen3AsrManagerModels, samplesAndShortAudio) {
  Qwen3AsrManager empty;
  EXPECT_EQ(errorText([&] { empty.transcribe(std::vector<float>(16000), std::string("en"), 10); }),
            "Generation failed: Models not loaded");
  auto& asr = manager();
  EXPECT_EQ(errorText([&] { asr.transcribe(std::vector<float>(159), std::string("en"), 10); }),
            "Generation failed: Audio too short to extract mel spectrogram");
  // Silence carries no id (its mel is -1.5): every audio frame answers id 0, so the
  // count of words is the count of encoder frames.
  auto words = [](const std::string& text) { return text.empty() ? 0 : std::count(text.begin(), text.end(), ' ') + 1; };
  EXPECT_EQ(words(asr.transcribe(std::vector<float>(160), std::string("en"), 512)), 1);
  EXPECT_EQ(words(asr.transcribe(std::vector<float>(16000), Qwen3AsrConfig::Language::english, 512)), 13);
  EXPECT_EQ(words(asr.transcribe(std::vector<float>(8000), std::string("en"), 512)), 7);
}

TEST_F(Qwen3AsrManagerModels, detokenisation) {
  auto& asr = manager({.extraVocabulary = {{qwen3ByteLevel("\xE4\xB8\xAD"), 3001},
                                           {"\xC3\xBF"
                                            "ab",
                                            3002}}});
  struct Case {
    std::vector<float> ids;
    std::string text;
  };
  const Case cases[] = {
      {{100, 151704, 200}, "w200"},  // only what follows the marker
      {{100, 200}, "w100 w200"},
      {{3001, 3001}, "\xE4\xB8\xAD\xE4\xB8\xAD"},  // multi-byte UTF-8 from byte-level pieces
      {{3002, 100}, "abw100"},  // 0xFF is no UTF-8: the ASCII characters of the pieces ("Ġ" too goes)
      {{151643, 100}, ""},      // a stop id first: nothing
      {{9999}, ""},             // ids without a piece are skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One encoder frame per id: a last window of 8 mel frames per id.
    const int frames = 8 * static_cast<int>(c.ids.size());
    EXPECT_EQ(asr.transcribe(melCarrying(c.ids, frames), std::nullopt, 512), c.text);
  }
}

TEST_F(Qwen3AsrManagerModels, faultyModelOutputsFail) {
  const auto mel = melCarrying({100, 101}, 16);
  EXPECT_EQ(errorText([&] { manager({.logitsCount = 1000}).transcribe(mel, std::nullopt, 10); }),
            "Decoder failed: expected 151936 logits, got 1000");
  EXPECT_EQ(
      errorText([&] { manager({.encoderFramesPerWindow = 12}).transcribe(melCarrying({1}, 100), std::nullopt, 10); }),
      "Audio encoder failed: audio_features holds 12288 values, 13312 needed");  // a full window wants 13
  EXPECT_EQ(errorText([&] { manager({.encoderOutputName = "features"}).transcribe(mel, std::nullopt, 10); }),
            "Audio encoder failed: No audio_features output");
  EXPECT_EQ(errorText([&] { manager({.logitsName = "scores"}).transcribe(mel, std::nullopt, 10); }),
            "Decoder failed: Missing logits from stateful decoder");
  EXPECT_EQ(manager({.float16Logits = true}).transcribe(mel, std::nullopt, 10), "w100 w101");
}

}  // namespace
}  // namespace VoxLattice
