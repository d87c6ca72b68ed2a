#pragma once
// The error type of the LS-EEND family (model, feature front end, diarizer). The
// cases with a message render it as their text.
//
//   throw LSEENDError::invalidInputSize("Input size mismatch: new=3 expected=10");

#include <stdexcept>
#include <string>

namespace VoxLattice {

class LSEENDError : public std::runtime_error {
 public:
  enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

  static LSEENDError initializationFailed(const std::string& message) {
    return LSEENDError(Kind::initializationFailed, message);
  }
  static LSEENDError inferenceFailed(const std::string& message) { return LSEENDError(Kind::inferenceFailed, message); }
  static LSEENDError invalidInputSize(const std::string& message) {
    return LSEENDError(Kind::invalidInputSize, message);
  }
  // "LS-EEND diarizer is not initialized: no model is loaded".
  static LSEENDError notInitialized() {
    return LSEENDError(Kind::notInitialized, "LS-EEND diarizer is not initialized: no model is loaded");
  }

  Kind kind() const { return kind_; }

 private:
  LSEENDError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace VoxLattice
