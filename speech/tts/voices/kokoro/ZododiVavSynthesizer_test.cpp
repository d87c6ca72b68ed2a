/*
 * Runs synthesize against a generated English model folder loaded for CPU only, so no hub is
 * involved. In these models the first style value sets each token's duration; the cases show it
 * divided by speed, with 600 output samples per frame. The tests follow the rounding, the frame
 * cap, the failure reports for a broken tail model and an unloaded store, and the timings.
 */
#include "speech/tts/voices/kokoro/ZododiVavSynthesizer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLError.h"
#include "speech/tts/voices/kokoro/common/ZododiVavError.h"
#include "testing/KokoroModelBuilder.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::int32_t>;

// A loaded English store on a prepared cache folder (no hub needed).
class ZododiVavSynthesizerTest : public ::testing::Test {
 protected:
  // dir_ is declared before store_, so the folder exists when the store is built, and it is filled
  // before the first load.
  ZododiVavSynthesizerTest() {
    voxl::testing::writeKokoroEnglishFolder(folder());
    store_.loadIfNeeded();
  }

  fs::path folder() const { return dir_.path() / "kokoro-82m-coreml" / "ANE"; }

  static std::vector<float> style(float frames) {
    std::vector<float> values(128, 0.0f);
    values[0] = frames;
    return values;
  }

  // The timbre is a constant 0.5, so only the first style value and the speed vary between cases.
  ZododiVavSynthesisResult run(const Ids& ids, float frames, float speed = 1.0f) {
    return ZododiVavSynthesizer::synthesize(ids, style(frames), std::vector<float>(128, 0.5f), speed, store_);
  }

  voxl::testing::TempDir dir_;
  ZododiVavModelStore store_{dir_.path(), ZododiVavComputeUnits::cpuOnly(), ZododiVavVariant::english};
};

TEST_F(ZododiVavSynthesizerTest, durationsBecomeRoundedFrameCounts) {
  struct Case {
    float duration;
    float speed;
    std::int64_t framesPerToken;
  };
  // Traced: 0.4, 0 and -3 give the minimum of 1; 1.5 gives 2 and 2.5 gives 3 because halves round
  // away from zero; 4.0 at speed 2 gives 2.
  const Case cases[] = {{0.4f, 1.0f, 1}, {1.5f, 1.0f, 2}, {2.5f, 1.0f, 3}, {-3.0f, 1.0f, 1},
                        {0.0f, 1.0f, 1}, {4.0f, 2.0f, 2}, {3.0f, 1.0f, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    const auto result = run({0, 5, 6, 0}, c.duration, c.speed);
    EXPECT_EQ(result.encoderTokens, 4);
    EXPECT_EQ(result.acousticFrames, 4 * c.framesPerToken);
    // Four tokens times the frames per token times 600 samples per frame.
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(4 * c.framesPerToken * 600));
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_DOUBLE_EQ(result.durationSeconds(), 4.0 * c.framesPerToken * 600 / 24000);
  }
}

TEST_F(ZododiVavSynthesizerTest, samplesAreTheTailOutputAndTimingsAreFilled) {
  const auto result = run({0, 1, 0}, 1.0f);
  // Three tokens of one frame each, at 600 samples a frame.
  ASSERT_EQ(result.samples.size(), 1800u);
  // The first frame is token 0 at 100 Hz, the second token 1 at 150 Hz, unscaled.
  EXPECT_NEAR(result.samples[6], std::sin(2 * M_PI * 100 * 6 / 24000.0), 1e-4);
  EXPECT_NEAR(result.samples[606], std::sin(2 * M_PI * 150 * 606 / 24000.0), 1e-4);
  const auto& t = result.timings;
  for (const double ms : {t.albert, t.postAlbert, t.alignment, t.prosody, t.noise, t.vocoder, t.tail}) EXPECT_GT(ms, 0);
  EXPECT_DOUBLE_EQ(t.totalMs(), t.albert + t.postAlbert + t.alignment + t.prosody + t.noise + t.vocoder + t.tail);
  EXPECT_EQ(ZododiVavStageTimings{}, ZododiVavStageTimings{});
}

