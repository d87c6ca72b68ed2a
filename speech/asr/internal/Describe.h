/*
 * Turns a shape into text in two spellings, bracketed with commas or joined with "x", and names an
 * element type through platform::ml::dataTypeName. An empty shape gives "[]" or an empty string.
 */
#pragma once
// Shapes and element types in the wording of the decoder's error messages.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ml/MLMultiArrayDataType.h"

namespace VoxLattice::internal {

// "[1, 1024, 188]".
inline std::string describeShape(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // The separator goes before every element but the first, so neither end carries one.
    if (i) text.append(", ");
    text.append(std::to_string(shape[i]));
  }
  text.append("]");
  return text;
}

// "1x320x1".
inline std::string joinShape(const std::vector<std::int64_t>& shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text.append("x");
    text.append(std::to_string(shape[i]));
  }
  return text;
}

inline std::string describeDataType(platform::ml::MLMultiArrayDataType type) {
  return std::string(platform::ml::dataTypeName(type));
}

}  // namespace VoxLattice::internal
