/*
 * Serves diarization model inputs from a fixed name-to-value map. The map is given whole, built by
 * chain from one output of a previous provider plus extra features, or built by batchProvider for
 * each waveform and mask pair.
 */
#include "speech/foundation/ZeroCopyDiarizerFeatureProvider.h"

#include <algorithm>

namespace VoxLattice {

using platform::ml::MLFeatureValue;

std::set<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& entry : features_) names.insert(entry.first);
  return names;
}

std::optional<MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::ml::MLFeatureProvider& source, const std::string& outputName, const std::string& inputName,
    std::map<std::string, MLFeatureValue> additionalFeatures) {
  auto value = source.featureValue(outputName);
  if (!value) return std::nullopt;
  // insert_or_assign, unlike insert, lets the chained value win over an extra feature that already
  // has the name inputName.
  additionalFeatures.insert_or_assign(inputName, *value);
  return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<platform::ml::MLMultiArray>& waveforms, const std::vector<platform::ml::MLMultiArray>& masks) {
  std::vector<ZeroCopyDiarizerFeatureProvider> providers;
  // Surplus entries of the longer list are dropped, so an empty list on either side gives no
  // providers.
  const std::size_t n = std::min(waveforms.size(), masks.size());
  providers.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    providers.emplace_back(std::map<std::string, MLFeatureValue>{{"waveform", MLFeatureValue(waveforms[i])},
                                                                 {"mask", MLFeatureValue(masks[i])}});
  return providers;
}

}  // namespace VoxLattice
