#pragma once
// The state buffers of one use of a stateful model (one stream, one session). Made
// zeroed by MLModel::makeState; a prediction given a state reads every buffer and
// writes the new values back into it. One state serves one call at a time.
//
//   platform::ml::MLState state = model->makeState();
//   model->prediction(inputs, state);
//   state.withMultiArray("kv_cache", [](const MLMultiArray& a) { ... });

#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/ml/MLMultiArray.h"

namespace platform::ml {

class MLModel;

class MLState {
 public:
  // Names of the state buffers.
  std::set<std::string> stateNames() const;
  // The buffer of a state (a handle to it: writes go into the state). Throws
  // MLError::invalidState for an unknown name.
  MLMultiArray multiArray(const std::string& name) const;
  void withMultiArray(const std::string& name, const std::function<void(const MLMultiArray&)>& body) const {
    body(multiArray(name));
  }

 private:
  friend class MLModel;
  MLState(const void* owner, std::map<std::string, MLMultiArray> buffers)
      : owner_(owner), buffers_(std::move(buffers)) {}

  const void* owner_;  // the model that made it, to refuse states of other models
  std::map<std::string, MLMultiArray> buffers_;
};

}  // namespace platform::ml
