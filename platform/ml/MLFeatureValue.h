#pragma once
// One named value handed to or returned by a model: an integer, a double, a string or
// a multi-array. A multi-array value refers to the caller's array; nothing is copied.
//
//   auto v = platform::ml::MLFeatureValue(array);
//   if (auto a = v.multiArrayValue()) use(*a);

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/ml/MLMultiArray.h"

namespace platform::ml {

enum class MLFeatureType {
  invalid = 0,
  int64 = 1,
  double_ = 2,  // a double (trailing underscore: `double` is a keyword)
  string = 3,
  multiArray = 5,
  state = 8,  // only in state descriptions; values never have it
};

// "invalid", "int64", "double", "string", "multiArray", "state".
const char* featureTypeName(MLFeatureType type);

class MLFeatureValue {
 public:
  explicit MLFeatureValue(MLMultiArray array) : value_(std::move(array)) {}
  explicit MLFeatureValue(std::int64_t value) : value_(value) {}
  explicit MLFeatureValue(double value) : value_(value) {}
  explicit MLFeatureValue(std::string value) : value_(std::move(value)) {}

  MLFeatureType type() const;
  // The value when it has that type; absent otherwise.
  std::optional<MLMultiArray> multiArrayValue() const;
  std::optional<std::int64_t> int64Value() const;
  std::optional<double> doubleValue() const;
  std::optional<std::string> stringValue() const;

 private:
  std::variant<std::int64_t, double, std::string, MLMultiArray> value_;
};

}  // namespace platform::ml
