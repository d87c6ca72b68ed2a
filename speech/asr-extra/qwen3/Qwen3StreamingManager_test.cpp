#include "speech/asr-extra/qwen3/Qwen3StreamingManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "testing/ErrorText.h"
#include "testing/Qwen3ModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using voxl::testing::errorText;

using platform::ml::MLComputeUnits;

std::vector<float> seconds(double s) { return std::vector<float>(static_cast<std::size_t>(s * 16000), 0.0f); }

// Silence answers one word per encoder frame (see Qwen3AsrManager_test).
long words(const std::string& text) { return text.empty() ? 0 : std::count(text.begin(), text.end(), ' ') + 1; }

class Qwen3Streaming : public ::testing::Test {
 protected:
  void SetUp() override { voxl::testing::writeQwen3Bundle(dir_.path()); }
  std::shared_ptr<Qwen3AsrManager> loaded() {
    auto asr = std::make_shared<Qwen3AsrManager>();
    asr->loadModels(dir_.path(), MLComputeUnits::cpuOnly);
    return asr;
  }

  voxl::testing::TempDir dir_;
};

TEST_F(Qwen3Streaming, updatesEveryTwoSecondsAndFinishes) {
  Qwen3StreamingManager stream(loaded());
  std::vector<double> updates;
  for (int i = 1; i <= 13; ++i) {
    SCOPED_TRACE(i);
    const auto result = stream.addAudio(seconds(0.5));
    if (!result) continue;
    updates.push_back(result->audioDuration);
    EXPECT_FALSE(result->isFinal);
    EXPECT_EQ(words(result->transcript), 13 * (i / 2));  // the whole buffer each time
    EXPECT_EQ(stream.currentTranscript(), result->transcript);
  }
  EXPECT_EQ(updates, (std::vector<double>{2.0, 4.0, 6.0}));
  // 0.5 s pending: a last pass over all 6.5 s.
  const auto last = stream.finish();
  EXPECT_TRUE(last.isFinal);
  EXPECT_EQ(last.audioDuration, 6.5);
  EXPECT_EQ(words(last.transcript), 13 * 6 + 7);  // 650 mel frames: six windows and ceil(50 / 8)
  const auto again = stream.finish();
  EXPECT_EQ(again, (Qwen3StreamingResult{"", 0.0, true}));
}

TEST_F(Qwen3Streaming, thresholdsTrimAndFinishWithoutNewAudio) {
  Qwen3StreamingManager stream(loaded());
  EXPECT_FALSE(stream.addAudio(seconds(1.5)));
  const auto update = stream.addAudio(seconds(0.6));
  ASSERT_TRUE(update);
  EXPECT_DOUBLE_EQ(update->audioDuration, 2.1);
  // Nothing new since: finish reports the last transcript as it is.
  const auto final = stream.finish();
  EXPECT_EQ(final.transcript, update->transcript);
  EXPECT_TRUE(final.isFinal);

  // 31 s: the buffer keeps the newest 30 s.
  const auto trimmed = stream.addAudio(seconds(31.0));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->audioDuration, 30.0);
  EXPECT_EQ(stream.currentAudioDuration(), 30.0);
  // 390 placeholders make a prompt of 405: the token budget (107) ends it.
  EXPECT_EQ(words(trimmed->transcript), 107);
  stream.reset();
  EXPECT_EQ(stream.currentAudioDuration(), 0.0);
  EXPECT_EQ(stream.currentTranscript(), "");

  // Below the one-second minimum: no pass at all.
  stream.addAudio(seconds(0.5));
  EXPECT_EQ(stream.finish(), (Qwen3StreamingResult{"", 0.5, true}));

  stream.configure({.minAudioSeconds = 0.2,
                    .chunkSeconds = 0.25,
                    .maxAudioSeconds = 1.0,
                    .language = Qwen3AsrConfig::Language::english});
  const auto small = stream.addAudio(seconds(0.25));
  ASSERT_TRUE(small);
  EXPECT_EQ(words(small->transcript), 4);  // ceil(25 / 8) encoder frames
}

TEST(Qwen3StreamingConfig, durationsOutOfRangeAreRefused) {
  using Field = double Qwen3StreamingConfig::*;
  struct Case {
    const char* name;
    Field field;
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"maxAudioSeconds", &Qwen3StreamingConfig::maxAudioSeconds, -1.0, "-1.0"},
      {"maxAudioSeconds", &Qwen3StreamingConfig::maxAudioSeconds, std::nan(""), "nan"},
      {"maxAudioSeconds", &Qwen3StreamingConfig::maxAudioSeconds, 1e300, "1e+300"},
      {"minAudioSeconds", &Qwen3StreamingConfig::minAudioSeconds, -inf, "-inf"},
      {"minAudioSeconds", &Qwen3StreamingConfig::minAudioSeconds, 86400.5, "86400.5"},
      {"chunkSeconds", &Qwen3StreamingConfig::chunkSeconds, inf, "inf"},
      {"chunkSeconds", &Qwen3StreamingConfig::chunkSeconds, -0.5, "-0.5"},
  };
  Qwen3StreamingManager stream(std::make_shared<Qwen3AsrManager>());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.text);
    Qwen3StreamingConfig config;
    config.*c.field = c.value;
    const std::string expected =
        std::string("Invalid input: ") + c.name + " must be between 0 and 86400.0 seconds, got " + c.text;
    EXPECT_EQ(errorText([&] { stream.configure(config); }), expected);
    EXPECT_EQ(errorText([&] { Qwen3StreamingManager(nullptr, config); }), expected);
  }
  // The refusals left the defaults in force: a second of audio is not enough for a pass
  // (which would fail, the recogniser having no models). The bounds themselves are fine.
  EXPECT_FALSE(stream.addAudio(seconds(1.0)));
  EXPECT_NO_THROW(stream.configure({.minAudioSeconds = 0.0, .chunkSeconds = 86400.0, .maxAudioSeconds = 0.0}));
}

TEST_F(Qwen3Streaming, aFailedPassKeepsTheAudioForTheNextCall) {
  auto asr = std::make_shared<Qwen3AsrManager>();  // no models yet
  Qwen3StreamingManager stream(asr);
  EXPECT_FALSE(stream.addAudio(seconds(1.0)));
  EXPECT_EQ(errorText([&] { stream.addAudio(seconds(1.0)); }), "Generation failed: Models not loaded");
  EXPECT_EQ(stream.currentAudioDuration(), 2.0);
  EXPECT_EQ(errorText([&] { stream.finish(); }), "Generation failed: Models not loaded");
  EXPECT_EQ(stream.currentAudioDuration(), 2.0);

  asr->loadModels(dir_.path(), MLComputeUnits::cpuOnly);
  const auto retried = stream.addAudio({});
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->audioDuration, 2.0);
  EXPECT_EQ(words(retried->transcript), 26);
}

}  // namespace
}  // namespace VoxLattice
