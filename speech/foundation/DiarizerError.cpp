/*
 * Factory functions for DiarizerError, each pairing a Kind with a fixed message. Only
 * processingFailed takes text from the caller, which it places in the message and also keeps as
 * the detail.
 */
#include "speech/foundation/DiarizerError.h"

namespace VoxLattice {

DiarizerError DiarizerError::processingFailed(const std::string& detail) {
  // For example, processingFailed("empty chunk") has the message "Processing failed: empty chunk"
  // and the detail "empty chunk".
  return {Kind::processingFailed, "Processing failed: " + detail, detail};
}
DiarizerError DiarizerError::notInitialized() {
  // This kind and the ones below pass no detail, so their detail() is empty.
  return {Kind::notInitialized, "Diarization system not initialized. Call initialize() first."};
}
DiarizerError DiarizerError::modelDownloadFailed() {
  return {Kind::modelDownloadFailed, "Failed to download required models."};
}
DiarizerError DiarizerError::modelCompilationFailed() {
  return {Kind::modelCompilationFailed, "Failed to compile CoreML models."};
}
DiarizerError DiarizerError::embeddingExtractionFailed() {
  return {Kind::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."};
}
DiarizerError DiarizerError::invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided."}; }
DiarizerError DiarizerError::memoryAllocationFailed() {
  return {Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory."};
}
DiarizerError DiarizerError::invalidArrayBounds() {
  return {Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view."};
}

}  // namespace VoxLattice
