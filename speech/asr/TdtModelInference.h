#pragma once
// The decoder's model calls: the joint step on one encoder frame (`runJointPrepared`) and
// the normalisation of the decoder model's output into the joint's "decoder_step" input.
//
//   TdtModelInference inference;
//   auto step = TdtModelInference::normalizeDecoderProjection(decoderOutput, decoderStep);
//   TdtJointDecision d = inference.runJointPrepared(frames, t, step, *joint, encoderStep,
//       encoderStep.data<float>(), encoderStep.strides()[1], provider, tokenId, tokenProb,
//       duration, /*needsTopK=*/false);
//
// Joint model features: inputs "encoder_step" Float32 [1, H, 1] and "decoder_step" Float32
// [1, 640, 1]; outputs "token_id" Int32, "token_prob" Float32 and "duration" Int32 (one
// element each, written into the caller's arrays) and optionally "top_k_ids" Int32 and
// "top_k_logits" Float32. One value serves one decoding call at a time: its prediction
// options are rewritten before every model call. Failures are ASRError::processingFailed;
// model errors pass through unchanged.

#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "speech/asr/EncoderFrameView.h"
#include "speech/asr/ReusableJointInputProvider.h"

namespace VoxLattice {

struct TdtJointDecision {
  int token = 0;
  float probability = 0.0f;
  int durationBin = 0;
  // Both present or both absent.
  std::optional<std::vector<int>> topKIds;
  std::optional<std::vector<float>> topKLogits;
};

struct TdtModelInference {
  platform::ml::MLPredictionOptions predictionOptions;

  // Copies frame `timeIndex` into the encoder step array (through `encoderDestPtr` with
  // stride `encoderDestStride`), runs the joint into the three output arrays and reads
  // them; reads the top-K pair only when `needsTopK`. `preparedDecoderStep` is already
  // filled and held by `inputProvider`.
  TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                    const platform::ml::MLMultiArray& preparedDecoderStep,
                                    const platform::ml::MLModel& model, const platform::ml::MLMultiArray& encoderStep,
                                    float* encoderDestPtr, std::int64_t encoderDestStride,
                                    const ReusableJointInputProvider& inputProvider,
                                    const platform::ml::MLMultiArray& tokenIdBacking,
                                    const platform::ml::MLMultiArray& tokenProbBacking,
                                    const platform::ml::MLMultiArray& durationBacking, bool needsTopK);

  // Copies the decoder projection (Float32 [1, 1, 640] or [1, 640, 1]) into `destination`
  // (Float32 [1, 640, 1]), or into a new array when none is given, and returns it.
  static platform::ml::MLMultiArray normalizeDecoderProjection(
      const platform::ml::MLMultiArray& projection,
      const std::optional<platform::ml::MLMultiArray>& destination = std::nullopt);

  // The joint's outputs read after a prediction (shared by the decoder's own joint calls).
  static TdtJointDecision readJointDecision(const platform::ml::MLFeatureProvider& output, bool needsTopK);
};

}  // namespace VoxLattice
