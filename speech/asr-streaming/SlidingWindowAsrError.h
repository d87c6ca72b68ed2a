#pragma once
// Errors of sliding-window recognition; each kind renders one fixed message.
//
//   throw SlidingWindowAsrError::invalidConfiguration("chunk of 0 samples");
//   // what(): "Invalid configuration: chunk of 0 samples"

#include <stdexcept>
#include <string>

#include "speech/foundation/AudioSource.h"

namespace VoxLattice {

class SlidingWindowAsrError : public std::runtime_error {
 public:
  enum class Kind {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  // "A stream already exists for source: microphone".
  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  // "Audio buffer processing failed: " + the error's description.
  static SlidingWindowAsrError audioBufferProcessingFailed(const std::string& description);
  // "Audio conversion failed: " + the error's description.
  static SlidingWindowAsrError audioConversionFailed(const std::string& description);
  // "Model processing failed: " + the error's description.
  static SlidingWindowAsrError modelProcessingFailed(const std::string& description);
  // "Invalid configuration: " + the text.
  static SlidingWindowAsrError invalidConfiguration(const std::string& text);
  // "ASR models have not been loaded".
  static SlidingWindowAsrError modelsNotLoaded();
  // "Audio buffer overflow occurred".
  static SlidingWindowAsrError bufferOverflow();

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  SlidingWindowAsrError(Kind kind, const std::string& message);

  Kind kind_;
};

}  // namespace VoxLattice
