#pragma once
// Options of one prediction: arrays the caller supplies for outputs (output backings).
// A backing must have the output's shape and element type (any strides); the model
// writes the output into it and returns the same array. A backing may also be an
// input of the same call (recurrent state updated in place).
//
//   platform::ml::MLPredictionOptions options;
//   options.outputBackings.emplace("h_out", hidden);   // `hidden` is also input "h_in"
//   model->prediction(inputs, options);

#include <map>
#include <string>

#include "platform/ml/MLMultiArray.h"

namespace platform::ml {

struct MLPredictionOptions {
  std::map<std::string, MLMultiArray> outputBackings;
};

}  // namespace platform::ml
