/*
 * Backs the feature-provider interface with a map of values ordered by name. Lookups return the
 * stored MLFeatureValue by value, and multiArray() adds a throwing accessor that tells an absent
 * name apart from a value of another type.
 */
#include "platform/ml/MLDictionaryFeatureProvider.h"

#include "platform/ml/MLError.h"

namespace platform::ml {

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> features)
    : features_(std::move(features)) {}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(const std::map<std::string, MLMultiArray>& arrays) {
  // The source is itself a map, so its names are already unique and no emplace is skipped.
  for (const auto& [name, array] : arrays) features_.emplace(name, MLFeatureValue(array));
}

std::set<std::string> MLDictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  // The map's keys are unique and visited in order, so the set receives every name and drops none.
  for (const auto& entry : features_) names.insert(entry.first);
  return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

MLMultiArray MLDictionaryFeatureProvider::multiArray(const std::string& name) const {
  auto it = features_.find(name);
  if (it == features_.end()) throw MLError::featureMissing(name);
  auto array = it->second.multiArrayValue();
  if (!array)
    throw MLError::featureMismatch(
        name, std::string("is a ") + featureTypeName(it->second.type()) + " value, not a multi-array");
  return *array;
}

}  // namespace platform::ml
