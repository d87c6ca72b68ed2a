#pragma once
// The error of sample sources and their factory.
//
//   throw AudioSourceError::processingFailed("Missing channel data during conversion");
//   // what(): "Processing failed: Missing channel data during conversion"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class AudioSourceError : public std::runtime_error {
 public:
  enum class Kind { processingFailed };

  static AudioSourceError processingFailed(const std::string& message) {
    return AudioSourceError(Kind::processingFailed, message);
  }

  Kind kind() const { return kind_; }
  // The case's payload, without the "Processing failed: " in front.
  const std::string& message() const { return message_; }

 private:
  AudioSourceError(Kind kind, std::string message)
      : std::runtime_error("Processing failed: " + message), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

}  // namespace VoxLattice
