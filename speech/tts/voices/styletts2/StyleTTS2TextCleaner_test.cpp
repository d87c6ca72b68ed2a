/*
 * Pins down four StyleTTS2 pieces by their outputs: the symbol table and text encoder, the Karras
 * noise schedule, the seeded Gaussian noise source, and the error factories' kinds and messages.
 * Each test builds a table of cases and checks every one, so a change in an id, a number or a word
 * of a message fails the named case. The tests share no state and can run in any order.
 */
#include "speech/tts/voices/styletts2/StyleTTS2TextCleaner.h"

#include <gtest/gtest.h>

#include <set>

#include "speech/tts/voices/styletts2/StyleTTS2DiffusionSchedule.h"
#include "speech/tts/voices/styletts2/StyleTTS2Error.h"
#include "speech/tts/voices/styletts2/StyleTTS2NoiseSource.h"

namespace VoxLattice {
namespace {

TEST(StyleTTS2TextCleaner, tableHas177DistinctSymbolsAtTheirIds) {
  const auto& symbols = StyleTTS2TextCleaner::symbols();
  // 177 entries, all distinct, and a dictionary of the same size: a duplicate symbol would
  // collapse two ids into one dictionary key and shrink it.
  ASSERT_EQ(symbols.size(), 177u);
  EXPECT_EQ(std::set<std::string>(symbols.begin(), symbols.end()).size(), 177u);
  EXPECT_EQ(StyleTTS2TextCleaner::dictionary().size(), 177u);
  // The sampled ids fix the layout: padding "$" at 0, space at 16, uppercase A–Z at 17–42 and
  // lowercase a–z at 43–68, so 'h' is 43 + 7 = 50.
  const std::pair<int, std::string> spots[] = {
      {0, "$"},         {1, ";"},        {9, "\u2014"},   {16, " "},       {17, "A"},       {42, "Z"},
      {43, "a"},        {68, "z"},       {69, "\u0251"},  {83, "\u0259"},  {92, "\u0261"},  {112, "\u014B"},
      {131, "\u0283"},  {147, "\u0292"}, {156, "\u02C8"}, {158, "\u02D0"}, {168, "\u02DE"}, {173, "\u2198"},
      {174, "'\u0329"}, {175, "'"},      {176, "\u1D7B"}};
  for (const auto& [id, symbol] : spots) EXPECT_EQ(symbols[static_cast<size_t>(id)], symbol) << id;
}

TEST(StyleTTS2TextCleaner, encodesCharactersAndSkipsTheRest) {
  struct Case {
    const char* text;
    bool pad;
    std::vector<std::int32_t> ids;
  };
  // Characters outside the table are dropped rather than failing, and pad true prepends id 0 even
  // for empty text. Matching takes a character together with its combining marks after canonical
  // composition: "c" + U+0327 composes to the entry at 78, while "n" + U+0329 matches no entry and
  // loses the n as well.
  const Case cases[] = {
      {"h\u0259", true, {0, 50, 83}},
      {"h\u0259", false, {50, 83}},
      {"", true, {0}},
      {"", false, {}},
      {"a1-\tb\u00E4\u00E9c", false, {43, 44, 45}},  // digits, hyphen, tab, ä, é vanish
      {"n\u0329", false, {}},                        // a letter with a combining mark is no symbol
      {"'\u0329'", false, {174, 175}},
      {"c\u0327", false, {78}},                       // canonically equivalent to ç
      {"\"\u201C\u201D\u2019", false, {11, 14, 15}},  // U+2019 is no symbol
      {"\u02C8h\u0259 l\u02D0", false, {156, 50, 83, 16, 54, 158}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StyleTTS2TextCleaner::encode(c.text, c.pad), c.ids);
  }
}

// The sigmas follow the Karras schedule with the fourth argument as exponent, then a 0 appended:
// for 5 steps, sigma 1 = (3^(1/9) + (1e-4^(1/9) − 3^(1/9)) / 4)^9 ≈ 0.5579. Two steps give just
// the maximum and the minimum, and one step is rejected.
TEST(StyleTTS2DiffusionSchedule, karrasSigmasFallFromMaxToMinThenZero) {
  const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(5, 1e-4, 3.0, 9.0);
  const double expected[] = {3.0, 0.55791, 0.070362, 0.0047578, 0.0001, 0.0};
  ASSERT_EQ(sigmas.size(), 6u);
  // Relative tolerance of 1e-4, plus 1e-12 so the exact zero at the end still matches.
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-4 + 1e-12) << i;
  const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.5, 2.0, 7.0);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_NEAR(two[0], 2.0, 1e-12);
  EXPECT_NEAR(two[1], 0.5, 1e-12);
  EXPECT_EQ(two[2], 0.0);
  EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.5, 2.0, 7.0), std::invalid_argument);
}

