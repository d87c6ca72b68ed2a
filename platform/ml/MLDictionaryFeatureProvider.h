#pragma once
// A feature provider over a map of values. Multi-array values refer to the caller's
// arrays: nothing is copied. Model outputs come back as one of these.
//
//   platform::ml::MLDictionaryFeatureProvider in({{"x", MLFeatureValue(array)}});
//   auto out = model->prediction(in);
//   MLMultiArray y = out.multiArray("y");

#include <map>
#include <string>

#include "platform/ml/MLFeatureProvider.h"

namespace platform::ml {

class MLDictionaryFeatureProvider : public MLFeatureProvider {
 public:
  MLDictionaryFeatureProvider() = default;
  explicit MLDictionaryFeatureProvider(std::map<std::string, MLFeatureValue> features);
  // Convenience: every value a multi-array.
  explicit MLDictionaryFeatureProvider(const std::map<std::string, MLMultiArray>& arrays);

  std::set<std::string> featureNames() const override;
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override;

  // The multi-array under `name`; throws MLError::featureMissing when absent and
  // MLError::featureMismatch when the value is not a multi-array.
  MLMultiArray multiArray(const std::string& name) const;
  const std::map<std::string, MLFeatureValue>& dictionary() const { return features_; }

 private:
  std::map<std::string, MLFeatureValue> features_;
};

}  // namespace platform::ml
