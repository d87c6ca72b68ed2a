/*
 * Runs greedy TDT decoding over one window of encoder frames and writes the carried state back for
 * the next window. The joint model picks a token and a duration at each step, and the decoder
 * model advances its LSTM. A decision time t walks the window, while a frame index f, clamped to
 * the last frame, is what the joint model reads. Blanks move t forward without a decoder run. Each
 * recorded token runs the decoder model once and caches its projection in the state. A last chunk
 * adds a flush of extra decisions and clears the time jump; any other chunk stores how far t ran
 * past the window end.
 */
#include "speech/asr/TdtDecoderV3.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "speech/asr/ASRConstants.h"
#include "speech/asr/ASRError.h"
#include "speech/asr/CancellationError.h"
#include "speech/asr/EncoderFrameView.h"
#include "speech/asr/TdtDurationMapping.h"
#include "speech/asr/TokenLanguageFilter.h"
#include "speech/foundation/ANEMemoryUtils.h"

namespace VoxLattice {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLModel;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// NaN and both infinities become 0, so an infinite probability adds nothing to the score. Example:
// 1.3 becomes 1 and -0.5 becomes 0.
float clampConfidence(float probability) {
  if (!std::isfinite(probability)) return 0.0f;
  return std::clamp(probability, 0.0f, 1.0f);
}

// This is a linear search; it is only used once per call, to decide whether the cached decoder
// output survives into the next window.
bool isPunctuation(int token) {
  const auto& p = ASRConstants::punctuationTokens;
  return std::find(p.begin(), p.end(), token) != p.end();
}

MLMultiArray aligned(std::initializer_list<std::int64_t> shape) {
  return ANEMemoryUtils::createAlignedArray(std::span<const std::int64_t>(shape.begin(), shape.size()),
                                            MLMultiArrayDataType::float32, true);
}

// The arrays every model call of one decoding call reuses. The two step arrays have the
// accelerator layout: their innermost dimension (of size 1) is padded to 16 elements, so
// frames and projections are written with a stride of 16.
struct WorkingArrays {
  // Members are initialised in declaration order, so provider, encoderDest and encoderDestStride
  // are set after the arrays they refer to. encoderDest points into encoderStep and stays valid
  // only while this object lives.
  explicit WorkingArrays(int encoderHiddenSize)
      : targets({1, 1}, MLMultiArrayDataType::int32),
        targetLength({1}, MLMultiArrayDataType::int32),
        encoderStep(aligned({1, encoderHiddenSize, 1})),
        decoderStep(aligned({1, ASRConstants::decoderHiddenSize, 1})),
        provider(encoderStep, decoderStep),
        encoderDest(encoderStep.data<float>()),
        encoderDestStride(encoderStep.strides()[1]),
        tokenId({1, 1, 1}, MLMultiArrayDataType::int32),
        tokenProb({1, 1, 1}, MLMultiArrayDataType::float32),
        duration({1, 1, 1}, MLMultiArrayDataType::int32) {
    // The decoder always consumes exactly one target token. Nothing rewrites this value later, so
    // it is set once here.
    targetLength.data<std::int32_t>()[0] = 1;
  }

