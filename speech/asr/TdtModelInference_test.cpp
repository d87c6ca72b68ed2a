/*
 * Tests the joint-step plumbing against small hand-built arrays and scripted joint models written
 * to a temporary directory. The EncoderFrameView tests cover reading a frame along either time
 * axis and the view's shape, type and range failures. The normalizeDecoderProjection tests cover
 * both width layouts, a strided view, an explicit destination and each validation message. The
 * JointStep fixture loads a fresh scripted joint for each run, feeds it frame 1 of a two-frame
 * encoder output and returns the decision, so a test varies only the script's top-K counts and
 * output types. Failures are compared through their processingFailed detail strings.
 */
#include "speech/asr/TdtModelInference.h"

#include <gtest/gtest.h>

#include "speech/asr/ASRError.h"
#include "speech/asr/EncoderFrameView.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using voxl::testing::ScriptedJoint;

// The detail of the ASRError::processingFailed that `f` throws ("" when none).
template <typename F>
std::string failure(F&& f) {
  // Only ASRError is caught, so any other exception fails the test; returning "" when nothing
  // throws turns a missing failure into a string mismatch.
  try {
    f();
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    return error.detail();
  }
  return "";
}

// An array whose element at [0, i, j] is i * 1000 + j.
MLMultiArray numbered(std::vector<std::int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  MLMultiArray array(shape, type);
  // The flat index i * shape[2] + j is row-major, so for shape {1, 16, 5} element [0, 3, 2] holds
  // 3002.
  for (std::int64_t i = 0; i < shape[1]; ++i)
    for (std::int64_t j = 0; j < shape[2]; ++j) array.setValue(i * shape[2] + j, static_cast<double>(i * 1000 + j));
  return array;
}

TEST(EncoderFrameView, readsFramesAlongEitherAxis) {
  struct Case {
    std::vector<std::int64_t> shape;
    int timeAxis;
  };
  // Each case gives the expected time axis: a hidden size of 16 on axis 1 puts time on axis 2 and
  // the reverse, and {1, 16, 16} expects axis 2 when both axes match.
  const Case cases[] = {{{1, 16, 5}, 2}, {{1, 5, 16}, 1}, {{1, 16, 16}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape[1]);
    const MLMultiArray array = numbered(c.shape);
    // The expected count below shows the valid length of 100 limited to the array's own time
    // extent (5 or 16).
    const EncoderFrameView view(array, 100, 16);
    EXPECT_EQ(view.timeAxis, c.timeAxis);
    EXPECT_EQ(view.hiddenAxis, 3 - c.timeAxis);
    EXPECT_EQ(view.count, c.shape[static_cast<std::size_t>(c.timeAxis)]);
    std::vector<float> frame(32, -1.0f);
    view.copyFrame(3, frame.data(), 2);  // every other element
    for (int h = 0; h < 16; ++h) {
      // With time on axis 2, frame 3 is column 3 across the hidden rows, giving h * 1000 + 3; with
      // time on axis 1 it is row 3, giving 3000 + h.
      const float expected = c.timeAxis == 2 ? static_cast<float>(h * 1000 + 3) : static_cast<float>(3000 + h);
      EXPECT_EQ(frame[static_cast<std::size_t>(2 * h)], expected);
      // The untouched odd slots show that the destination stride is honoured.
      EXPECT_EQ(frame[static_cast<std::size_t>(2 * h + 1)], -1.0f);
    }
  }
}

TEST(EncoderFrameView, validLengthAndFailures) {
  const MLMultiArray array = numbered({1, 16, 188});
  const EncoderFrameView view(array, 100, 16);
  // The valid length of 100, not the array's 188 frames, sets the count.
  EXPECT_EQ(view.count, 100);
  std::vector<float> frame(16);
  // Index 100 equals the count, so it is out of range although the array has 188 frames.
  EXPECT_EQ(failure([&] { view.copyFrame(100, frame.data(), 1); }), "Encoder frame index out of range: 100");
  EXPECT_EQ(failure([&] { view.copyFrame(-1, frame.data(), 1); }), "Encoder frame index out of range: -1");
  view.copyFrame(99, frame.data(), 1);
  // frame[15] is hidden row 15 at time 99, so it holds 15 * 1000 + 99 = 15099.
  EXPECT_EQ(frame[15], 15099.0f);

  // A valid length of zero fails construction.
  EXPECT_EQ(failure([&] { EncoderFrameView(array, 0, 16); }), "Encoder output has no frames");
  EXPECT_EQ(failure([&] {
              EncoderFrameView(MLMultiArray({1, 16}, MLMultiArrayDataType::float32), 5, 16);
            }),
            "Invalid encoder output shape: [1, 16]");
  EXPECT_EQ(failure([&] {
              EncoderFrameView(MLMultiArray({2, 16, 4}, MLMultiArrayDataType::float32), 5, 16);
            }),
            "Unsupported batch dimension: 2");
  EXPECT_EQ(failure([&] {
              EncoderFrameView(MLMultiArray({1, 8, 4}, MLMultiArrayDataType::float32), 5, 16);
            }),
            "Encoder hidden size mismatch: [1, 8, 4], expected 16");
  EXPECT_EQ(failure([&] {
              EncoderFrameView(MLMultiArray({1, 16, 4}, MLMultiArrayDataType::float16), 5, 16);
            }),
            "Unsupported encoder output type: float16");
}

