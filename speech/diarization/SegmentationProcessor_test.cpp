/*
 * Checks powerset decoding for every class and for an eighth one. It also runs getSegments on a
 * generated tone model to cover zero padding, slot choice and a missing output.
 */
#include "speech/diarization/SegmentationProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "speech/foundation/DiarizerError.h"
#include "testing/AudioFixtures.h"
#include "testing/DiarizerModelBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

std::vector<float> tone(double hz, std::size_t samples, float amplitude = 0.3f) {
  return voxl::testing::sineTone(hz, samples, 16000, amplitude);
}

TEST(SegmentationProcessor, powersetDecoding) {
  struct Case {
    std::vector<float> scores;
    std::vector<float> slots;
  };
  const Case cases[] = {
      {{1, 1, 1, 1, 1, 1, 1}, {0, 0, 0}},  // ties: the lowest class
      {{0, 0, 0, 0, 5, 0, 0}, {1, 1, 0}}, {{0, 9, 0, 0, 0, 0, 0}, {1, 0, 0}}, {{0, 0, 9, 0, 0, 0, 0}, {0, 1, 0}},
      {{0, 0, 0, 9, 0, 0, 0}, {0, 0, 1}}, {{0, 0, 0, 0, 0, 9, 0}, {1, 0, 1}}, {{0, 0, 0, 0, 0, 0, 9}, {0, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(SegmentationProcessor::decodeFrame(c.scores), c.slots);
  try {
    // The arg-max is index 7, outside the class table.
    SegmentationProcessor::decodeFrame(std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1});
    FAIL() << "an eighth class must be refused";
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.kind(), DiarizerError::Kind::processingFailed);
  }
}

TEST(SegmentationProcessor, shortChunkIsZeroPaddedAndTonesPickTheirSlot) {
  voxl::testing::TempDir dir;
  const auto model = platform::ml::MLModel::load(voxl::testing::writeToneSegmentationModel(dir.path(), {}));
  // 5 s: 2.5 s of the slot-1 tone, then 2.5 s of the slot-0 tone; then padding.
  auto audio = tone(1500, 40000);
  const auto second = tone(500, 40000);
  audio.insert(audio.end(), second.begin(), second.end());
  const auto result = SegmentationProcessor().getSegments(audio, *model, 160000);
  ASSERT_EQ(result.segments.size(), 1u);
  const auto& frames = result.segments[0];
  // The model gives 592 frames for 160000 samples, so 80000 samples end near frame 296.
  ASSERT_EQ(frames.size(), 592u);
  // Frame 10 lies in the 1500 Hz part and frame 200 in the 500 Hz part.
  EXPECT_EQ(frames[10], (std::vector<float>{0, 1, 0}));
  EXPECT_EQ(frames[200], (std::vector<float>{1, 0, 0}));
  // Padding frames decode to class 0, with no slot active.
  for (std::size_t f = 297; f < 592; ++f) ASSERT_EQ(frames[f], (std::vector<float>{0, 0, 0})) << f;
  // The raw model outputs are kept in the result.
  EXPECT_TRUE(result.featureProvider.featureValue("segments").has_value());
}

TEST(SegmentationProcessor, missingOutputIsAnError) {
  voxl::testing::TempDir dir;
  voxl::testing::ToneSegmentationModel spec;
  // Renaming the output leaves "segments" missing.
  spec.outputName = "scores_out";
  const auto model = platform::ml::MLModel::load(voxl::testing::writeToneSegmentationModel(dir.path(), spec));
  try {
    SegmentationProcessor().getSegments(tone(500, 1000), *model, 160000);
    FAIL() << "expected an error";
  } catch (const DiarizerError& e) {
    EXPECT_STREQ(e.what(), "Processing failed: Missing segments output from segmentation model");
  }
}

}  // namespace
}  // namespace VoxLattice
