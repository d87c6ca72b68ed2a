/*
 * Checks the message and Kind of every ZododiVavError factory against exact texts, and checks the
 * extra values two of them carry. It also checks the variant mappings against the constants. The
 * errors sit in one table with one row per factory. The variant test covers both directions of the
 * name conversion and each choice made per variant.
 */
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"

#include <gtest/gtest.h>

#include "speech/tts/voices/kokoro/common/ZododiVavConstants.h"
#include "speech/tts/voices/kokoro/common/ZododiVavVariant.h"

namespace VoxLattice {
namespace {

TEST(ZododiVavError, messages) {
  struct Case {
    ZododiVavError error;
    ZododiVavError::Kind kind;
    const char* message;
  };
  // There are twelve rows, one per factory, each with sample arguments and the full text its
  // what() must return.
  const Case cases[] = {
      {ZododiVavError::modelNotLoaded("KokoroTail.mlmodelc"), ZododiVavError::Kind::modelNotLoaded,
       "ZododiVav model 'KokoroTail.mlmodelc' not loaded. Call initialize() first."},
      {ZododiVavError::downloadFailed("Invalid voice name: !!"), ZododiVavError::Kind::downloadFailed,
       "ZododiVav download failed: Invalid voice name: !!"},
      {ZododiVavError::vocabMissing("/m/vocab.json"), ZododiVavError::Kind::vocabMissing,
       "ZododiVav vocab.json not found at /m/vocab.json."},
      {ZododiVavError::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"),
       ZododiVavError::Kind::vocabParseFailed,
       "ZododiVav vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
      {ZododiVavError::voicePackMissing("/m/af.bin"), ZododiVavError::Kind::voicePackMissing,
       "ZododiVav voice pack not found at /m/af.bin."},
      {ZododiVavError::invalidVoicePack("x"), ZododiVavError::Kind::invalidVoicePack,
       "ZododiVav voice pack is invalid: x"},
      {ZododiVavError::phonemeSequenceTooLong(600), ZododiVavError::Kind::phonemeSequenceTooLong,
       "ZododiVav phoneme sequence has 600 characters (max 510)."},
      {ZododiVavError::inputProcessingFailed("(empty input)"), ZododiVavError::Kind::inputProcessingFailed,
       "ZododiVav input processing failed: (empty input)"},
      {ZododiVavError::acousticFramesExceedCap(2001, 2000), ZododiVavError::Kind::acousticFramesExceedCap,
       "ZododiVav PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input."},
      {ZododiVavError::predictionFailed("vocoder", std::make_exception_ptr(std::runtime_error("bad input"))),
       ZododiVavError::Kind::predictionFailed, "ZododiVav stage 'vocoder' failed: bad input"},
      {ZododiVavError::unexpectedOutputShape("tail", "MLMultiArray for 'audio'", "nil"),
       ZododiVavError::Kind::unexpectedOutputShape,
       "ZododiVav stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil)."},
      {ZododiVavError::audioConversionFailed("rate"), ZododiVavError::Kind::audioConversionFailed,
       "ZododiVav audio conversion failed: rate"},
  };
  // SCOPED_TRACE labels each failure with the expected message, because every row runs through the
  // same two checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.message);
  }
  // The wrapped exception keeps its own type: rethrowing it gives std::invalid_argument, not a
  // ZododiVavError.
  const auto prediction =
      ZododiVavError::predictionFailed("albert", std::make_exception_ptr(std::invalid_argument("shape")));
  EXPECT_THROW(std::rethrow_exception(prediction.underlying()), std::invalid_argument);
  // cap() reads the second number that acousticFramesExceedCap stores.
  EXPECT_EQ(ZododiVavError::acousticFramesExceedCap(2001, 2000).cap(), 2000);
}

TEST(ZododiVavVariant, rawValuesAndSelections) {
  EXPECT_EQ(zododiVavVariantFromRawValue("english"), ZododiVavVariant::english);
  EXPECT_EQ(zododiVavVariantFromRawValue("mandarin"), ZododiVavVariant::mandarin);
  // Matching is exact, so a capitalised name and an empty string both give no variant.
  EXPECT_EQ(zododiVavVariantFromRawValue("English"), std::nullopt);
  EXPECT_EQ(zododiVavVariantFromRawValue(""), std::nullopt);
  // english comes first, and this is the order in which zododiVavVariantFromRawValue searches.
  EXPECT_EQ(kAllZododiVavVariants[0], ZododiVavVariant::english);
  EXPECT_EQ(rawValue(ZododiVavVariant::mandarin), "mandarin");
  EXPECT_EQ(repo(ZododiVavVariant::english), Repo::zododiVav);
  EXPECT_EQ(repo(ZododiVavVariant::mandarin), Repo::zododiVavZh);
  // The default voices written into the functions must match the constants, "af_heart" and
  // "zf_001".
  EXPECT_EQ(defaultVoice(ZododiVavVariant::english), ZododiVavConstants::defaultVoice);
  EXPECT_EQ(defaultVoice(ZododiVavVariant::mandarin), ZododiVavConstants::defaultVoiceMandarin);
  EXPECT_FALSE(useVoicesSubdir(ZododiVavVariant::english));
  EXPECT_TRUE(useVoicesSubdir(ZododiVavVariant::mandarin));
  // This leaves room for exactly the begin and end ids around the longest phoneme sequence: 512 =
  // 510 + 2.
  static_assert(ZododiVavConstants::maxInputTokens == ZododiVavConstants::maxPhonemeLength + 2);
}

}  // namespace
}  // namespace VoxLattice