TEST_F(ZododiVavSynthesizerTest, frameCapAndUnreadableDurations) {
  // 4 × 500 is exactly the cap and is still allowed.
  EXPECT_EQ(run({0, 1, 2, 0}, 500.0f).acousticFrames, 2000);

  struct Case {
    Ids ids;
    float duration;
    ZododiVavError::Kind kind;
    std::int64_t have;
  };
  const Case cases[] = {
      {{0, 1, 0}, 667.0f, ZododiVavError::Kind::acousticFramesExceedCap, 2001},
      // Far beyond the cap: every count is clamped, so the sum cannot overflow.
      {{0, 1, 2, 0}, 60000.0f, ZododiVavError::Kind::acousticFramesExceedCap, 4 * 2001},
      // 1e6 is infinite in float16, the type "style_s" travels in.
      {{0, 1, 0}, 1e6f, ZododiVavError::Kind::unexpectedOutputShape, 0},
      {{0, 1, 0}, std::nanf(""), ZododiVavError::Kind::unexpectedOutputShape, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration);
    try {
      run(c.ids, c.duration);
      ADD_FAILURE() << "no error";
    } catch (const ZododiVavError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      if (c.kind == ZododiVavError::Kind::acousticFramesExceedCap) {
        EXPECT_EQ(e.count(), c.have);
        EXPECT_EQ(e.cap(), 2000);
      } else {
        // For the unreadable-duration cases the error's detail is the stage name.
        EXPECT_EQ(e.detail(), "postAlbert");
      }
    }
  }
}

TEST_F(ZododiVavSynthesizerTest, stageFailuresNameTheirStage) {
  const std::string header = "<ir_version: 8, opset_import: [\"\" : 17]>\n";
  struct Case {
    const char* tailGraph;
    const char* message;
  };
  // The first graph fixes x_pre at [1, 7], which does not match the real input, so the prediction
  // fails; the second runs but names its output "sound", so "audio" is missing.
  const Case cases[] = {
      {"tail (float[1, 7] x_pre) => (float[1, 7] audio) { audio = Identity (x_pre) }",
       "ZododiVav stage 'tail' failed: "},
      {"tail (float[1, S] x_pre) => (float[1, S] sound) { sound = Identity (x_pre) }",
       "ZododiVav stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tailGraph);
    // The store is cleaned up before the tail folder is replaced, so the next load reads the new
    // model.
    store_.cleanup();
    fs::remove_all(folder() / "KokoroTail.mlmodelc");
    voxl::testing::writeModelFolder(folder(), "KokoroTail", header + c.tailGraph);
    store_.loadIfNeeded();
    try {
      run({0, 1, 0}, 1.0f);
      ADD_FAILURE() << "no error";
    } catch (const ZododiVavError& e) {
      // rfind from position 0 is a prefix test, since the predictionFailed message goes on with
      // the underlying error text.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
      if (e.kind() == ZododiVavError::Kind::predictionFailed) {
        EXPECT_THROW(std::rethrow_exception(e.underlying()), platform::ml::MLError);
      }
    }
  }
}

// After cleanup no model is loaded, so the very first stage fails and names albert's bundle.
TEST_F(ZododiVavSynthesizerTest, aCleanedUpStoreFailsAtTheFirstStage) {
  store_.cleanup();
  try {
    run({0, 1, 0}, 1.0f);
    ADD_FAILURE() << "no error";
  } catch (const ZododiVavError& e) {
    EXPECT_EQ(e.kind(), ZododiVavError::Kind::modelNotLoaded);
    EXPECT_EQ(e.detail(), "KokoroAlbert.mlmodelc");
  }
}

}  // namespace
}  // namespace VoxLattice
