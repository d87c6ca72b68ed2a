#pragma once
// A feature provider over ready-made feature values (arrays are shared, never copied),
// and a way to pass one model's output on as the next model's input.
//
//   VoxLattice::ZeroCopyFeatureProvider in({{"audio", MLFeatureValue(array)}});
//   auto next = VoxLattice::ZeroCopyFeatureProvider::chain(out, "embedding", "input");

#include <map>
#include <optional>
#include <string>

#include "platform/ml/MLFeatureProvider.h"

namespace VoxLattice {

class ZeroCopyFeatureProvider : public platform::ml::MLFeatureProvider {
 public:
  explicit ZeroCopyFeatureProvider(std::map<std::string, platform::ml::MLFeatureValue> features)
      : features_(std::move(features)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::MLFeatureValue> featureValue(const std::string& name) const override;
  const std::map<std::string, platform::ml::MLFeatureValue>& features() const { return features_; }

  // A provider holding only `source`'s value for `outputName`, under `inputName`;
  // absent when the source has no such value.
  static std::optional<ZeroCopyFeatureProvider> chain(const platform::ml::MLFeatureProvider& source,
                                                      const std::string& outputName, const std::string& inputName);

 private:
  std::map<std::string, platform::ml::MLFeatureValue> features_;
};

}  // namespace VoxLattice
