#pragma once
// The voice-activity error type: model set-up and model-step failures, and refused
// settings or stream limits.
//
//   throw VadError::modelProcessingFailed("No VAD output");  // "Model processing failed: No VAD output"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace VoxLattice {

class VadError : public std::runtime_error {
 public:
  enum class Kind { notInitialized, modelLoadingFailed, modelProcessingFailed, invalidConfiguration, tooManyStreams };

  static VadError notInitialized();                                  // "VAD system not initialized"
  static VadError modelLoadingFailed();                              // "Failed to load VAD model"
  static VadError modelProcessingFailed(const std::string& detail);  // "Model processing failed: " + detail
  // A setting outside its range; the detail names the setting and the value found.
  static VadError invalidConfiguration(const std::string& detail);  // "Invalid VAD configuration: " + detail
  static VadError tooManyStreams(std::size_t limit);

  Kind kind() const { return kind_; }
  // The payload of modelProcessingFailed and invalidConfiguration; empty otherwise.
  const std::string& detail() const { return detail_; }

 private:
  VadError(Kind kind, const std::string& message, std::string detail = {})
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
