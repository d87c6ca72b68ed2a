/*
 * Tests RnntDecoder against small generated models: a shared prediction network, scripted joint
 * networks that map a frame and the fed token to a choice, and hand-written prediction variants
 * for the wide and missing-output cases. Encoder frames are told apart by the value in feature 0,
 * which lets each script address a frame. The tests cover the decoded frame range, the
 * end-of-utterance stop, the two-symbol limit with state carried across calls, strided reads, and
 * the errors for absent or unusable outputs.
 */
#include "speech/asr-streaming/RnntDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ml/MLError.h"
#include "speech/asr-streaming/RnntDecoderError.h"
#include "testing/ModelFolderBuilder.h"
#include "testing/ParakeetEouModelBuilder.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

namespace fs = std::filesystem;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using JointScript = std::vector<voxl::testing::EouJointScriptEntry>;

// Encoder feature size; every scripted joint is written for this width.
constexpr int kD = 2;
constexpr int kBlank = RnntDecoder::kBlankId;
constexpr int kEou = RnntDecoder::kEouId;

// Encoder output [1, 2, T] whose frame t holds `frameValue(t)` in element 0.
MLMultiArray encoderOutput(int frames, int firstValue = 0) {
  // Default strides are contiguous, so flat index t is element (0, 0, t): frame t gets firstValue
  // + t in feature 0.
  MLMultiArray out({1, kD, frames}, MLMultiArrayDataType::float32);
  for (int t = 0; t < frames; ++t) out.data<float>()[t] = static_cast<float>(firstValue + t);
  return out;
}

// Reads through value(i), so arrays of any element type compare as doubles.
std::vector<double> valuesOf(const MLMultiArray& array) {
  std::vector<double> values;
  for (std::int64_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
  return values;
}

// Prediction networks that differ from the shared one: "decoder" with two steps (the
// first one garbage), or without one of the outputs.
fs::path writeDecoderVariant(const fs::path& dir, const std::string& name, bool twoSteps, const std::string& omit) {
  // Outputs whose declaration contains `omit` are left out of the signature, and the matching
  // assignment is skipped below.
  std::string outputs;
  auto add = [&](const std::string& output) {
    // The empty check matters because find("") returns 0 for every string, which would drop every
    // output.
    if (output.find(omit) != std::string::npos && !omit.empty()) return;
    outputs += (outputs.empty() ? "" : ", ") + output;
  };
  add(twoSteps ? "float[1, 640, 2] decoder" : "float[1, 640, 1] decoder");
  add("float[1, 1, 640] h_out");
  add("float[1, 1, 640] c_out");
  // Every "decoder" element equals the fed token, since targets is cast to float and multiplied by
  // spread, 640 ones broadcast to [1, 640, 1]; early holds 999 in each element.
  std::string text = R"(<ir_version: 8, opset_import: ["" : 17]>
decoder (int32[1, 1] targets, int32[1] target_length, float[1, 1, 640] h_in, float[1, 1, 640] c_in) => ()" +
                     outputs + R"() {
  target = Cast<to = 1>(targets)
  step = Mul(target, spread)
  garbage = Constant<value = float[1] {999}>()
  early = Mul(spread, garbage)
  one = Constant<value = float[1] {1}>()
  zero = Constant<value = float[1] {0}>()
)";
  // In the two-step form the token sits in the last step, so using the first step would hand the
  // joint 999 instead of the token.
  if (omit != "decoder")
    text += twoSteps ? "  decoder = Concat<axis = 2>(early, step)\n" : "  decoder = Identity(step)\n";
  // h_out rises by one per run and c_out becomes the token fed in, so the kept state shows how
  // many runs were accepted and what the last one consumed.
  if (omit != "h_out") text += "  h_out = Add(h_in, one)\n";
  if (omit != "c_out") text += "  cleared = Mul(c_in, zero)\n  c_out = Add(cleared, target)\n";
  text += "}\n";
  voxl::testing::SmallModel model;
  model.onnxText = text;
  model.initializers.push_back({"spread", {1, 640, 1}, std::vector<float>(640, 1.0f), false});
  return voxl::testing::writeModelFolder(dir, name, model);
}

struct Models {
  voxl::testing::TempDir dir;
  std::shared_ptr<const MLModel> decoder;

  // The shared prediction network, loaded once per Models and reused by every decoder a test
  // builds.
  Models() { decoder = MLModel::load(voxl::testing::writeParakeetDecoder(dir.path(), "decoder", 1)); }
  std::shared_ptr<const MLModel> joint(const JointScript& script, int frames = 4) {
    // The counter is shared by all Models instances, so each joint gets its own folder name.
    static int count = 0;
    return MLModel::load(
        voxl::testing::writeEouScriptedJoint(dir.path(), "joint" + std::to_string(count++), kD, frames, script));
  }
};

