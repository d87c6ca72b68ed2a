/*
 * Serves model inputs from a fixed name-to-value map. chain forwards one output of a previous
 * provider as the only input of a new provider.
 */
#include "speech/foundation/ZeroCopyFeatureProvider.h"

namespace VoxLattice {

std::set<std::string> ZeroCopyFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& entry : features_) names.insert(entry.first);
  return names;
}

std::optional<platform::ml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::ml::MLFeatureProvider& source,
                                                                      const std::string& outputName,
                                                                      const std::string& inputName) {
  auto value = source.featureValue(outputName);
  if (!value) return std::nullopt;
  // Unlike the diarizer's chain, the new provider holds nothing but this one renamed feature.
  return ZeroCopyFeatureProvider({{inputName, *value}});
}

}  // namespace VoxLattice
