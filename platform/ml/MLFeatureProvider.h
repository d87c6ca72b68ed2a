#pragma once
// The interface of anything that hands named feature values to a model (inputs) or
// back from it (outputs).
//
//   class MyInputs : public platform::ml::MLFeatureProvider { ... };
//   auto out = model->prediction(MyInputs{...});

#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLFeatureValue.h"

namespace platform::ml {

class MLFeatureProvider {
 public:
  virtual ~MLFeatureProvider() = default;
  // The names this provider has values for.
  virtual std::set<std::string> featureNames() const = 0;
  // The value under `name`; absent when the provider has none.
  virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;
};

}  // namespace platform::ml