TEST(TdtModelInference, normalisesBothProjectionLayouts) {
  // One destination is reused for both layouts, so the second pass overwrites the first.
  MLMultiArray destination({1, 640, 1}, MLMultiArrayDataType::float32);
  for (const auto& shape : {std::vector<std::int64_t>{1, 1, 640}, std::vector<std::int64_t>{1, 640, 1}}) {
    MLMultiArray projection(shape, MLMultiArrayDataType::float32);
    for (int i = 0; i < 640; ++i) projection.setValue(i, i + 0.5);
    const MLMultiArray out = TdtModelInference::normalizeDecoderProjection(projection, destination);
    // Element 639 holding 639.5 shows that the full width was copied into the caller's array.
    EXPECT_TRUE(out.isSameArray(destination));
    EXPECT_EQ(out.value(639), 639.5);
    // Without a destination, a new array in the step shape is returned.
    const MLMultiArray fresh = TdtModelInference::normalizeDecoderProjection(projection);
    EXPECT_EQ(fresh.shape(), (std::vector<std::int64_t>{1, 640, 1}));
    EXPECT_EQ(fresh.value(7), 7.5);
  }
  // A strided projection (a view of every other element) is read along its stride.
  MLMultiArray wide({1, 1, 1280}, MLMultiArrayDataType::float32);
  for (int i = 0; i < 1280; ++i) wide.setValue(i, i);
  // Strides {1280, 1280, 2} from offset 0 select every other element, so element 5 of the view is
  // underlying element 10, whose value is 10.
  const MLMultiArray strided = MLMultiArray::view(wide, 0, {1, 1, 640}, {1280, 1280, 2});
  EXPECT_EQ(TdtModelInference::normalizeDecoderProjection(strided).value(5), 10.0);

  // Builds a projection of the given shape and type, normalises it into `into` when given, and
  // returns the failure detail.
  auto normalise = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32,
                      std::optional<MLMultiArray> into = std::nullopt) {
    return failure([&] { TdtModelInference::normalizeDecoderProjection(MLMultiArray(shape, type), into); });
  };
  EXPECT_EQ(normalise({1, 640}), "Invalid decoder projection rank: [1, 640]");
  EXPECT_EQ(normalise({2, 640, 1}), "Unsupported decoder batch dimension: 2");
  EXPECT_EQ(normalise({1, 640, 1}, MLMultiArrayDataType::float16), "Unsupported decoder projection type: float16");
  // A width of 320 matches neither axis.
  EXPECT_EQ(normalise({1, 320, 1}), "Decoder projection hidden size mismatch: [1, 320, 1]");
  EXPECT_EQ(normalise({1, 640, 2}), "Decoder projection time axis must be 1: [1, 640, 2]");
  // This message uses joinShape's "x"-separated form, unlike the bracketed shapes in the other
  // messages.
  EXPECT_EQ(
      normalise({1, 640, 1}, MLMultiArrayDataType::float32, MLMultiArray({1, 320, 1}, MLMultiArrayDataType::float32)),
      "Prepared decoder step shape mismatch: 1x320x1");
}

class JointStep : public ::testing::Test {
 protected:
  TdtJointDecision run(const ScriptedJoint& script, bool needsTopK,
                       MLMultiArray tokenId = MLMultiArray({1, 1, 1}, MLMultiArrayDataType::int32)) {
    // Each run writes a model under a new name (J1, J2, ...) in the fixture's directory, so each
    // run loads its own file.
    auto model = MLModel::load(voxl::testing::writeScriptedJoint(dir_.path(), "J" + std::to_string(++count_), script));
    MLMultiArray encoderOutput({1, 4, 2}, MLMultiArrayDataType::float32);
    encoderOutput.setValue(1, 1.0);  // frame 1 holds its index in element 0
    // Valid length 2 and hidden size 4 match the array; run asks for frame 1, and the decisions
    // the tests expect come from the script's second entry (token 42).
    const EncoderFrameView frames(encoderOutput, 2, 4);
    MLMultiArray encoderStep({1, 4, 1}, MLMultiArrayDataType::float32);
    MLMultiArray decoderStep({1, 640, 1}, MLMultiArrayDataType::float32);
    ReusableJointInputProvider provider(encoderStep, decoderStep);
    TdtModelInference inference;
    // Probability and duration go into fresh one-element arrays, while tokenId can be overridden
    // to test the shape check.
    return inference.runJointPrepared(frames, 1, decoderStep, *model, encoderStep, encoderStep.data<float>(),
                                      encoderStep.strides()[1], provider, tokenId,
                                      MLMultiArray({1, 1, 1}, MLMultiArrayDataType::float32),
                                      MLMultiArray({1, 1, 1}, MLMultiArrayDataType::int32), needsTopK);
  }

