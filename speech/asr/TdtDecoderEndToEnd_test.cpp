// Small Parakeet folders decoded end to end: audio through the preprocessor and encoder
// models, then the TDT decoder, to tokens with frames, durations and confidences.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLModel.h"
#include "speech/asr/ASRConstants.h"
#include "speech/asr/AsrModels.h"
#include "speech/asr/TdtDecoderV2.h"
#include "speech/asr/TdtDecoderV3.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using voxl::testing::ParakeetVersion;
using voxl::testing::ToneBurst;

struct Encoded {
  MLMultiArray encoder;
  int length;
};

Encoded encode(const AsrModels& models, const std::vector<float>& samples) {
  MLMultiArray audio({1, static_cast<std::int64_t>(samples.size())}, MLMultiArrayDataType::float32);
  std::copy(samples.begin(), samples.end(), audio.data<float>());
  MLMultiArray length({1}, MLMultiArrayDataType::int32);
  length.data<std::int32_t>()[0] = static_cast<std::int32_t>(samples.size());
  auto features = models.preprocessor->prediction(MLDictionaryFeatureProvider(
      std::map<std::string, MLMultiArray>{{"audio_signal", audio}, {"audio_length", length}}));
  if (models.encoder) features = models.encoder->prediction(features);
  return {features.multiArray("encoder"), static_cast<int>(features.multiArray("encoder_length").value(0))};
}

// Bursts whose duration bins (token mod 5) carry the decoder past their last frame.
const std::vector<ToneBurst> kBursts = {{3, 2, 12}, {10, 2, 7}, {20, 1, 21}};

TEST(TdtDecoderEndToEnd, v3FolderDecodesBurstsToTokensWithTimings) {
  voxl::testing::TempDir dir;
  const auto folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = ParakeetVersion::v3});
  const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  const Encoded encoded = encode(models, voxl::testing::parakeetToneBursts(kBursts, 30));
  ASSERT_EQ(encoded.length, 30);
  ASSERT_EQ(encoded.encoder.shape(), (std::vector<std::int64_t>{1, 1024, 30}));

  struct Case {
    std::optional<Language> language;
    std::vector<int> tokens;
  };
  // Even ids are Latin text, odd ids Cyrillic; the joint offers token + {0, 1, 2, 3} with
  // logits {4, 3, 2, 1}, so a hint swaps a token of the other script for the next id.
  const float replaced = std::exp(3.0f) / (std::exp(4.0f) + std::exp(3.0f) + std::exp(2.0f) + std::exp(1.0f));
  const Case cases[] = {
      {std::nullopt, {12, 7, 21}},
      {Language::russian, {13, 7, 21}},
      {Language::english, {12, 8, 22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? std::string(rawValue(*c.language)) : "no language");
    TdtDecoderState state(2);
    TdtDecoderV3 decoder(ASRConfig::defaultConfig());
    const TdtHypothesis h =
        decoder.decodeWithTimings(encoded.encoder, encoded.length, encoded.length, *models.decoder, *models.joint,
                                  state, 0, true, 100, c.language, &models.vocabulary);
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, (std::vector<int>{103, 110, 120}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{2, 2, 1}));
    ASSERT_EQ(h.tokenConfidences.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(h.tokenConfidences[i], c.tokens[i] == kBursts[i].token ? 0.8f : replaced, 1e-5);
    EXPECT_EQ(h.lastToken, c.tokens.back());
    EXPECT_EQ(state.lastToken, c.tokens.back());
    EXPECT_FALSE(state.timeJump.has_value());
    EXPECT_FALSE(state.predictorOutput.has_value());
    // The hidden state counts decoder runs: priming plus one per token.
    EXPECT_FLOAT_EQ(state.hiddenState.data<float>()[0], 4.0f);
    // Start and end of the first token in seconds.
    EXPECT_NEAR(h.timestamps[0] * ASRConstants::secondsPerEncoderFrame, 8.24, 1e-9);
    EXPECT_NEAR((h.timestamps[0] + h.tokenDurations[0]) * ASRConstants::secondsPerEncoderFrame, 8.4, 1e-9);
    EXPECT_EQ(models.vocabulary.at(c.tokens[0]), voxl::testing::parakeetTokenText(c.tokens[0]));
  }
}

TEST(TdtDecoderEndToEnd, otherVersionsDecodeTheSameBursts) {
  struct Case {
    ParakeetVersion folder;
    AsrModelVersion version;
  };
  const Case cases[] = {{ParakeetVersion::v2, AsrModelVersion::v2},
                        {ParakeetVersion::tdtCtc110m, AsrModelVersion::tdtCtc110m},
                        {ParakeetVersion::tdtJa, AsrModelVersion::tdtJa}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(caseName(c.version)));
    voxl::testing::TempDir dir;
    const auto folder = voxl::testing::writeParakeetRepository(dir.path(), {.version = c.folder});
    const AsrModels models = AsrModels::load(folder, std::nullopt, c.version);
    // A window padded past the audio: only the encoder length counts.
    auto samples = voxl::testing::parakeetToneBursts(kBursts, 30);
    const Encoded encoded = encode(models, samples);
    ASSERT_EQ(encoded.length, 30);

    TdtConfig tdt;
    tdt.blankId = blankId(c.version);
    const ASRConfig config(16000, tdt, encoderHiddenSize(c.version));
    TdtDecoderState state(decoderLayers(c.version));
    TdtHypothesis h;
    if (c.version == AsrModelVersion::tdtJa) {
      TdtDecoderV3 decoder(config);
      h = decoder.decodeWithTimings(encoded.encoder, encoded.length, encoded.length, *models.decoder, *models.joint,
                                    state, 0, false, 0, std::nullopt, nullptr);
    } else {
      const TdtDecoderV2 decoder(config);
      h = decoder.decodeWithTimings(encoded.encoder, encoded.length, encoded.length, *models.decoder, *models.joint,
                                    state, 0, false, 0);
    }
    EXPECT_EQ(h.ySequence, (std::vector<int>{12, 7, 21}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{3, 10, 20}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{2, 2, 1}));
    // Not the last window: the state carries the last token's decoder output and the jump.
    EXPECT_EQ(state.timeJump, 0);
    ASSERT_TRUE(state.predictorOutput.has_value());
    EXPECT_FLOAT_EQ(static_cast<float>(state.predictorOutput->value(0)), 21.0f);
  }
}

}  // namespace
}  // namespace VoxLattice
