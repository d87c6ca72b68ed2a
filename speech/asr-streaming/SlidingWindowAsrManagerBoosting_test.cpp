// Vocabulary boosting of the sliding-window recogniser, against one recording that drives
// both the batch models (frame magnitudes) and the CTC companion models (sample signs).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "speech/asr-streaming/SlidingWindowAsrManager.h"
#include "testing/CtcModelBuilder.h"
#include "testing/MonoBuffer.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/ScopedEnvironment.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::monoBuffer;

namespace fs = std::filesystem;
using voxl::testing::TempDir;

constexpr std::int64_t kRate = 16000;
constexpr std::int64_t kFrame = 1280;

// 14 s: the batch models hear token 246 ("ceg") at 4 s; the CTC models hear `spoken`
// inside that word.
std::vector<float> recording(std::string_view spoken) {
  std::vector<float> audio(14 * kRate, 0.0f);
  const auto burst = voxl::testing::parakeetToneBursts({{.frame = 0, .frames = 12, .token = 246}}, 12);
  std::copy(burst.begin(), burst.end(), audio.begin() + 50 * kFrame);
  voxl::testing::ctcSignTokens(audio, voxl::testing::ctcWordBursts(spoken, 66));
  return audio;
}

CustomVocabularyContext vocabularyOf(const std::string& term, int fillers, float minSimilarity) {
  CustomVocabularyContext vocabulary;
  vocabulary.minSimilarity = minSimilarity;
  vocabulary.terms.emplace_back(term, std::nullopt, std::nullopt, std::nullopt, voxl::testing::ctcLetterTokens(term));
  // Terms without token ids count for the size only.
  for (int i = 0; i < fillers; ++i) vocabulary.terms.emplace_back("filler" + std::string(1, char('a' + i)));
  return vocabulary;
}

struct Boosted {
  TempDir dir;
  voxl::testing::ScopedEnvironment env{{{"XDG_DATA_HOME", (dir.path() / "data").string()}}};
  CtcModels ctc;
  std::shared_ptr<SlidingWindowAsrManager> manager;

  explicit Boosted(double minContext = 10.0) {
    const fs::path repo = voxl::testing::writeParakeetRepository(dir.path() / "models");
    const fs::path ctcFolder = voxl::testing::writeCtcCompanionFolder(
        CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m), {.signedLevels = true});
    ctc = CtcModels::loadDirect(ctcFolder, CtcModelVariant::ctc110m);
    SlidingWindowAsrConfig config = SlidingWindowAsrConfig::streaming();
    config.confirmationThreshold = 0.75;  // the test joint's tokens come out just below 0.8
    config.minContextForConfirmation = minContext;
    manager = std::make_shared<SlidingWindowAsrManager>(config);
    manager->loadModels(AsrModels::load(repo, std::nullopt, AsrModelVersion::v3));
  }

  // Streams the recording and returns the final text and every update's text.
  std::pair<std::string, std::vector<SlidingWindowTranscriptionUpdate>> run(std::string_view spoken) {
    manager->startStreaming(AudioSource::microphone);
    auto updates = manager->transcriptionUpdates();
    const auto audio = recording(spoken);
    for (std::size_t at = 0; at < audio.size(); at += kRate)
      manager->streamAudio(monoBuffer(std::span(audio).subspan(at, std::min<std::size_t>(kRate, audio.size() - at))));
    std::string text = manager->finish();
    std::vector<SlidingWindowTranscriptionUpdate> all;
    while (auto update = updates->tryNext()) all.push_back(std::move(*update));
    return {text, all};
  }
};

TEST(SlidingWindowAsrManagerBoosting, rescoresConfirmedWindowsBySizeAndSimilarityRules) {
  // "ceg" against "cexh" is 0.5 similar, against "cegh" 0.75.
  struct Case {
    const char* name;
    const char* term;
    int fillers;
    float minSimilarity;
    double minContext;
    const char* expected;
  };
  const Case cases[] = {
      {"10 terms: 0.5 suffices", "cexh", 9, 0.4f, 10.0, "cexh"},
      {"11 terms: 0.6 needed", "cexh", 10, 0.4f, 10.0, "ceg"},
      {"the vocabulary's own 0.7 is kept", "cegh", 0, 0.7f, 10.0, "cegh"},
      {"the vocabulary's own 0.8 is kept", "cegh", 0, 0.8f, 10.0, "ceg"},
      {"an unconfirmed window is not rescored", "cexh", 0, 0.4f, 100.0, "ceg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boosted b(c.minContext);
    b.manager->configureVocabularyBoosting(vocabularyOf(c.term, c.fillers, c.minSimilarity), b.ctc);
    const auto [text, updates] = b.run(c.term);
    ASSERT_EQ(updates.size(), 2u);  // the window with the word, then the silent rest
    EXPECT_EQ(updates[0].text, c.expected);
    EXPECT_EQ(updates[0].tokenIds, std::vector<int>{246});  // tokens stay as decoded
    // The silent last window is never confirmed; the rescored text survives it.
    EXPECT_FALSE(updates[1].isConfirmed);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(SlidingWindowAsrManagerBoosting, aFailedReconfigurationKeepsTheEarlierSettings) {
  Boosted b;
  b.manager->configureVocabularyBoosting(vocabularyOf("cexh", 0, 0.4f), b.ctc);
  // No tokenizer in the other variant's folder.
  CtcModels other = b.ctc;
  other.variant = CtcModelVariant::ctc06b;
  EXPECT_ANY_THROW(b.manager->configureVocabularyBoosting(vocabularyOf("cegh", 10, 0.9f), other));
  const auto [text, updates] = b.run("cexh");
  EXPECT_EQ(text, "cexh");
}

}  // namespace
}  // namespace VoxLattice