  static ScriptedJoint script(int ids, int logits) {
    ScriptedJoint s{.hiddenSize = 4};
    s.frames = {{.token = 1, .probability = 0.1f, .durationBin = 0},
                {.token = 42,
                 .probability = 0.75f,
                 .durationBin = 3,
                 .topKIds = {42, 7, 9, 1, 2},
                 .topKLogits = {5, 4, 3, 2, 1}}};
    // `ids` and `logits` set how many top-K elements the scripted joint emits; 0 leaves that
    // output out, as the both-absent case shows.
    s.topKIdsCount = ids;
    s.topKLogitsCount = logits;
    return s;
  }

  voxl::testing::TempDir dir_;
  int count_ = 0;
};

TEST_F(JointStep, readsTheDecisionAndTheTopKPair) {
  const TdtJointDecision plain = run(script(0, 0), false);
  EXPECT_EQ(plain.token, 42);
  EXPECT_EQ(plain.probability, 0.75f);
  EXPECT_EQ(plain.durationBin, 3);
  EXPECT_FALSE(plain.topKIds || plain.topKLogits);

  // Counts of 3 keep the first three of the scripted five-entry lists.
  const TdtJointDecision topK = run(script(3, 3), true);
  EXPECT_EQ(topK.topKIds, (std::vector<int>{42, 7, 9}));
  EXPECT_EQ(topK.topKLogits, (std::vector<float>{5, 4, 3}));
  // Without a request the pair is not read, and a lone or mismatched output is no failure.
  EXPECT_FALSE(run(script(3, 0), false).topKIds);
  EXPECT_FALSE(run(script(5, 4), false).topKIds);
  // Both absent is no failure either.
  EXPECT_FALSE(run(script(0, 0), true).topKIds);
}

TEST_F(JointStep, malformedOutputsFail) {
  // One output of the pair without the other fails whichever one is missing.
  EXPECT_EQ(failure([&] { run(script(3, 0), true); }),
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
  EXPECT_EQ(failure([&] { run(script(0, 3), true); }),
            "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
  // Lengths 5 and 4 fail the length check once both outputs exist.
  EXPECT_EQ(failure([&] { run(script(5, 4), true); }), "Joint decision top-K length mismatch: 5 vs 4");
  ScriptedJoint floatIds = script(2, 2);
  floatIds.topKIdsAsFloat = true;
  // Float ids fail the Int32 check in extractArray, before the logits are read.
  EXPECT_EQ(failure([&] { run(floatIds, true); }), "Expected Int32 for top_k_ids, got 65568");
  ScriptedJoint wideToken = script(0, 0);
  // A two-element token_id, written into a matching two-element array, trips the one-element shape
  // check.
  wideToken.tokenIdElements = 2;
  EXPECT_EQ(failure([&] {
              run(wideToken, false, MLMultiArray({1, 1, 2}, MLMultiArrayDataType::int32));
            }),
            "Joint decision returned unexpected tensor shapes");
}

// An empty provider, then providers that add one output at a time, show the order in which the
// required outputs are checked.
TEST(TdtModelInference, readJointDecisionReportsMissingOutputs) {
  using platform::ml::MLDictionaryFeatureProvider;
  const MLMultiArray one({1, 1, 1}, MLMultiArrayDataType::int32);
  const MLMultiArray prob({1, 1, 1}, MLMultiArrayDataType::float32);
  EXPECT_EQ(failure([&] { TdtModelInference::readJointDecision(MLDictionaryFeatureProvider(), false); }),
            "Joint decision output missing token_id");
  EXPECT_EQ(failure([&] {
              TdtModelInference::readJointDecision(
                  MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{{"token_id", one}}), false);
            }),
            "Joint decision output missing token_prob");
  EXPECT_EQ(failure([&] {
              TdtModelInference::readJointDecision(MLDictionaryFeatureProvider(std::map<std::string, MLMultiArray>{
                                                       {"token_id", one}, {"token_prob", prob}}),
                                                   false);
            }),
            "Joint decision output missing duration");
}

TEST(ReusableJointInputProvider, handsOutTheSameTwoArrays) {
  const MLMultiArray encoderStep({1, 4, 1}, MLMultiArrayDataType::float32);
  const MLMultiArray decoderStep({1, 640, 1}, MLMultiArrayDataType::float32);
  const ReusableJointInputProvider provider(encoderStep, decoderStep);
  // The provider names exactly the joint's two inputs.
  EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
  EXPECT_TRUE(provider.featureValue("encoder_step")->multiArrayValue()->isSameArray(encoderStep));
  EXPECT_TRUE(provider.featureValue("decoder_step")->multiArrayValue()->isSameArray(decoderStep));
  // An unknown name gives an empty result rather than a failure.
  EXPECT_FALSE(provider.featureValue("other").has_value());
}

}  // namespace
}  // namespace VoxLattice