TEST(RnntDecoder, decodesTheFramesWithinTheLimits) {
  Models m;
  // One token per frame, each following the previous one; frame 1 also answers the blank.
  RnntDecoder decoder(m.decoder, m.joint({{0, kBlank, 10}, {1, 10, 11}, {2, 11, 12}, {1, kBlank, 21}}));
  struct Case {
    const char* name;
    int frames, skip;
    std::optional<int> validOutLen;
    std::vector<int> tokens, tokenFrames;
  };
  // Trace for skip 1: decoding starts at frame 1 with the blank fed, so the script answers 21, and
  // the reported frame is 1, counted from the array's start rather than from the skip.
  const Case cases[] = {
      {"limit above the frames", 3, 0, 4, {10, 11, 12}, {0, 1, 2}},
      {"no limit", 3, 0, std::nullopt, {10, 11, 12}, {0, 1, 2}},
      {"limit below the frames", 3, 0, 2, {10, 11}, {0, 1}},
      {"frames counted from the output's start", 3, 1, std::nullopt, {21}, {1}},
      {"skip at the limit", 3, 2, 2, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the blank; otherwise the previous case's last token would select a
    // different script entry.
    decoder.resetState();
    // timeOffset 100 shows that it moves no reported frame.
    const auto result = decoder.decodeWithEOU(encoderOutput(c.frames), 100, c.skip, c.validOutLen);
    EXPECT_EQ(result.tokenIds, c.tokens);
    EXPECT_EQ(result.tokenFrames, c.tokenFrames);
    EXPECT_FALSE(result.eouDetected);
  }
  // With the skip at the limit no model runs: frames the joint cannot answer are not read.
  RnntDecoder failing(m.decoder, m.joint({}, 1));
  // Skip 3 equals T, so the call returns an empty result without running either model.
  EXPECT_EQ(failing.decodeWithEOU(encoderOutput(3, 50), 0, 3, std::nullopt), RnntDecoder::DecodeResult{});
  EXPECT_THROW(failing.decodeWithEOU(encoderOutput(3, 50), 0, 2, std::nullopt), platform::ml::MLError);
}

TEST(RnntDecoder, endOfUtteranceStopsTheCall) {
  Models m;
  {
    SCOPED_TRACE("first choice");
    // Frame 0 answers end of utterance straight away, so no token is recorded and the state keeps
    // its reset values: the blank as last token and zero h.
    RnntDecoder decoder(m.decoder, m.joint({{0, kBlank, kEou}, {1, kBlank, 10}}));
    const auto result = decoder.decodeWithEOU(encoderOutput(2), 0, 0, std::nullopt);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_TRUE(result.eouDetected);
    EXPECT_EQ(decoder.lastToken(), kBlank);
    EXPECT_EQ(valuesOf(decoder.hState()), std::vector<double>(640, 0.0));
  }
  {
    SCOPED_TRACE("after tokens");
    // Picks 10 on frame 0, then end of utterance on frame 1 after 10; frame 2 is never reached and
    // the last token stays 10.
    RnntDecoder decoder(m.decoder, m.joint({{0, kBlank, 10}, {1, 10, kEou}, {2, 10, 12}}));
    const auto result = decoder.decodeWithEOU(encoderOutput(3), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, std::vector<int>{10});
    EXPECT_TRUE(result.eouDetected);
    EXPECT_EQ(decoder.lastToken(), 10);
  }
}

TEST(RnntDecoder, emitsAtMostTwoTokensPerFrameAndCarriesTheState) {
  Models m;
  // All three entries are on frame 0, so the third would need a third symbol on one frame.
  RnntDecoder decoder(m.decoder, m.joint({{0, kBlank, 10}, {0, 10, 11}, {0, 11, 12}}));
  const auto result = decoder.decodeWithEOU(encoderOutput(2), 0, 0, std::nullopt);
  EXPECT_EQ(result.tokenIds, (std::vector<int>{10, 11}));  // the third choice is never asked
  EXPECT_EQ(result.tokenFrames, (std::vector<int>{0, 0}));
  EXPECT_EQ(decoder.lastToken(), 11);
  // Two emissions advanced the state (h_out = h_in + 1); the blank of frame 1 did not. The
  // state is the one after consuming the previous token (c_out = the token fed in).
  EXPECT_EQ(valuesOf(decoder.hState()), std::vector<double>(640, 2.0));
  // Trace: run 1 feeds the blank (h 1, c 1026) and picks 10; run 2 feeds 10 (h 2, c 10) and picks
  // 11; frame 1's blank run is discarded, leaving h 2 and c 10.
  EXPECT_EQ(valuesOf(decoder.cState()), std::vector<double>(640, 10.0));
  // The next call continues from there; after resetState() the blank is fed again.
  EXPECT_EQ(decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt).tokenIds, (std::vector<int>{12}));
  decoder.resetState();
  EXPECT_EQ(decoder.lastToken(), kBlank);
  EXPECT_EQ(valuesOf(decoder.hState()), std::vector<double>(640, 0.0));
  // After the reset, frame 0 sees the blank again and repeats 10 then 11, stopping at the
  // two-symbol limit.
  EXPECT_EQ(decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt).tokenIds, (std::vector<int>{10, 11}));
}

