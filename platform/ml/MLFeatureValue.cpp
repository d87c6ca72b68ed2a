/*
 * Maps feature types to display names and answers type queries on the variant-backed
 * MLFeatureValue. Each typed getter returns a copy of the value only when the variant holds that
 * alternative, and nothing otherwise.
 */
#include "platform/ml/MLFeatureValue.h"

namespace platform::ml {

const char* featureTypeName(MLFeatureType type) {
  switch (type) {
    case MLFeatureType::invalid: return "invalid";
    case MLFeatureType::int64: return "int64";
    case MLFeatureType::double_: return "double";
    case MLFeatureType::string: return "string";
    case MLFeatureType::multiArray: return "multiArray";
    case MLFeatureType::state: return "state";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer.
  return "invalid";
}

MLFeatureType MLFeatureValue::type() const {
  // The cases follow the order of the variant's alternatives: int64, double, string, multi-array.
  // Reordering that type list changes this mapping. No alternative holds a state, so state is
  // never returned. A variant left valueless has no matching case and ends as invalid.
  switch (value_.index()) {
    case 0: return MLFeatureType::int64;
    case 1: return MLFeatureType::double_;
    case 2: return MLFeatureType::string;
    case 3: return MLFeatureType::multiArray;
  }
  return MLFeatureType::invalid;
}

std::optional<MLMultiArray> MLFeatureValue::multiArrayValue() const {
  if (const auto* a = std::get_if<MLMultiArray>(&value_)) return *a;
  return std::nullopt;
}
std::optional<std::int64_t> MLFeatureValue::int64Value() const {
  if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}
std::optional<double> MLFeatureValue::doubleValue() const {
  if (const auto* v = std::get_if<double>(&value_)) return *v;
  return std::nullopt;
}
std::optional<std::string> MLFeatureValue::stringValue() const {
  if (const auto* v = std::get_if<std::string>(&value_)) return *v;
  return std::nullopt;
}

}  // namespace platform::ml
