/*
 * Builds each SlidingWindowAsrError kind with its message: a fixed prefix followed by the given
 * description, the source's case name, or nothing. The kind is stored beside the message, so
 * callers can branch on kind() without parsing what().
 */
#include "speech/asr-streaming/SlidingWindowAsrError.h"

namespace VoxLattice {

// The message goes to std::runtime_error, so what() and errorDescription() both return it
// unchanged.
SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, const std::string& message)
    : std::runtime_error(message), kind_(kind) {}

// caseName turns the source into its text form for the message.
SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  return {Kind::streamAlreadyExists, "A stream already exists for source: " + std::string(caseName(source))};
}

SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(const std::string& description) {
  return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + description};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(const std::string& description) {
  return {Kind::audioConversionFailed, "Audio conversion failed: " + description};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(const std::string& description) {
  return {Kind::modelProcessingFailed, "Model processing failed: " + description};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& text) {
  return {Kind::invalidConfiguration, "Invalid configuration: " + text};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return {Kind::modelsNotLoaded, "ASR models have not been loaded"};
}

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return {Kind::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace VoxLattice
