#pragma once
// Greedy RNN-T decoding with an end-of-utterance token, over a prediction network (one
// LSTM layer of 640 units fed the last emitted token) and a joint network that returns
// the chosen token id itself. The blank (1026) ends a frame; the end-of-utterance token
// (1024) ends the whole call and is reported as a flag. The LSTM state and the last token
// carry over from call to call, so successive chunks continue one hypothesis.
//
//   VoxLattice::RnntDecoder decoder(predictionNetwork, jointNetwork);
//   auto result = decoder.decodeWithEOU(encoded, 0, 0, 2);   // encoded: float32 [1, D, T]
//   // result.tokenIds, result.tokenFrames (frame within `encoded`), result.eouDetected
//
// Model features: prediction network "targets" int32 [1, 1], "target_length" int32 [1],
// "h_in"/"c_in" float32 [1, 1, 640] -> "decoder" [1, H, U] (the last step is used),
// "h_out", "c_out"; joint network "encoder_step" float32 [1, D, 1], "decoder_step"
// float32 [1, H, 1] -> "token_id" (element 0 is the choice).
//
// No lock: one owner calls it, one call at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

class RnntDecoder {
 public:
  struct DecodeResult {
    std::vector<int> tokenIds;     // never the blank, never the end-of-utterance token
    std::vector<int> tokenFrames;  // per token, its frame within the call's encoder output
    bool eouDetected = false;

    bool operator==(const DecodeResult&) const = default;
  };

  // What decoding carries between calls; copies, so that a snapshot survives later calls.
  struct State {
    platform::ml::MLMultiArray hState;
    platform::ml::MLMultiArray cState;
    std::int32_t lastToken = 0;
  };

  static constexpr std::int32_t kBlankId = 1026;
  static constexpr std::int32_t kEouId = 1024;
  static constexpr int kMaxSymbolsPerStep = 2;
  static constexpr std::int64_t kHiddenSize = 640;
  static constexpr std::int64_t kLayers = 1;

  RnntDecoder(std::shared_ptr<const platform::ml::MLModel> decoderModel,
              std::shared_ptr<const platform::ml::MLModel> jointModel);

  // Zero LSTM state (the arrays kept and overwritten) and the blank as the last token.
  void resetState();

  // Decodes frames skipFrames ... min(T, validOutLen) - 1 of `encoderOutput` (float32
  // [1, D, T], any strides). `timeOffset` has no effect. Throws RnntDecoderError for an
  // absent or unusable model output (and for an encoder output that is not float32 of
  // rank 3), and the runtime's MLError for a failed prediction; tokens emitted before
  // the failure have already advanced the state (see state()/restoreState()).
  DecodeResult decodeWithEOU(const platform::ml::MLMultiArray& encoderOutput, int timeOffset, int skipFrames,
                             std::optional<int> validOutLen);

  // A copy of the carried state, and putting one back (a caller undoing a failed call).
  State state() const;
  void restoreState(const State& state);

  std::int32_t lastToken() const { return lastToken_; }
  const platform::ml::MLMultiArray& hState() const { return hState_; }
  const platform::ml::MLMultiArray& cState() const { return cState_; }

  // Frame `timeIndex` of a float32 [1, D, T] array as a new float32 [1, hiddenDim, 1],
  // read through the source's strides. Throws std::out_of_range outside the array.
  static platform::ml::MLMultiArray extractEncoderStep(const platform::ml::MLMultiArray& from, std::int64_t timeIndex,
                                                       std::int64_t hiddenDim);
  // The last step of a float32 [1, H, U] array as a new float32 [1, H, 1].
  static platform::ml::MLMultiArray sliceDecoderStep(const platform::ml::MLMultiArray& step);
  // The prediction network's inputs: "targets" and "target_length" new, "h_in" and
  // "c_in" the given arrays themselves.
  static platform::ml::MLDictionaryFeatureProvider prepareDecoderInput(std::int32_t lastToken,
                                                                       const platform::ml::MLMultiArray& h,
                                                                       const platform::ml::MLMultiArray& c);

 private:
  std::shared_ptr<const platform::ml::MLModel> decoderModel_;
  std::shared_ptr<const platform::ml::MLModel> jointModel_;
  platform::ml::MLMultiArray hState_;
  platform::ml::MLMultiArray cState_;
  std::int32_t lastToken_ = kBlankId;
};

}  // namespace VoxLattice
