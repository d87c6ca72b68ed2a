/*
 * Exercises TdtDecoderV3, TdtDecoderV2 and TdtDecoderState against a scripted joint model and a
 * counting decoder model, both written to a temporary directory. The joint's script is indexed by
 * encoder frame: framesArray stores each frame's number in every element, so entry i of a script
 * is the answer for frame i, however often or in whatever order the decoder visits it. The decode
 * helper builds a fresh decoder for each call. The state's hidden and cell arrays then expose how
 * many decoder runs happened and which token was fed last. Cases trace start frames, zero and
 * negative durations, push-forward, the token bound, the flush, carried outputs, confidences,
 * failures and the script filter.
 */
#include "speech/asr/TdtDecoderV3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "speech/asr/ASRError.h"
#include "speech/asr/CancellationError.h"
#include "speech/asr/TdtDecoderV2.h"
#include "testing/ParakeetModelBuilder.h"
#include "testing/TempDir.h"

namespace VoxLattice {
namespace {

using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using voxl::testing::JointScriptStep;
using voxl::testing::ScriptedJoint;

constexpr int kHidden = 8;
// Every script uses this id for blanks. The tests that pass the default config therefore rely on
// that config treating it as blank.
constexpr int kBlank = 8192;

// Bin 1 is used by default, so a blank normally advances one frame.
JointScriptStep blank(int bin = 1) { return {.token = kBlank, .probability = 0.5f, .durationBin = bin}; }
JointScriptStep token(int id, int bin = 1, float probability = 0.9f) {
  return {.token = id, .probability = probability, .durationBin = bin};
}

// Encoder output [1, kHidden, frames] whose frame t holds t everywhere: the scripted joint
// reads the frame number from it.
MLMultiArray framesArray(int frames) {
  // The element for hidden unit h and frame t sits at h * frames + t in this layout.
  MLMultiArray array({1, kHidden, frames}, MLMultiArrayDataType::float32);
  float* data = array.data<float>();
  for (int h = 0; h < kHidden; ++h)
    for (int t = 0; t < frames; ++t) data[h * frames + t] = static_cast<float>(t);
  return array;
}

class TdtDecoderScripted : public ::testing::Test {
 protected:
  // Each call writes a new numbered model file, so several joints in one test do not overwrite
  // each other. topK sets both the id and logit counts.
  std::shared_ptr<const MLModel> joint(std::vector<JointScriptStep> frames, int topK = 0) {
    ScriptedJoint script{.hiddenSize = kHidden, .frames = std::move(frames)};
    script.topKIdsCount = script.topKLogitsCount = topK;
    return MLModel::load(voxl::testing::writeScriptedJoint(dir_.path(), "Joint" + std::to_string(++joints_), script));
  }

  static ASRConfig config(TdtConfig tdt = TdtConfig{}) { return ASRConfig(16000, tdt, kHidden); }

  struct Window {
    int frames = 0;          // time axis of the encoder output
    // A value of -1 stands for the window's frame count. Setting a smaller value, such as
    // actualFrames 6 of 8, shortens T without shrinking the encoder array.
    int encoderLength = -1;  // -1: frames
    int actualFrames = -1;   // -1: frames
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language;
    const std::unordered_map<int, std::string>* vocabulary = nullptr;
  };

  TdtHypothesis decode(const MLModel& jointModel, TdtDecoderState& state, const Window& w,
                       const ASRConfig& asrConfig = config(), std::stop_token stop = {}) {
    TdtDecoderV3 decoder(asrConfig);
    return decoder.decodeWithTimings(framesArray(w.frames), w.encoderLength < 0 ? w.frames : w.encoderLength,
                                     w.actualFrames < 0 ? w.frames : w.actualFrames, *decoder_, jointModel, state,
                                     w.contextFrameAdjustment, w.isLastChunk, w.globalFrameOffset, w.language,
                                     w.vocabulary, std::move(stop));
  }

  // The counting decoder model: h = number of decoder runs, c = last token fed.
  static float decoderRuns(const TdtDecoderState& state) { return state.hiddenState.data<float>()[0]; }
  static float lastFed(const TdtDecoderState& state) { return state.cellState.data<float>()[0]; }

