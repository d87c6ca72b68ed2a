/*
 * Builds each case of the whole-file diarization error. Every factory pairs a Kind with a what()
 * text made of a fixed prefix and the caller's detail, and keeps the detail alone for detail().
 * For example, exportFailed("disk") reads "Failed to export data: disk" with detail "disk".
 */
#include "speech/diarization-offline/OfflineDiarizationError.h"

namespace VoxLattice {

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(const std::string& detail) {
  return {Kind::modelNotLoaded, "Model not loaded: " + detail, detail};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(const std::string& detail) {
  return {Kind::invalidConfiguration, "Invalid configuration: " + detail, detail};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(const std::string& detail) {
  return {Kind::invalidBatchSize, "Invalid batch size: " + detail, detail};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(const std::string& detail) {
  return {Kind::processingFailed, "Processing failed: " + detail, detail};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(const std::string& detail) {
  return {Kind::exportFailed, "Failed to export data: " + detail, detail};
}
// The one case that takes no caller text: its detail is left empty and its message is fixed.
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
  return {Kind::noSpeechDetected, "No speech detected in audio", {}};
}

}  // namespace VoxLattice
