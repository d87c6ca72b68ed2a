#pragma once
// Two conveniences on model arrays: fill with one value, and touch the first and last
// elements.
//
//   VoxLattice::reset(cache, 0);            // every element of a float32/int32 array
//   VoxLattice::prefetchToNeuralEngine(x);  // reads elements 0 and count - 1

#include "platform/ml/MLMultiArray.h"

namespace VoxLattice {

// Writes `value` into every element of a float32 array (as a float) or an int32 array
// (truncated toward zero), through the array's strides: padding is never written.
// Any other element type is left unchanged.
void reset(const platform::ml::MLMultiArray& array, double value);

// Reads the elements at linear indices 0 and count - 1 and discards them; an empty
// array is left alone.
void prefetchToNeuralEngine(const platform::ml::MLMultiArray& array);

}  // namespace VoxLattice