  voxl::testing::TempDir dir_;
  std::shared_ptr<const MLModel> decoder_ =
      MLModel::load(voxl::testing::writeParakeetDecoder(dir_.path(), "Decoder", 2));
  int joints_ = 0;
};

// Each case returns before priming: the first two have fewer than 2 frames, and the third starts
// at 7 with T = 6. The flush is skipped even though each case is a last chunk.
TEST_F(TdtDecoderScripted, shortOrExhaustedWindowsLeaveTheStateAsItWas) {
  auto model = joint(std::vector<JointScriptStep>(6, token(5)));
  struct Case {
    const char* name;
    int encoderLength;
    int contextFrameAdjustment;
    bool isLastChunk;
  };
  const Case cases[] = {
      {"no frames", 0, 0, true},
      {"one frame", 1, 0, true},
      {"start beyond the window", 6, 3, true},  // time jump 4 + 3 = 7 >= 6, and no flush
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TdtDecoderState state(2);
    state.timeJump = 4;
    const TdtHypothesis h = decode(*model, state,
                                   {.frames = 6,
                                    .encoderLength = c.encoderLength,
                                    .contextFrameAdjustment = c.contextFrameAdjustment,
                                    .isLastChunk = c.isLastChunk});
    EXPECT_TRUE(h.isEmpty());
    EXPECT_FALSE(h.lastToken.has_value());
    EXPECT_EQ(state.timeJump, 4);
    EXPECT_FALSE(state.lastToken.has_value());
    EXPECT_FALSE(state.predictorOutput.has_value());
    EXPECT_EQ(decoderRuns(state), 0.0f);  // not even primed
  }
}

// Each frame's token is 100 plus the frame number with duration bin 4, so the first token reveals
// the start frame. The jump 0, adjustment 0 case starts at the overlap frame 25.
TEST_F(TdtDecoderScripted, startFrameFollowsTheTimeJumpAndContextAdjustment) {
  std::vector<JointScriptStep> frames;
  for (int t = 0; t < 40; ++t) frames.push_back(token(100 + t, 4));
  auto model = joint(frames);
  struct Case {
    std::optional<int> timeJump;
    int adjustment;
    int firstFrame;
  };
  // The case {3, -10, 0} checks that a jump plus adjustment below 0 is raised to frame 0.
  const Case cases[] = {{std::nullopt, 0, 0}, {std::nullopt, 2, 2}, {0, 0, 25}, {3, -10, 0}, {4, 1, 5}, {0, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adjustment);
    TdtDecoderState state(2);
    state.timeJump = c.timeJump;
    const TdtHypothesis h = decode(*model, state, {.frames = 40, .contextFrameAdjustment = c.adjustment});
    ASSERT_FALSE(h.isEmpty());
    EXPECT_EQ(h.timestamps.front(), c.firstFrame);
    EXPECT_EQ(h.ySequence.front(), 100 + c.firstFrame);
  }
  TdtDecoderState state(2);
  try {
    // Without a time jump the adjustment is used unclamped, so frame -1 reaches the frame view and
    // throws.
    decode(*model, state, {.frames = 40, .contextFrameAdjustment = -1});
    FAIL() << "a start before frame 0 must fail";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.detail(), "Encoder frame index out of range: -1");
  }
}

// Durations of 0 on blanks would never end the loop. Each is forced to 1, and the five blanks end
// t at 5, giving time jump 0. The only decoder run is the priming run on the blank.
TEST_F(TdtDecoderScripted, freshStateIsPrimedWithTheBlankAndBlankDurationsOfZeroStillAdvance) {
  TdtConfig tdt;
  tdt.durationBins = {0, 1, 2, 3, 4};
  auto model = joint(std::vector<JointScriptStep>(5, blank(0)));
  TdtDecoderState state(2);
  const TdtHypothesis h = decode(*model, state, {.frames = 5}, config(tdt));
  EXPECT_TRUE(h.isEmpty());
  EXPECT_EQ(decoderRuns(state), 1.0f);
  EXPECT_EQ(lastFed(state), static_cast<float>(kBlank));
  ASSERT_TRUE(state.predictorOutput.has_value());
  EXPECT_EQ(state.predictorOutput->value(0), kBlank);
  EXPECT_EQ(state.timeJump, 0);
  EXPECT_FALSE(state.lastToken.has_value());
}

TEST_F(TdtDecoderScripted, zeroDurationTokensFollowTheFrameRules) {
  // Frame 0 (main decision): duration 0 is kept the first time and becomes 1 the second.
  // Frame 2 (reached through the blank loop): duration 0 is kept.
  auto model = joint({token(5, 0), blank(), token(6, 0), blank()});
  TdtDecoderState state(2);
  const TdtHypothesis h = decode(*model, state, {.frames = 4});
  EXPECT_EQ(h.ySequence, (std::vector<int>{5, 5, 6, 6}));
  EXPECT_EQ(h.timestamps, (std::vector<int>{0, 0, 2, 2}));
  EXPECT_EQ(h.tokenDurations, (std::vector<int>{0, 1, 0, 1}));
}

TEST_F(TdtDecoderScripted, negativeDurationsNeverMoveBackwards) {
  TdtConfig tdt;
  // Bin 1 maps to -3 and is raised to 0.
  tdt.durationBins = {0, -3, 1};
  // A negative duration counts as 0: a blank still advances, a token stays at its frame once.
  auto model = joint({blank(1), token(5, 1), blank(1), blank(2)});
  TdtDecoderState state(2);
  const TdtHypothesis h = decode(*model, state, {.frames = 4}, config(tdt));
  EXPECT_EQ(h.ySequence, (std::vector<int>{5, 5}));
  EXPECT_EQ(h.timestamps, (std::vector<int>{1, 1}));
  EXPECT_EQ(h.tokenDurations, (std::vector<int>{0, 1}));
}

TEST_F(TdtDecoderScripted, aTokenWhoseDurationReachesTheEndIsNotRecorded) {
  // Two blanks reach frame 2. Token 9 with duration 2 lands on n = 4 = T, so it is dropped without
  // a decoder run, and the time jump is 0.
  auto model = joint({blank(), blank(), token(9, 2), blank()});
  TdtDecoderState state(2);
  const TdtHypothesis h = decode(*model, state, {.frames = 4});
  EXPECT_TRUE(h.isEmpty());
  EXPECT_EQ(state.timeJump, 0);
  EXPECT_EQ(decoderRuns(state), 1.0f);  // priming only
}

TEST_F(TdtDecoderScripted, pushForwardAfterMaxSymbolsPerStep) {
  struct Case {
    int maxSymbolsPerStep;
    std::vector<JointScriptStep> frames;
    std::vector<int> tokens, timestamps;
  };
  const Case cases[] = {
      // Every emission moves on to min(n + 1, T - 1).
      {1,
       {token(5, 0), token(6, 2), blank(), blank(), token(7, 4), blank(), blank(), blank(), blank(), token(8, 4)},
       {5, 6, 7},
       {0, 1, 4}},
      // The second token at frame 0 reaches the bound of 2 and skips frame 1.
      {2,
       {token(5, 0), token(99), token(6), blank(), blank(), blank(), blank(), blank(), blank(), blank()},
       {5, 5, 6},
       {0, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSymbolsPerStep);
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = c.maxSymbolsPerStep;
    auto model = joint(c.frames);
    TdtDecoderState state(2);
    const TdtHypothesis h = decode(*model, state, {.frames = 10}, config(tdt));
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, c.timestamps);
  }
}

TEST_F(TdtDecoderScripted, theTokenBoundEndsTheWindowEarly) {
  std::vector<JointScriptStep> frames;
  // Every frame holds a token with duration 1, so each decision emits until the default bound of
  // 150 stops the window.
  for (int t = 0; t < 200; ++t) frames.push_back(token(100 + t % 7));
  auto model = joint(frames);
  TdtDecoderState state(2);
  const TdtHypothesis h = decode(*model, state, {.frames = 200});
  EXPECT_EQ(h.ySequence.size(), 150u);
  EXPECT_EQ(h.timestamps.back(), 149);
  // The 151st token (frame 150) is dropped and the window stops at 151.
  EXPECT_EQ(state.timeJump, 151 - 200);
  EXPECT_EQ(state.lastToken, 100 + 149 % 7);
}

TEST_F(TdtDecoderScripted, lastChunkFlushStampsTokensAtTheLastFrame) {
  const std::unordered_map<int, std::string> vocabulary = {{40, "\u2581hello"}, {41, "\u2581\u043f\u0440\u0438"}};
  std::vector<JointScriptStep> frames(8, blank());
  // Only the flush reaches frame 6, because the main loop stops at T = 6. Frame 6 is the first
  // choice for the flush.
  frames[6] = token(40, 0, 0.7f);  // only the flush visits frame 6 (T = 6)
  for (auto& f : frames) {
    f.topKIds = {f.token, 41};
    f.topKLogits = {2.0f, 1.0f};
  }
  struct Case {
    int maxSymbolsPerStep, consecutiveBlankLimit;
    std::vector<int> tokens;
  };
  // Flush frames in turn: min(p, c - 1) = 6, T - 1 = 5, T - 2 = 4, then 6 again.
  const Case cases[] = {{10, 2, {40}}, {4, 5, {40, 40}}, {0, 5, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSymbolsPerStep);
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = c.maxSymbolsPerStep;
    tdt.consecutiveBlankLimit = c.consecutiveBlankLimit;
    auto model = joint(frames, 2);
    TdtDecoderState state(2);
    const TdtHypothesis h = decode(*model, state,
                                   {.frames = 8,
                                    .actualFrames = 6,
                                    .isLastChunk = true,
                                    .globalFrameOffset = 50,
                                    .language = Language::russian,
                                    .vocabulary = &vocabulary},
                                   config(tdt));
    // No script filter in the flush: the Latin token stays although the hint is Russian.
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, std::vector<int>(c.tokens.size(), 55));
    EXPECT_EQ(h.tokenDurations, std::vector<int>(c.tokens.size(), 0));
    // Each recorded flush token adds its 0.7 confidence to the score.
    EXPECT_NEAR(h.score, 0.7f * static_cast<float>(c.tokens.size()), 1e-6);
    EXPECT_FALSE(state.predictorOutput.has_value());
    EXPECT_FALSE(state.timeJump.has_value());
    EXPECT_EQ(state.lastToken.has_value(), !c.tokens.empty());
  }
}

