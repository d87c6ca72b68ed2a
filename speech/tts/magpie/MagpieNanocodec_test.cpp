/*
 * Tests MagpieNanocodec against small generated codec models. It checks how a long frame sequence
 * is cut into overlapping windows of the model's input length, and which window's samples end up
 * in each output block. It also checks reading half-float audio, and which malformed models and
 * code grids make decode throw. Each probe model is written to a temporary folder and loaded
 * fresh, so every case gets its own codec.
 */
#include "speech/tts/magpie/MagpieNanocodec.h"

#include <gtest/gtest.h>

#include "speech/tts/magpie/MagpieError.h"
#include "testing/MagpieRepoBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLModel;

// Codebook 0 of frame f holds f + 1; the other codebooks hold 0.
std::vector<std::vector<std::int32_t>> frames(int count) {
  // Rows are codebooks and columns are frames; 8 rows match the codec built with 8 below.
  // frames(3) gives row 0 = {1, 2, 3} and rows 1 to 7 = {0, 0, 0}.
  std::vector<std::vector<std::int32_t>> rows(8, std::vector<std::int32_t>(static_cast<std::size_t>(count), 0));
  for (int f = 0; f < count; ++f) rows[0][static_cast<std::size_t>(f)] = f + 1;
  return rows;
}

class MagpieNanocodecTest : public ::testing::Test {
 protected:
  std::shared_ptr<const MLModel> probe(int tIn, bool float16Audio = false) {
    // The name carries tIn and the half-float flag, so that probes of different shapes get their
    // own folders under dir_.
    const std::string name = "probe" + std::to_string(tIn) + (float16Audio ? "h" : "");
    return MLModel::load(
        voxl::testing::writeModelFolder(dir_.path(), name, voxl::testing::magpieCodec(tIn, true, float16Audio)));
  }
  voxl::testing::TempDir dir_;
};

TEST_F(MagpieNanocodecTest, windowsOverlapByUpToSixteenFramesAndDropTheirContext) {
  struct Case {
    int declared;  // 0: undeclared
    int frames;
    int tIn, stride;
    std::vector<int> windowFirstCodes;  // the first code each window saw, by output block
  } cases[] = {
      {64, 1, 64, 48, {1}},
      {64, 49, 64, 48, {}},  // filled below: 48 blocks of window 1, then window 2 from
                             // frame 32
      {64, 100, 64, 48, {}},
      {10, 3, 10, 1, {1, 1, 1}},
      {17, 2, 17, 1, {1, 1}},
      {300, 2, 300, 300, {1, 1}},
      {0, 3, 256, 256, {1, 1, 1}},
  };
  // For 49 frames with stride 48, the first window supplies blocks 0 to 47. A second window
  // starting at frame 32 supplies block 48, and the first code it sees is 33.
  cases[1].windowFirstCodes.assign(48, 1);
  cases[1].windowFirstCodes.push_back(33);
  cases[2].windowFirstCodes.assign(48, 1);    // window at -16
  cases[2].windowFirstCodes.resize(96, 33);   // window at 32
  cases[2].windowFirstCodes.resize(100, 81);  // window at 80
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " / " + std::to_string(c.frames));
    const MagpieNanocodec codec(probe(c.declared), 8, 1024);
    EXPECT_EQ(codec.tIn(), c.tIn);
    EXPECT_EQ(codec.stride(), c.stride);
    const auto samples = codec.decode(frames(c.frames));
    ASSERT_EQ(samples.size(), static_cast<std::size_t>(c.frames) * 1024);
    for (int f = 0; f < c.frames; ++f) {
      // A block holds its own code f + 1 plus the first code of its window divided by 1024. For 49
      // frames, block 48 holds 49 + 33/1024.
      const float expected =
          static_cast<float>(f + 1) + static_cast<float>(c.windowFirstCodes[static_cast<std::size_t>(f)]) / 1024.0f;
      // Only the first and last sample of each 1024-sample block are compared.
      ASSERT_EQ(samples[static_cast<std::size_t>(f) * 1024], expected) << f;
      ASSERT_EQ(samples[static_cast<std::size_t>(f) * 1024 + 1023], expected) << f;
    }
  }
  // Zero frames give an empty result rather than an error.
  EXPECT_TRUE(MagpieNanocodec(probe(64), 8, 1024).decode(frames(0)).empty());
}

TEST_F(MagpieNanocodecTest, readsHalfFloatAudioAndRefusesOtherOutputs) {
  const auto samples = MagpieNanocodec(probe(64, true), 8, 1024).decode(frames(2));
  ASSERT_EQ(samples.size(), 2048u);
  // Half-float spacing near 2 is 2^-9, about 0.00195, so 2 + 1/1024 is not exact. The 2e-3
  // tolerance accepts either neighbour.
  EXPECT_NEAR(samples[1024], 2.0f + 1.0f / 1024.0f, 2e-3);

  const std::string header = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
  const auto wrongName = MLModel::load(voxl::testing::writeModelFolder(
      dir_.path(), "wave",
      header + "codec (int32[1, 8, 4] tokens) => (float[1, 32] wave) {\n  f = Cast<to = 1>(tokens)\n  shape = "
               "Constant<value = int64[2] {1, 32}>()\n  wave = Reshape(f, shape)\n}\n"));
  const auto integers = MLModel::load(voxl::testing::writeModelFolder(
      dir_.path(), "ints",
      header + "codec (int32[1, 8, 4] tokens) => (int32[1, 32] audio) {\n  shape = Constant<value = int64[2] {1, "
               "32}>()\n  audio = Reshape(tokens, shape)\n}\n"));
  // One model names its output "wave" instead of "audio", and the other emits int32 audio. Both
  // must fail with these exact messages. The 8, 4 codec matches their [1, 8, 4] input and 32
  // output values.
  for (const auto& [model, message] :
       {std::pair(wrongName, "Magpie nanocodec inference failed: missing 'audio' output key"),
        std::pair(integers, "Magpie nanocodec inference failed: 'audio' output has element type int32")}) {
    try {
      MagpieNanocodec(model, 8, 4).decode(frames(3));
      ADD_FAILURE() << "no error";
    } catch (const MagpieError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
  }
  // Seven codebook rows instead of the eight the codec was built with.
  EXPECT_THROW(MagpieNanocodec(probe(64), 8, 1024).decode(std::vector<std::vector<std::int32_t>>(7)),
               std::invalid_argument);
  auto uneven = frames(3);
  // Dropping one frame from codebook 5 leaves rows of unequal length.
  uneven[5].pop_back();
  EXPECT_THROW(MagpieNanocodec(probe(64), 8, 1024).decode(uneven), std::invalid_argument);
}

}  // namespace
}  // namespace VoxLattice
