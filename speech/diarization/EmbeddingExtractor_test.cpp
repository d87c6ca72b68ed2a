/*
 * Checks EmbeddingExtractor against generated models. A spectral model's embeddings separate
 * tones; a probe model copies slices of its inputs into its output; two spectral models have a
 * missing or short output. The probe test pins down how short audio and its mask are repeated, and
 * the others cover mask counting, the activity threshold and the two output errors.
 */
#include "speech/diarization/EmbeddingExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "speech/diarization/SpeakerUtilities.h"
#include "speech/foundation/DiarizerError.h"
#include "testing/AudioFixtures.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

std::vector<float> tone(double hz, std::size_t samples) { return voxl::testing::sineTone(hz, samples); }

std::shared_ptr<const platform::ml::MLModel> spectralModel(const voxl::testing::TempDir& dir,
                                                           voxl::testing::SpectralEmbeddingModel spec = {}) {
  return platform::ml::MLModel::load(voxl::testing::writeSpectralEmbeddingModel(dir.path(), spec));
}

TEST(EmbeddingExtractor, oneEmbeddingPerMaskAndQuietMasksSkipTheModel) {
  voxl::testing::TempDir dir;
  const EmbeddingExtractor extractor(spectralModel(dir));
  EXPECT_TRUE(extractor.getEmbeddings(tone(500, 160000), {}, 10).empty());

  // Sums of 9.5 and 10 sit on either side of the strict threshold test at 10.
  std::vector<float> belowThreshold(592, 0.0f), atThreshold(592, 0.0f);
  for (int f = 0; f < 19; ++f) belowThreshold[static_cast<std::size_t>(f)] = 0.5f;  // 9.5
  for (int f = 0; f < 10; ++f) atThreshold[static_cast<std::size_t>(f)] = 1.0f;     // 10
  const auto embeddings = extractor.getEmbeddings(tone(500, 160000), {belowThreshold, atThreshold}, 10);
  ASSERT_EQ(embeddings.size(), 2u);
  EXPECT_EQ(embeddings[0], std::vector<float>(256, 0.0f));
  ASSERT_EQ(embeddings[1].size(), 256u);
  // Only the mask at the threshold ran the model, so only it must be a real embedding.
  EXPECT_TRUE(SpeakerUtilities::validateEmbedding(embeddings[1], 0.1f));

  // Different tones are far apart, the same tone at another time is close.
  const std::vector<float> all(592, 1.0f);
  const auto low = extractor.getEmbeddings(tone(500, 160000), {all}, 10)[0];
  // The 100000 samples are repeated to fill row 0, so the same tone still gives a near-equal
  // embedding.
  const auto lowAgain = extractor.getEmbeddings(tone(500, 100000), {all}, 10)[0];
  const auto high = extractor.getEmbeddings(tone(1500, 160000), {all}, 10)[0];
  EXPECT_LT(SpeakerUtilities::cosineDistance(low, lowAgain), 0.05f);
  EXPECT_GT(SpeakerUtilities::cosineDistance(low, high), 0.9f);
}

TEST(EmbeddingExtractor, shortAudioAndItsMaskAreRepeatedToFill) {
  // A probe whose "embedding" shows waveform row 0 around sample 80000 and mask row 0
  // around frame 296.
  voxl::testing::TempDir dir;
  // Output = waveform row 0, samples 79936..80063, then mask row 0, frames 232..359: 128 values
  // each, 256 in all, so the extractor accepts it.
  const auto folder = voxl::testing::writeModelFolder(dir.path(), "probe", R"(
    <ir_version: 8, opset_import: ["" : 17]>
    probe (float[3, 160000] waveform, float[3, 592] mask) => (float[1, 256] embedding) {
      axes = Constant <value = int64[2] {0, 1}> ()
      ws = Constant <value = int64[2] {0, 79936}> ()
      we = Constant <value = int64[2] {1, 80064}> ()
      wave = Slice (waveform, ws, we, axes)
      ms = Constant <value = int64[2] {0, 232}> ()
      me = Constant <value = int64[2] {1, 360}> ()
      part = Slice (mask, ms, me, axes)
      embedding = Concat <axis = 1> (wave, part)
    })");
  const EmbeddingExtractor extractor(platform::ml::MLModel::load(folder));
  std::vector<float> audio(80000);
  // Values never reach zero, so zero padding would show up as a mismatch.
  for (std::size_t n = 0; n < audio.size(); ++n) audio[n] = static_cast<float>(n % 1000) / 1000.0f + 0.001f;
  std::vector<float> mask(592, 0.0f);
  for (std::size_t f = 0; f < 40; ++f) mask[f] = 1.0f;     // frames 0..39 active
  // Frame 400 onward lies past the 296 covered frames and is overwritten by repeats.
  for (std::size_t f = 400; f < 592; ++f) mask[f] = 1.0f;  // beyond the audio: ignored
  const auto out = extractor.getEmbeddings(audio, {mask}, 10)[0];
  // Samples 79936..80063: the audio's end, then its start again.
  for (std::size_t i = 0; i < 128; ++i) {
    // Row 0 holds audio[n mod 80000]: index 79999 is the last sample, and 80000 is the first
    // again.
    const std::size_t n = (79936 + i) % 80000;
    ASSERT_FLOAT_EQ(out[i], audio[n]) << i;
  }
  // u = (592 x 80000 + 80000) / 160000 = 296 frames are kept and repeated from 296 on.
  for (std::size_t i = 0; i < 128; ++i) {
    const std::size_t f = 232 + i;
    // Frames 296..359 repeat frames 0..63, so the 40 ones reappear after the real frames 232..295,
    // which are zero.
    const float expected = f < 296 ? mask[f] : mask[f - 296];
    ASSERT_FLOAT_EQ(out[128 + i], expected) << f;
  }
}

TEST(EmbeddingExtractor, missingOrShortOutputIsAnError) {
  struct Case {
    voxl::testing::SpectralEmbeddingModel spec;
    const char* message;
  };
  // One model lacks an "embedding" output and the other returns only 128 values; the messages
  // carry DiarizerError's "Processing failed: " prefix.
  const Case cases[] = {
      {{256, "renamed", "features"}, "Processing failed: Missing embedding output from embedding model"},
      {{128, "small", "embedding"}, "Processing failed: Embedding output holds 128 values; 256 expected"},
  };
  for (const Case& c : cases) {
    voxl::testing::TempDir dir;
    const EmbeddingExtractor extractor(spectralModel(dir, c.spec));
    try {
      extractor.getEmbeddings(tone(500, 160000), {std::vector<float>(592, 1.0f)}, 10);
      // Reached only if no DiarizerError was thrown.
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const DiarizerError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace VoxLattice