TEST_F(TdtDecoderScripted, aCarriedDecoderOutputIsUsedUnlessTheLastTokenIsPunctuation) {
  struct Case {
    int lastToken;
    bool cached;
  };
  // Token 7 keeps its cached projection. The three other ids are expected to be punctuation, so
  // their projection is dropped.
  for (const Case& c : {Case{7, true}, Case{7883, false}, Case{7952, false}, Case{7948, false}}) {
    SCOPED_TRACE(c.lastToken);
    // The token at frame 1 with duration 1 is recorded. Priming plus this token make two decoder
    // runs, and the blanks end the window at t = 5, so the time jump is 0.
    auto first = joint({blank(), token(c.lastToken), blank(), blank(), blank()});
    TdtDecoderState state(2);
    decode(*first, state, {.frames = 5});
    EXPECT_EQ(state.lastToken, c.lastToken);
    EXPECT_EQ(state.timeJump, 0);
    EXPECT_EQ(state.predictorOutput.has_value(), c.cached);
    EXPECT_EQ(decoderRuns(state), 2.0f);

    auto second = joint(std::vector<JointScriptStep>(5, blank()));
    // The time jump of 0 plus adjustment 1 starts the second window at frame 1 instead of 25.
    const TdtHypothesis h = decode(*second, state, {.frames = 5, .contextFrameAdjustment = 1});
    EXPECT_TRUE(h.isEmpty());
    EXPECT_EQ(h.lastToken, c.lastToken);
    // Without a cached output the decoder runs once on the carried token first.
    EXPECT_EQ(decoderRuns(state), c.cached ? 2.0f : 3.0f);
    EXPECT_EQ(lastFed(state), static_cast<float>(c.lastToken));
  }
}

