/*
 * Runs greedy RNN-T decoding frame by frame. Each encoder frame is copied out, the prediction
 * network is run on the last token and the carried LSTM state, and the joint network picks one
 * token id from the frame and that prediction step. A blank moves on to the next frame. Any other
 * token is recorded and becomes the next input, along with the LSTM state the prediction network
 * returned, and the end-of-utterance token returns at once. The state arrays and last token live
 * in the decoder between calls, so resetState, state and restoreState decide where the next call
 * continues.
 */
#include "speech/asr-streaming/RnntDecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "speech/asr-streaming/RnntDecoderError.h"
#include "speech/foundation/MLMultiArrayExtensions.h"

namespace VoxLattice {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

// An absent feature and a feature that is not a multi-array both end up as
// RnntDecoderError::missingOutput with the requested name.
MLMultiArray requiredArray(const MLDictionaryFeatureProvider& output, const std::string& name) {
  const auto value = output.featureValue(name);
  const auto array = value ? value->multiArrayValue() : std::nullopt;
  if (!array) throw RnntDecoderError::missingOutput(name);
  return *array;
}

// Element 0 of "token_id" as a token id; any numeric element type is accepted.
std::int32_t chosenToken(const MLDictionaryFeatureProvider& output) {
  const MLMultiArray tokenId = requiredArray(output, "token_id");
  if (tokenId.count() < 1) throw RnntDecoderError::invalidOutput("token_id", "no elements");
  const double value = tokenId.value(0);
  // The finiteness and range test comes before the cast, because converting NaN or a value outside
  // int32 to std::int32_t is undefined.
  if (!std::isfinite(value) || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    throw RnntDecoderError::invalidOutput("token_id", "not a 32-bit token id");
  // Truncates toward zero, so an element of 10.7 becomes token 10.
  return static_cast<std::int32_t>(value);
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<const platform::ml::MLModel> decoderModel,
                         std::shared_ptr<const platform::ml::MLModel> jointModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      hState_({kLayers, 1, kHiddenSize}, MLMultiArrayDataType::float32),
      cState_({kLayers, 1, kHiddenSize}, MLMultiArrayDataType::float32) {
  // Checked before resetState, so a decoder never exists with a null model; the initialisers have
  // already allocated both state arrays as float32 [1, 1, 640].
  if (!decoderModel_ || !jointModel_) throw std::invalid_argument("RnntDecoder needs both models");
  resetState();
}

// Writes zeros into the existing arrays rather than replacing them.
void RnntDecoder::resetState() {
  reset(hState_, 0.0);
  reset(cState_, 0.0);
  lastToken_ = kBlankId;
}

// Takes contiguous copies of both arrays, so later decoding cannot alter the returned snapshot.
RnntDecoder::State RnntDecoder::state() const {
  return {hState_.contiguousCopy(), cState_.contiguousCopy(), lastToken_};
}

// Copies again, so the caller's State stays independent of the decoder after restoring.
void RnntDecoder::restoreState(const State& state) {
  hState_ = state.hState.contiguousCopy();
  cState_ = state.cState.contiguousCopy();
  lastToken_ = state.lastToken;
}

MLMultiArray RnntDecoder::extractEncoderStep(const MLMultiArray& from, std::int64_t timeIndex, std::int64_t hiddenDim) {
  const auto& shape = from.shape();
  if (from.dataType() != MLMultiArrayDataType::float32 || shape.size() != 3)
    throw std::out_of_range("extractEncoderStep needs a float32 array of rank 3, got " + from.description());
  // hiddenDim may be smaller than D, which takes only the first hiddenDim features; a frame index
  // equal to T is already outside.
  if (timeIndex < 0 || timeIndex >= shape[2] || hiddenDim < 0 || hiddenDim > shape[1])
    throw std::out_of_range("extractEncoderStep: frame " + std::to_string(timeIndex) + " of " +
                            std::to_string(hiddenDim) + " features is outside " + from.description());
  MLMultiArray step({1, hiddenDim, 1}, MLMultiArrayDataType::float32);
  const float* source = from.data<float>();
  float* target = step.data<float>();
  // Both strides come from the source, so any layout is read element by element: feature i of
  // frame t sits at t * strides[2] + i * strides[1].
  const std::int64_t featureStride = from.strides()[1];
  const float* frame = source + timeIndex * from.strides()[2];
  for (std::int64_t i = 0; i < hiddenDim; ++i) target[i] = frame[i * featureStride];
  return step;
}

MLMultiArray RnntDecoder::sliceDecoderStep(const MLMultiArray& step) {
  const auto& shape = step.shape();
  if (step.dataType() != MLMultiArrayDataType::float32 || shape.size() != 3 || shape[2] < 1)
    throw RnntDecoderError::invalidOutput("decoder", "expected float32 [1, H, U], got " + step.description());
  MLMultiArray last({1, shape[1], 1}, MLMultiArrayDataType::float32);
  // Starts at the last step, U - 1; with U = 2 and a step stride of 3, the read begins 3 floats
  // in.
  const float* source = step.data<float>() + (shape[2] - 1) * step.strides()[2];
  float* target = last.data<float>();
  for (std::int64_t i = 0; i < shape[1]; ++i) target[i] = source[i * step.strides()[1]];
  return last;
}

MLDictionaryFeatureProvider RnntDecoder::prepareDecoderInput(std::int32_t lastToken, const MLMultiArray& h,
                                                             const MLMultiArray& c) {
  MLMultiArray targets({1, 1}, MLMultiArrayDataType::int32);
  targets.data<std::int32_t>()[0] = lastToken;
  MLMultiArray targetLength({1}, MLMultiArrayDataType::int32);
  targetLength.data<std::int32_t>()[0] = 1;
  // h and c go into the inputs as given; targets holds the one previous token, and target_length
  // says one token is present.
  return MLDictionaryFeatureProvider(
      std::map<std::string, MLFeatureValue>{{"targets", MLFeatureValue(targets)},
                                            {"target_length", MLFeatureValue(targetLength)},
                                            {"h_in", MLFeatureValue(h)},
                                            {"c_in", MLFeatureValue(c)}});
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, int /*timeOffset*/,
                                                     int skipFrames, std::optional<int> validOutLen) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3 || encoderOutput.dataType() != MLMultiArrayDataType::float32)
    throw RnntDecoderError::invalidOutput("encoder_output",
                                          "expected float32 [1, D, T], got " + encoderOutput.description());
  const std::int64_t frames = shape[2];
  const std::int64_t features = shape[1];
  // validOutLen only lowers the end. With T = 3, a limit of 2 decodes frames 0 and 1, and a limit
  // of 4 decodes all three.
  const std::int64_t end = validOutLen ? std::min<std::int64_t>(frames, *validOutLen) : frames;
  // A negative skip would address frames before the array.
  const std::int64_t start = std::max(skipFrames, 0);

  DecodeResult result;
  // An empty range returns before any model runs, so a skip at or past the end never touches the
  // models.
  if (start >= end) return result;
  for (std::int64_t t = start; t < end; ++t) {
    const MLMultiArray encoderStep = extractEncoderStep(encoderOutput, t, features);
    // Allows at most kMaxSymbolsPerStep tokens per frame; after the second emission the loop
    // leaves the frame without asking the joint again.
    for (int symbol = 0; symbol < kMaxSymbolsPerStep; ++symbol) {
      // Runs for every symbol. After a blank its output is discarded, so the next frame repeats
      // the same inputs.
      const auto decoderOutput = decoderModel_->prediction(prepareDecoderInput(lastToken_, hState_, cState_));
      MLMultiArray projection = requiredArray(decoderOutput, "decoder");
      // A wider output [1, H, U] is cut down to its last step; a single-step output goes to the
      // joint unchanged.
      if (projection.shape().size() == 3 && projection.shape()[2] >= 2) projection = sliceDecoderStep(projection);
      const auto jointOutput =
          jointModel_->prediction(MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue>{
              {"encoder_step", MLFeatureValue(encoderStep)}, {"decoder_step", MLFeatureValue(projection)}}));
      const std::int32_t token = chosenToken(jointOutput);
      // Checked before any state change. After an end-of-utterance, the last token and LSTM state
      // are those from before this choice, and the tokens already recorded are returned with the
      // flag.
      if (token == kEouId) {
        result.eouDetected = true;
        return result;
      }
      // A blank leaves lastToken_ and the state as they were, and moves to the next frame.
      if (token == kBlankId) break;
      result.tokenIds.push_back(token);
      result.tokenFrames.push_back(static_cast<int>(t));
      // lastToken_ changes before h_out and c_out are read, so a missing or malformed state output
      // throws with the token taken but the old state kept.
      lastToken_ = token;
      // The state after consuming the previous token.
      MLMultiArray h = requiredArray(decoderOutput, "h_out");
      MLMultiArray c = requiredArray(decoderOutput, "c_out");
      // The next run feeds them back: they must be usable as its state inputs.
      for (const auto& [name, array] : {std::pair<const char*, const MLMultiArray&>{"h_out", h}, {"c_out", c}})
        if (array.shape() != hState_.shape() || array.dataType() != MLMultiArrayDataType::float32)
          throw RnntDecoderError::invalidOutput(name, "expected float32 [1, 1, 640], got " + array.description());
      // The stored state is the one produced while consuming the previous token; the new token is
      // consumed by the next prediction run.
      hState_ = std::move(h);
      cState_ = std::move(c);
    }
  }
  // Reached when every frame ended in a blank or at the symbol limit, with eouDetected false.
  return result;
}

}  // namespace VoxLattice
