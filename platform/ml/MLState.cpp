/*
 * Answers name queries on a state's buffer map: stateNames copies the keys in sorted order, and
 * multiArray returns the handle stored under a name or throws MLError::invalidState naming the
 * unknown buffer.
 */
#include "platform/ml/MLState.h"

#include "platform/ml/MLError.h"

namespace platform::ml {

std::set<std::string> MLState::stateNames() const {
  std::set<std::string> names;
  for (const auto& entry : buffers_) names.insert(entry.first);
  return names;
}

MLMultiArray MLState::multiArray(const std::string& name) const {
  auto it = buffers_.find(name);
  if (it == buffers_.end()) throw MLError::invalidState("the model has no state named \"" + name + "\"");
  return it->second;
}

}  // namespace platform::ml