TEST_F(TdtDecoderScripted, confidencesAreClampedAndSummed) {
  const float inf = std::numeric_limits<float>::infinity();
  // NaN and infinity both count as 0, while 1.3 and -0.5 are clamped. The score is 0 + 0 + 1 + 0 +
  // 0.25.
  auto model = joint({token(1, 1, std::nanf("")), token(2, 1, inf), token(3, 1, 1.3f), token(4, 1, -0.5f),
                      token(5, 1, 0.25f), blank()});
  TdtDecoderState state(2);
  const TdtHypothesis h = decode(*model, state, {.frames = 6});
  EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f, 0.25f}));
  EXPECT_FLOAT_EQ(h.score, 1.25f);
}

TEST_F(TdtDecoderScripted, failuresEndTheCallAndKeepTheCarriedTokenAndJump) {
  TdtConfig tdt;
  tdt.durationBins = {0, 1, 2, 3, 4};
  // The script provides bins 0 to 4, so frame 2's bin 5 throws once the blank at frame 1 hands
  // over to it.
  auto model = joint({blank(), blank(), token(3, 5), blank()});
  TdtDecoderState state(2);
  state.lastToken = 9;
  state.timeJump = 0;
  try {
    // The start is max(0, 0 + 1) = 1.
    decode(*model, state, {.frames = 4, .contextFrameAdjustment = 1}, config(tdt));
    FAIL() << "duration bin 5 must fail";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(error.detail(), "Duration bin index out of range: 5");
  }
  // The carried token and time jump are written only after a successful loop, so a throw leaves
  // them as they were.
  EXPECT_EQ(state.lastToken, 9);
  EXPECT_EQ(state.timeJump, 0);

  std::stop_source stop;
  stop.request_stop();
  TdtDecoderState fresh(2);
  // Priming runs before the first cancellation check, so the fresh state is primed but never gets
  // a time jump.
  EXPECT_THROW(decode(*model, fresh, {.frames = 4}, config(), stop.get_token()), CancellationError);
  EXPECT_FALSE(fresh.timeJump.has_value());
}