TEST(RnntDecoder, usesTheLastStepOfAWiderPredictionOutput) {
  Models m;
  // Two-step "decoder" output whose first step is all 999; tokens 10 and 11 come out only if the
  // last step is used.
  const auto wide = MLModel::load(writeDecoderVariant(m.dir.path(), "wide", true, ""));
  RnntDecoder decoder(wide, m.joint({{0, kBlank, 10}, {1, 10, 11}}));
  EXPECT_EQ(decoder.decodeWithEOU(encoderOutput(2), 0, 0, std::nullopt).tokenIds, (std::vector<int>{10, 11}));
}

TEST(RnntDecoder, readsEncoderFramesThroughTheirStrides) {
  // [1, 3, 2] stored frame-major: element (0, i, t) at t * 3 + i.
  std::vector<float> storage = {1, 2, 3, 4, 5, 6};
  // Frame 1 is stored at offsets 3, 4 and 5, so both functions must return 4, 5, 6; a contiguous
  // reading of [1, 3, 2] would give 2, 4, 6.
  const MLMultiArray frames(storage.data(), {1, 3, 2}, MLMultiArrayDataType::float32, {6, 1, 3}, {});
  EXPECT_EQ(valuesOf(RnntDecoder::extractEncoderStep(frames, 1, 3)), (std::vector<double>{4, 5, 6}));
  // Frame index 2 equals T, the first index outside.
  EXPECT_THROW(RnntDecoder::extractEncoderStep(frames, 2, 3), std::out_of_range);
  // The same array read as [1, H, U]: its last step, U - 1 = 1, holds the same three values.
  EXPECT_EQ(valuesOf(RnntDecoder::sliceDecoderStep(frames)), (std::vector<double>{4, 5, 6}));
}

TEST(RnntDecoder, reportsAbsentAndUnusableOutputs) {
  Models m;
  const auto joint = m.joint({{0, kBlank, 10}});
  {
    SCOPED_TRACE("no decoder output");
    // Without "decoder", requiredArray fails before the joint runs.
    RnntDecoder decoder(MLModel::load(writeDecoderVariant(m.dir.path(), "noDecoder", false, "decoder")), joint);
    try {
      decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const RnntDecoderError& error) {
      EXPECT_EQ(error.kind(), RnntDecoderError::Kind::missingOutput);
      EXPECT_STREQ(error.what(), "RNNT decoder missing expected output: decoder");
    }
  }
  {
    SCOPED_TRACE("no h_out: the token is taken, the state is not");
    RnntDecoder decoder(MLModel::load(writeDecoderVariant(m.dir.path(), "noH", false, "h_out")), joint);
    // The joint picks 10 on the first run and lastToken_ takes it; the missing h_out then throws
    // before either state array is replaced.
    EXPECT_THROW(decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt), RnntDecoderError);
    EXPECT_EQ(decoder.lastToken(), 10);
    EXPECT_EQ(valuesOf(decoder.hState()), std::vector<double>(640, 0.0));
    EXPECT_EQ(valuesOf(decoder.cState()), std::vector<double>(640, 0.0));
  }
  {
    SCOPED_TRACE("no token_id");
    // A joint whose only output is "other", so chosenToken finds no "token_id".
    const auto other = MLModel::load(voxl::testing::writeModelFolder(m.dir.path(), "noToken", R"(
      <ir_version: 8, opset_import: ["" : 17]>
      joint (float[1, 2, 1] encoder_step, float[1, 640, 1] decoder_step) => (float[1, 2, 1] other) {
        other = Identity(encoder_step)
      })"));
    RnntDecoder decoder(m.decoder, other);
    try {
      decoder.decodeWithEOU(encoderOutput(1), 0, 0, std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const RnntDecoderError& error) {
      EXPECT_STREQ(error.what(), "RNNT decoder missing expected output: token_id");
    }
  }
  {
    SCOPED_TRACE("encoder output of rank 2");
    RnntDecoder decoder(m.decoder, joint);
    // Rank 2 is rejected before any frame is read, as an RnntDecoderError rather than
    // out_of_range.
    const MLMultiArray flat({2, 3}, MLMultiArrayDataType::float32);
    EXPECT_THROW(decoder.decodeWithEOU(flat, 0, 0, std::nullopt), RnntDecoderError);
  }
}

}  // namespace
}  // namespace VoxLattice
