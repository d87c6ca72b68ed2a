/*
 * Pins the exact what() text and kind of every MagpieError factory, and the payload accessors for
 * the cases that carry one. A second test checks the voice's small value types: language codes,
 * speaker indices and names, the default synthesis options and the duration of a result.
 */
#include "speech/tts/magpie/MagpieError.h"

#include <gtest/gtest.h>

#include "speech/tts/magpie/MagpieLanguage.h"
#include "speech/tts/magpie/MagpieSpeaker.h"
#include "speech/tts/magpie/MagpieSynthesisOptions.h"
#include "speech/tts/magpie/MagpieSynthesisResult.h"

namespace VoxLattice {
namespace {

// Messages are compared in full, so any wording change in a factory must be mirrored here.
TEST(MagpieError, everyCaseRendersItsMessage) {
  struct Case {
    MagpieError error;
    MagpieError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {MagpieError::modelFileNotFound("speaker_3.npy"), MagpieError::Kind::modelFileNotFound,
       "Magpie model file not found: speaker_3.npy"},
      {MagpieError::corruptedModel("decoder_step.mlmodelc", "bad graph"), MagpieError::Kind::corruptedModel,
       "Magpie model appears corrupted: decoder_step.mlmodelc (bad graph)"},
      {MagpieError::downloadFailed("offline"), MagpieError::Kind::downloadFailed, "Magpie download failed: offline"},
      {MagpieError::invalidConstants("x"), MagpieError::Kind::invalidConstants, "Magpie constants invalid: x"},
      {MagpieError::unsupportedLanguage("xx"), MagpieError::Kind::unsupportedLanguage,
       "Magpie does not support language code: xx"},
      {MagpieError::tokenizerDataMissing("en", "f.json"), MagpieError::Kind::tokenizerDataMissing,
       "Tokenizer data missing for en: f.json"},
      {MagpieError::textTooLong(300, 256), MagpieError::Kind::textTooLong,
       "Text produced 300 tokens; Magpie accepts at most 256."},
      {MagpieError::invalidNpyFile("a.npy", "file too small"), MagpieError::Kind::invalidNpyFile,
       "Invalid .npy file at a.npy: file too small"},
      {MagpieError::inferenceFailed("synthesize", "no audio frames generated"), MagpieError::Kind::inferenceFailed,
       "Magpie synthesize inference failed: no audio frames generated"},
      {MagpieError::invalidSpeakerIndex(7), MagpieError::Kind::invalidSpeakerIndex,
       "Invalid Magpie speaker index 7 (valid range: 0..<5)."},
      {MagpieError::notInitialized(), MagpieError::Kind::notInitialized,
       "Magpie TTS manager has not been initialized. Call initialize() first."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.message);
  }
  // textTooLong keeps the token count in number(), and tokenizerDataMissing keeps the language in
  // first() and the file in second().
  EXPECT_EQ(MagpieError::textTooLong(257, 256).number(), 257);
  EXPECT_EQ(MagpieError::tokenizerDataMissing("de", "g.json").first(), "de");
  EXPECT_EQ(MagpieError::tokenizerDataMissing("de", "g.json").second(), "g.json");
}

TEST(MagpieValues, languagesSpeakersOptionsAndResults) {
  // Every language must round-trip through its raw code.
  for (const MagpieLanguage language : allMagpieLanguages) EXPECT_EQ(magpieLanguage(rawValue(language)), language);
  EXPECT_EQ(magpieLanguage("zh"), MagpieLanguage::mandarin);
  // Lookup needs the exact code: an uppercase code, a region suffix or an unknown code gives
  // nullopt.
  for (const char* code : {"EN", "en-US", "", "zz"}) EXPECT_EQ(magpieLanguage(code), std::nullopt) << code;

  // Speakers are indexed 0 to 4, so 5 and -1 fall outside.
  EXPECT_EQ(magpieSpeaker(4), MagpieSpeaker::leo);
  EXPECT_EQ(displayName(MagpieSpeaker::leo), "Leo");
  EXPECT_EQ(displayName(MagpieSpeaker::john), "John");
  EXPECT_EQ(magpieSpeaker(5), std::nullopt);
  EXPECT_EQ(magpieSpeaker(-1), std::nullopt);
  EXPECT_EQ(rawValue(MagpieSpeaker::jason), 3);

  const MagpieSynthesisOptions& options = MagpieSynthesisOptions::defaults();
  EXPECT_EQ(options.seed, std::nullopt);
  EXPECT_TRUE(options.peakNormalize);
  EXPECT_TRUE(options.allowIpaOverride);
  EXPECT_EQ(options.cfgScale, 1.0f);
  EXPECT_EQ(options.temperature, 0.6f);
  EXPECT_EQ(options.topK, 80);
  EXPECT_EQ(options.maxSteps, 500);
  EXPECT_EQ(options.minFrames, 4);

  MagpieSynthesisResult result{.samples = std::vector<float>(22050), .sampleRate = 22050};
  // Duration is samples divided by sample rate, 22050 / 22050 = 1.0 s; a zero rate gives 0 instead
  // of dividing by zero.
  EXPECT_EQ(result.durationSeconds(), 1.0);
  result.sampleRate = 0;
  EXPECT_EQ(result.durationSeconds(), 0.0);
}

}  // namespace
}  // namespace VoxLattice