TEST_F(TdtDecoderScripted, scriptFilterSteersMainAndBlankLoopDecisions) {
  const std::unordered_map<int, std::string> vocabulary = {{10, "\u2581hello"}, {11, "\u2581\u043f\u0440\u0438"}};
  // Frame 0 is a main decision and frame 2 is reached through the blank loop, so both paths are
  // filtered. Index 1 checks the blank-loop token.
  std::vector<JointScriptStep> frames = {token(10, 1), blank(), token(10, 1), blank()};
  for (auto& f : frames) {
    f.topKIds = {10, 11};
    f.topKLogits = {2.0f, 1.0f};
  }
  auto model = joint(frames, 2);
  // Under the Russian hint the replacement token's confidence is its softmax share of the logits 2
  // and 1.
  const float replaced = std::exp(1.0f) / (std::exp(2.0f) + std::exp(1.0f));
  struct Case {
    std::optional<Language> language;
    std::vector<int> tokens;
    float confidence;
  };
  const Case cases[] = {
      {Language::russian, {11, 11}, replaced}, {Language::english, {10, 10}, 0.9f}, {std::nullopt, {10, 10}, 0.9f}};
  for (const Case& c : cases) {
    TdtDecoderState state(2);
    const TdtHypothesis h = decode(*model, state, {.frames = 4, .language = c.language, .vocabulary = &vocabulary});
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_NEAR(h.tokenConfidences[1], c.confidence, 1e-6);
  }
}

TEST_F(TdtDecoderScripted, decoderV2DecodesWithBlank1024) {
  const TdtDecoderV2 fromDefault(ASRConfig::defaultConfig());
  EXPECT_EQ(fromDefault.config().tdtConfig.blankId, 1024);
  TdtConfig expected = TdtConfig::defaultConfig();
  expected.blankId = 1024;
  EXPECT_EQ(fromDefault.config().tdtConfig, expected);
  // A concurrency of 0 is read back as 1 through the rebuilt config.
  EXPECT_EQ(TdtDecoderV2(ASRConfig(16000, TdtConfig{}, 1024, 0)).config().parallelChunkConcurrency, 1);

  // With blank id 1024, 8192 is a token, but its duration reaches T = 3 at frame 2, so it is not
  // recorded either. The last decoder run therefore fed 5.
  auto model = joint({token(5), {.token = 1024, .probability = 0.5f, .durationBin = 1}, token(8192), blank()});
  TdtDecoderState state(2);
  const TdtDecoderV2 decoder(config());
  const TdtHypothesis h = decoder.decodeWithTimings(framesArray(4), 4, 3, *decoder_, *model, state, 0, false, 0);
  // 8192 is an ordinary token here.
  EXPECT_EQ(h.ySequence, (std::vector<int>{5}));
  EXPECT_EQ(lastFed(state), 5.0f);
}

TEST(TdtDecoderState, makeResetAndUpdate) {
  TdtDecoderState state = TdtDecoderState::make(1);
  EXPECT_EQ(state.hiddenState.shape(), (std::vector<std::int64_t>{1, 1, 640}));
  EXPECT_EQ(state.cellState.dataType(), MLMultiArrayDataType::float32);
  // make raises the layer count to 1, while the constructor throws for 0.
  EXPECT_EQ(TdtDecoderState::make(0).hiddenState.shape()[0], 1);
  EXPECT_THROW(TdtDecoderState(0), std::exception);

  state.hiddenState.fill(3.0);
  state.lastToken = 4;
  state.timeJump = 2;
  state.predictorOutput = state.cellState;
  const TdtDecoderState copy = state;
  state.reset();
  // The copy was taken before reset, but it shows zeros because reset fills the shared arrays in
  // place.
  EXPECT_EQ(copy.hiddenState.value(0), 0.0);  // copies share the arrays
  EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);

  MLMultiArray h({1, 1, 640}, MLMultiArrayDataType::float32);
  platform::ml::MLDictionaryFeatureProvider output(std::map<std::string, platform::ml::MLFeatureValue>{
      {"h_out", platform::ml::MLFeatureValue(h)}, {"c_out", platform::ml::MLFeatureValue(std::int64_t{1})}});
  const MLMultiArray oldCell = state.cellState;
  state.update(output);
  EXPECT_TRUE(state.hiddenState.isSameArray(h));
  EXPECT_TRUE(state.cellState.isSameArray(oldCell));  // not a multi-array: unchanged
}

}  // namespace
}  // namespace VoxLattice