// Seeds 42 and 0 must reproduce their first three draws to within 1e-4.
TEST(StyleTTS2NoiseSource, seedsGiveTheirKnownSequences) {
  struct Case {
    std::uint64_t seed;
    float first[3];
  };
  const Case cases[] = {{42, {0.41472f, -0.89189f, 1.72959f}}, {0, {-0.53838f, 0.87157f, -0.17876f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    StyleTTS2NoiseSource noise(c.seed);
    for (const float value : c.first) EXPECT_NEAR(noise.nextGaussian(), value, 1e-4);
  }
  // Seed 0 maps to the state shown, so seeding 0 and seeding that state must give equal sequences.
  EXPECT_EQ(StyleTTS2NoiseSource(0).state(), 0xdeadbeefcafebabeULL);
  StyleTTS2NoiseSource zero(0);
  StyleTTS2NoiseSource same(0xdeadbeefcafebabeULL);
  StyleTTS2NoiseSource single(7);
  // nextGaussianArray(n) must equal n successive nextGaussian calls on a fresh source of the same
  // seed; a count of 0 gives an empty array and a negative count throws.
  const auto array = StyleTTS2NoiseSource(7).nextGaussianArray(5);
  EXPECT_EQ(zero.nextGaussianArray(300), same.nextGaussianArray(300));
  ASSERT_EQ(array.size(), 5u);
  for (const float value : array) EXPECT_EQ(value, single.nextGaussian());
  EXPECT_TRUE(StyleTTS2NoiseSource(1).nextGaussianArray(0).empty());
  EXPECT_THROW(StyleTTS2NoiseSource(1).nextGaussianArray(-1), std::invalid_argument);
}

TEST(StyleTTS2Error, everyCaseRendersItsMessage) {
  struct Case {
    StyleTTS2Error error;
    StyleTTS2Error::Kind kind;
    const char* message;
  };
  // The noBucketAvailable message names a maximum of 256 that it does not receive as an argument.
  const Case cases[] = {
      {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), StyleTTS2Error::Kind::modelFileNotFound,
       "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
      {StyleTTS2Error::corruptedModel("x.mlmodelc", "bad graph"), StyleTTS2Error::Kind::corruptedModel,
       "StyleTTS2 model appears corrupted: x.mlmodelc (bad graph)"},
      {StyleTTS2Error::downloadFailed("offline"), StyleTTS2Error::Kind::downloadFailed,
       "StyleTTS2 download failed: offline"},
      {StyleTTS2Error::unsupportedReferenceAudio("no file"), StyleTTS2Error::Kind::unsupportedReferenceAudio,
       "StyleTTS2 reference audio could not be loaded: no file"},
      {StyleTTS2Error::textTooLong(300, 256), StyleTTS2Error::Kind::textTooLong,
       "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
      {StyleTTS2Error::noBucketAvailable(300), StyleTTS2Error::Kind::noBucketAvailable,
       "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
      {StyleTTS2Error::phonemizationFailed("nothing"), StyleTTS2Error::Kind::phonemizationFailed,
       "StyleTTS2 phonemization failed: nothing"},
      {StyleTTS2Error::inferenceFailed("bert", "boom"), StyleTTS2Error::Kind::inferenceFailed,
       "StyleTTS2 bert inference failed: boom"},
      {StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, 64]", "[1, 768]"),
       StyleTTS2Error::Kind::invalidTensorShape,
       "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 768]"},
      {StyleTTS2Error::notInitialized(), StyleTTS2Error::Kind::notInitialized,
       "StyleTTS2 manager has not been initialized. Call initialize() first."},
  };
  // Kind and what() are both checked, so a factory cannot pass by giving the right text under
  // another case's kind.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.message);
  }
}

}  // namespace
}  // namespace VoxLattice
