/*
 * Fills float32 or int32 model arrays with one value and touches the first and last elements of an
 * array.
 */
#include "speech/foundation/MLMultiArrayExtensions.h"

#include <cmath>

namespace VoxLattice {

using platform::ml::MLMultiArrayDataType;

void reset(const platform::ml::MLMultiArray& array, double value) {
  switch (array.dataType()) {
    case MLMultiArrayDataType::float32: array.fill(static_cast<float>(value)); break;
    // The value is truncated toward zero before the int32 fill, so 3.9 becomes 3 and -3.9 becomes
    // -3.
    case MLMultiArrayDataType::int32: array.fill(std::trunc(value)); break;
    default: break;
  }
}

void prefetchToNeuralEngine(const platform::ml::MLMultiArray& array) {
  if (array.count() == 0) return;
  // `volatile` stops the compiler from dropping these otherwise unused reads.
  [[maybe_unused]] volatile double first = array.value(0);
  [[maybe_unused]] volatile double last = array.value(array.count() - 1);
}

}  // namespace VoxLattice