  MLMultiArray targets;
  MLMultiArray targetLength;
  MLMultiArray encoderStep;
  MLMultiArray decoderStep;
  ReusableJointInputProvider provider;
  float* encoderDest;
  std::int64_t encoderDestStride;
  // These three arrays receive the joint model's token, probability and duration bin, and they are
  // reused for every decision.
  MLMultiArray tokenId;
  MLMultiArray tokenProb;
  MLMultiArray duration;
};

}  // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MLMultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const MLModel& decoderModel,
                                              const MLModel& jointModel, TdtDecoderState& state,
                                              int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                              std::optional<Language> language,
                                              const std::unordered_map<int, std::string>* vocabulary,
                                              std::stop_token stopToken) {
  const TdtConfig& tdt = config_.tdtConfig;
  const int blankId = tdt.blankId;

  TdtHypothesis hypothesis;
  // This snapshot is taken before any decoding. Its optional fields keep their values at entry,
  // while its arrays are handles shared with the state.
  hypothesis.decState = state;
  // A window of fewer than 2 frames returns before priming, so the state is left exactly as it
  // came in, even on a last chunk.
  if (encoderSequenceLength < 2) return hypothesis;

  const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);

  int start = 0;
  // Example starts: no jump with adjustment 2 gives 2; jump 4 with adjustment 1 gives 5; jump 3
  // with adjustment -10 gives 0. Jump 0 gives 25 only when the adjustment is also 0, so jump 0
  // with adjustment 3 gives 3. Without a jump the adjustment is not clamped.
  if (!state.timeJump) {
    start = contextFrameAdjustment;
  } else if (*state.timeJump == 0 && contextFrameAdjustment == 0) {
    start = ASRConstants::standardOverlapFrames;
  } else {
    start = std::max(0, *state.timeJump + contextFrameAdjustment);
  }
  const int T = std::min(encoderSequenceLength, actualAudioFrames);
  // This early exit also skips priming and the flush, so the time jump keeps its incoming value.
  if (start >= T) return hypothesis;
  const int lastFrame = T - 1;

  WorkingArrays work(config_.encoderHiddenSize);

  // One run of the decoder model on `token`: the state's arrays are its inputs and its
  // output backings, so the new LSTM state overwrites the old one in place.
  auto runDecoder = [&](int token) {
    // The token is written into the reused targets array before the input dictionary wraps it.
    work.targets.data<std::int32_t>()[0] = token;
    const MLDictionaryFeatureProvider input(std::map<std::string, MLFeatureValue>{
        {"targets", MLFeatureValue(work.targets)},
        {"target_length", MLFeatureValue(work.targetLength)},
        {"h_in", MLFeatureValue(state.hiddenState)},
        {"c_in", MLFeatureValue(state.cellState)},
    });
    // The backings name the state's current arrays, so the model writes the new LSTM state into
    // them. update then rebinds the fields to whatever arrays the output reports.
    inference_.predictionOptions.outputBackings = {{"h_out", state.hiddenState}, {"c_out", state.cellState}};
    const auto output = decoderModel.prediction(input, inference_.predictionOptions);
    state.update(output);
    auto value = output.featureValue("decoder");
    std::optional<MLMultiArray> projection = value ? value->multiArrayValue() : std::nullopt;
    // Only a missing or non-array "decoder" output throws; a missing h_out or c_out is tolerated
    // by update.
    if (!projection) throw ASRError::processingFailed("Invalid decoder output");
    return *projection;
  };

  // Top-K output is requested only when there is a language to filter for, so calls without a
  // language never read it.
  const bool needsTopK = language.has_value();
  auto decide = [&](int frame, int& token, float& confidence, bool filter) {
    TdtJointDecision decision = inference_.runJointPrepared(
        frames, frame, work.decoderStep, jointModel, work.encoderStep, work.encoderDest, work.encoderDestStride,
        work.provider, work.tokenId, work.tokenProb, work.duration, needsTopK);
    token = decision.token;
    confidence = clampConfidence(decision.probability);
    // The filter may replace both the token and its confidence. It runs only for a non-blank
    // token, when a language, a vocabulary and non-empty top-K ids and logits are all present.
    if (filter && token != blankId && language && vocabulary && decision.topKIds && decision.topKLogits &&
        !decision.topKIds->empty())
      TokenLanguageFilter::filterDecision(token, confidence, *decision.topKIds, *decision.topKLogits, language,
                                          *vocabulary, blankId);
    // A negative duration would walk backwards and decide the same frames without end;
    // it is taken as 0, which the rules below turn into progress.
    return std::max(0, TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins));
  };

  // The timestamp is the decision time t, not the clamped frame. Each clamped confidence is also
  // added to the score.
  auto record = [&](int token, int timestamp, float confidence, int duration) {
    hypothesis.ySequence.push_back(token);
    hypothesis.timestamps.push_back(timestamp + globalFrameOffset);
    hypothesis.tokenConfidences.push_back(confidence);
    hypothesis.tokenDurations.push_back(duration);
    hypothesis.score += confidence;
  };

  // Priming: a state with nothing cached starts from the blank token.
  if (!state.lastToken && !state.predictorOutput) {
    state.hiddenState.fill(0.0);
    state.cellState.fill(0.0);
    state.predictorOutput = runDecoder(blankId);
  }

  int t = start;
  // f is t clamped to the last frame. t itself may step past it, since a duration can carry t up
  // to T or beyond.
  int f = std::min(start, lastFrame);
  int emittedTokens = 0;
  int symbolsAtFrame = 0;
  int lastEmissionFrame = -1;
  // A window that emits nothing still reports the carried token as its last token.
  hypothesis.lastToken = state.lastToken;
  int tokenToFeed = state.lastToken.value_or(blankId);

  while (t < T) {
    CancellationError::checkCancellation(stopToken);
    // The decoder model runs here only when nothing is cached, which happens when the carried
    // token had its projection dropped.
    const MLMultiArray decoderOutput = state.predictorOutput ? *state.predictorOutput : runDecoder(tokenToFeed);
    TdtModelInference::normalizeDecoderProjection(decoderOutput, work.decoderStep);

    int token = 0;
    float confidence = 0.0f;
    int d = decide(f, token, confidence, true);
    // Example: a token with duration 0 at frame 0 is kept at duration 0 the first time. When the
    // same frame yields a token again, the duration becomes 1. A blank with duration 0 always
    // becomes 1.
    if (d == 0) {
      if (token == blankId) d = 1;
      else if (t == lastEmissionFrame && symbolsAtFrame > 0) d = 1;
    }
    int n = t + d;
    f = std::min(n, lastFrame);

    // Blanks advance without running the decoder model: its output is still in place.
    while (token == blankId && n < T) {
      t = n;
      CancellationError::checkCancellation(stopToken);
      d = decide(f, token, confidence, true);
      if (token == blankId && d == 0) d = 1;
      n = t + d;
      f = std::min(n, lastFrame);
    }

    // A token whose duration reaches T is neither recorded nor fed to the decoder. t still moves
    // to n, so the time jump becomes n - T.
    if (n < T && token != blankId) {
      // Example with a bound of 150: the 151st token is dropped at its frame 150. t becomes 151,
      // so a 200-frame window stores a time jump of -49.
      if (++emittedTokens > tdt.maxTokensPerChunk) {
        t = n;
        break;
      }
      record(token, t, confidence, d);
      hypothesis.lastToken = token;
      tokenToFeed = token;
      state.predictorOutput = runDecoder(token);

      bool pushForward = false;
      // A second token at the same frame counts towards maxSymbolsPerStep. A token at a new frame
      // restarts the count at 1, unless the bound is 1 or less, in which case every emission
      // pushes forward.
      if (t == lastEmissionFrame) {
        ++symbolsAtFrame;
        pushForward = symbolsAtFrame >= tdt.maxSymbolsPerStep;
      } else if (tdt.maxSymbolsPerStep <= 1) {
        pushForward = true;
      } else {
        symbolsAtFrame = 1;
        lastEmissionFrame = t;
      }
      if (pushForward) {
        // Pushing forward moves one frame past n but stays on the last frame, so t remains below
        // T. Example with bound 2: two tokens at frame 0 skip frame 1 and continue at frame 2.
        n = std::min(n + 1, lastFrame);
        symbolsAtFrame = 0;
        lastEmissionFrame = -1;
        f = n;
      }
      t = n;
      continue;
    }
    t = n;
  }

  if (isLastChunk) {
    // Flush: a few more decisions near the end, trying three frames in turn.
    int p = t;
    int blankRun = 0;
    // The number of frames in the view can exceed T when actualAudioFrames is shorter. The first
    // frame choice can then read a frame past the last one, such as frame 6 with T = 6.
    const int c = static_cast<int>(frames.count);
    for (int step = 0; step < tdt.maxSymbolsPerStep; ++step) {
      if (blankRun >= tdt.consecutiveBlankLimit) break;
      CancellationError::checkCancellation(stopToken);
      const MLMultiArray decoderOutput = state.predictorOutput ? *state.predictorOutput : runDecoder(tokenToFeed);
      const std::array<int, 3> frameChoices = {std::min(p, c - 1), std::min(lastFrame, c - 1),
                                               std::min(std::max(T - 2, 0), c - 1)};
      // The three choices cycle with the step number: p, then the last frame, then T - 2. Example
      // with T = 6 and c = 8: frames 6, 5, 4, then 6 again.
      const int frame = frameChoices[static_cast<std::size_t>(step % 3)];
      TdtModelInference::normalizeDecoderProjection(decoderOutput, work.decoderStep);
      int token = 0;
      float confidence = 0.0f;
      // Flush decisions are never script-filtered, even when a language is given.
      const int d = decide(frame, token, confidence, false);
      if (token == blankId) {
        ++blankRun;
      } else {
        // The timestamp is clamped to the last frame even when the decision read a later frame.
        // Example: T = 6 with offset 50 gives 55.
        record(token, std::min(p, lastFrame), confidence, d);
        hypothesis.lastToken = token;
        tokenToFeed = token;
        state.predictorOutput = runDecoder(token);
        blankRun = 0;
      }
      // p always advances by at least 1 and stops at T, so later first choices stay at the same
      // frame.
      p = std::min(p + std::max(d, 1), T);
    }
    // After a flush nothing is cached. The next call runs the decoder model on the carried last
    // token, or primes with the blank if no token was ever emitted.
    state.predictorOutput.reset();
  }

  state.lastToken = hypothesis.lastToken;
  // A punctuation token's projection is not carried. The next window runs the decoder model on
  // that token again before its first decision.
  if (state.lastToken && isPunctuation(*state.lastToken)) state.predictorOutput.reset();
  if (isLastChunk) state.timeJump.reset();
  else state.timeJump = t - T;
  return hypothesis;
}

}  // namespace VoxLattice
