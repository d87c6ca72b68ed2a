#pragma once
// The joint model's inputs, the same two arrays on every call: "encoder_step"
// (Float32 [1, H, 1], one encoder frame) and "decoder_step" (Float32 [1, 640, 1], the
// normalised decoder output). The decoder refills the arrays between calls.
//
//   ReusableJointInputProvider inputs(encoderStep, decoderStep);
//   joint->prediction(inputs, options);

#include "platform/ml/MLFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

class ReusableJointInputProvider : public platform::ml::MLFeatureProvider {
 public:
  ReusableJointInputProvider(platform::ml::MLMultiArray encoderStepArray, platform::ml::MLMultiArray decoderStepArray)
      : encoderStep(std::move(encoderStepArray)), decoderStep(std::move(decoderStepArray)) {}

  // {"encoder_step", "decoder_step"}.
  std::set<std::string> featureNames() const override { return {"encoder_step", "decoder_step"}; }
  std::optional<platform::ml::MLFeatureValue> featureValue(const std::string& name) const override {
    if (name == "encoder_step") return platform::ml::MLFeatureValue(encoderStep);
    if (name == "decoder_step") return platform::ml::MLFeatureValue(decoderStep);
    return std::nullopt;
  }

  const platform::ml::MLMultiArray encoderStep;
  const platform::ml::MLMultiArray decoderStep;
};

}  // namespace VoxLattice
