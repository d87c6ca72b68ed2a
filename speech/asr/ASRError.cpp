/*
 * Builds each recognition error: its kind, the text what() returns, a detail and, for file errors,
 * the path. processingFailed adds a prefix to its message. The two wrapping cases keep the
 * underlying description as the detail. The last four have fixed texts and an empty detail.
 */
#include "speech/asr/ASRError.h"

#include <utility>

namespace VoxLattice {

ASRError::ASRError(Kind kind, const std::string& message, std::string detail, std::filesystem::path file)
    : std::runtime_error(message), kind_(kind), detail_(std::move(detail)), file_(std::move(file)) {}

// The detail keeps the message without the prefix: "Invalid shape" for a what() of "ASR processing
// failed: Invalid shape".
ASRError ASRError::processingFailed(const std::string& message) {
  return {Kind::processingFailed, "ASR processing failed: " + message, message};
}
ASRError ASRError::unsupportedPlatform(const std::string& message) {
  return {Kind::unsupportedPlatform, message, message};
}
ASRError ASRError::streamingConversionFailed(const std::exception& underlying) {
  // The underlying text is copied into both strings here, so the error needs nothing from the
  // underlying exception once built.
  return {Kind::streamingConversionFailed, std::string("Streaming audio conversion failed: ") + underlying.what(),
          underlying.what()};
}
ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, const std::exception& underlying) {
  // The path is inserted as its plain string, unquoted, so spaces appear unchanged.
  return {Kind::fileAccessFailed, "Failed to access audio file at " + file.string() + ": " + underlying.what(),
          underlying.what(), file};
}
ASRError ASRError::notInitialized() {
  return {Kind::notInitialized, "AsrManager not initialized. Call initialize() first."};
}
ASRError ASRError::invalidAudioData() {
  return {Kind::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio."};
}
ASRError ASRError::modelLoadFailed() { return {Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."}; }
ASRError ASRError::modelCompilationFailed() {
  return {Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts."};
}

}  // namespace VoxLattice
