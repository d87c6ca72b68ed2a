#pragma once
// A list of input (or output) feature providers for batch predictions.
//
//   platform::ml::MLArrayBatchProvider batch({std::make_shared<MLDictionaryFeatureProvider>(a),
//                                             std::make_shared<MLDictionaryFeatureProvider>(b)});
//   auto outs = model->predictions(batch);   // outs.count() == 2

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ml/MLFeatureProvider.h"

namespace platform::ml {

class MLBatchProvider {
 public:
  virtual ~MLBatchProvider() = default;
  virtual std::int64_t count() const = 0;
  // The provider at `index`; throws MLError::featureMismatch when out of range.
  virtual const MLFeatureProvider& features(std::int64_t index) const = 0;
};

class MLArrayBatchProvider : public MLBatchProvider {
 public:
  MLArrayBatchProvider() = default;
  explicit MLArrayBatchProvider(std::vector<std::shared_ptr<const MLFeatureProvider>> providers);

  std::int64_t count() const override { return static_cast<std::int64_t>(providers_.size()); }
  const MLFeatureProvider& features(std::int64_t index) const override;
  const std::vector<std::shared_ptr<const MLFeatureProvider>>& array() const { return providers_; }

 private:
  std::vector<std::shared_ptr<const MLFeatureProvider>> providers_;
};

}  // namespace platform::ml
