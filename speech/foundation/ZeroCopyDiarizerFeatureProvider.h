#pragma once
// The diarization models' feature provider: ready-made values shared without copies,
// chaining with further features, and per-chunk providers of "waveform" and "mask".
//
//   auto providers = VoxLattice::ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
//   auto next = VoxLattice::ZeroCopyDiarizerFeatureProvider::chain(out, "segments", "input", {{"mask", mask}});

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"

namespace VoxLattice {

class ZeroCopyDiarizerFeatureProvider : public platform::ml::MLFeatureProvider {
 public:
  explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, platform::ml::MLFeatureValue> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::MLFeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, platform::ml::MLFeatureValue>& features() const { return features_; }

  // `additionalFeatures` plus `source`'s value for `outputName` under `inputName`
  // (replacing a further feature of that name); absent when the source lacks it.
  static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
      const platform::ml::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName,
      std::map<std::string, platform::ml::MLFeatureValue> additionalFeatures);

  // One provider per (waveform, mask) pair, as many as the shorter list has, each with
  // exactly "waveform" and "mask".
  static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(
      const std::vector<platform::ml::MLMultiArray>& waveforms, const std::vector<platform::ml::MLMultiArray>& masks);

 private:
  std::map<std::string, platform::ml::MLFeatureValue> features_;
};

}  // namespace VoxLattice
