#pragma once
// What a model expects of one input (or gives for one output or state): name, feature
// type, and for multi-arrays the element type, default shape and allowed shapes.
//
//   const auto& d = model->modelDescription().inputDescriptionsByName().at("x");
//   if (d.multiArrayConstraint && d.multiArrayConstraint->allows({1, 160})) ...

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLFeatureValue.h"
#include "platform/ml/MLMultiArrayDataType.h"

namespace platform::ml {

struct MLMultiArrayShapeConstraint {
  enum class Type { unspecified = 1, enumerated = 2, range = 3 };
  struct SizeRange {
    std::int64_t min = 0;
    std::int64_t max = -1;  // -1: unbounded
    bool operator==(const SizeRange&) const = default;
  };

  // unspecified: the shape must equal the constraint's `shape` exactly.
  Type type = Type::unspecified;
  std::vector<std::vector<std::int64_t>> enumeratedShapes;  // type enumerated
  std::vector<SizeRange> sizeRangeForDimension;             // type range, one per dimension

  bool operator==(const MLMultiArrayShapeConstraint&) const = default;
};

struct MLMultiArrayConstraint {
  // The default shape (the first enumerated shape, or each range's lower bound).
  std::vector<std::int64_t> shape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  MLMultiArrayShapeConstraint shapeConstraint;

  // Whether an array of this shape is accepted.
  bool allows(std::span<const std::int64_t> candidate) const;
  bool allows(std::initializer_list<std::int64_t> candidate) const {
    return allows(std::span<const std::int64_t>(candidate.begin(), candidate.size()));
  }
  bool operator==(const MLMultiArrayConstraint&) const = default;
};

// The buffer of one state of a stateful model: fixed shape and element type.
struct MLStateConstraint {
  std::vector<std::int64_t> bufferShape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  bool operator==(const MLStateConstraint&) const = default;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::invalid;
  bool isOptional = false;
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;  // type multiArray
  std::optional<MLStateConstraint> stateConstraint;            // type state

  bool operator==(const MLFeatureDescription&) const = default;
};

}  // namespace platform::ml
