/*
 * Matches candidate shapes against a multi-array constraint and builds a model description. The
 * description keeps inputs, outputs and states in declared order and adds name-keyed maps holding
 * copies of the same descriptions.
 */
#include "platform/ml/MLModelDescription.h"

#include <algorithm>

namespace platform::ml {

bool MLMultiArrayConstraint::allows(std::span<const std::int64_t> candidate) const {
  switch (shapeConstraint.type) {
    case MLMultiArrayShapeConstraint::Type::unspecified:
      // The four-iterator std::equal also compares lengths, so the rank must match too: a shape of
      // [2, 3] accepts [2, 3] only.
      return std::equal(shape.begin(), shape.end(), candidate.begin(), candidate.end());
    case MLMultiArrayShapeConstraint::Type::enumerated:
      // The candidate must equal one listed shape exactly; with [1, 160] and [1, 320] listed, [1,
      // 200] is refused. An empty list refuses everything.
      for (const auto& s : shapeConstraint.enumeratedShapes)
        if (std::equal(s.begin(), s.end(), candidate.begin(), candidate.end())) return true;
      return false;
    case MLMultiArrayShapeConstraint::Type::range: {
      const auto& ranges = shapeConstraint.sizeRangeForDimension;
      if (ranges.size() != candidate.size()) return false;
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (candidate[i] < ranges[i].min) return false;
        // A negative max means that dimension has no upper bound, so a range with min 1 and max -1
        // accepts 1000.
        if (ranges[i].max >= 0 && candidate[i] > ranges[i].max) return false;
      }
      return true;
    }
  }
  return false;
}

MLModelDescription::MLModelDescription(std::vector<MLFeatureDescription> inputs,
                                       std::vector<MLFeatureDescription> outputs,
                                       std::vector<MLFeatureDescription> states, MLModelMetadata metadata)
    : inputs_(std::move(inputs)),
      outputs_(std::move(outputs)),
      states_(std::move(states)),
      metadata_(std::move(metadata)) {
  // std::map::emplace keeps the first entry when two descriptions share a name, while the vector
  // keeps both.
  for (const auto& d : inputs_) inputsByName_.emplace(d.name, d);
  for (const auto& d : outputs_) outputsByName_.emplace(d.name, d);
  for (const auto& d : states_) statesByName_.emplace(d.name, d);
}

}  // namespace platform::ml
