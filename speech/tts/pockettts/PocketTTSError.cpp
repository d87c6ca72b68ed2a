/*
 * Factories that build a PocketTTSError from one detail text. Each sets the kind, keeps the
 * detail, and wraps it in a fixed message, so corruptedModel("vocoder") reads "Model vocoder is
 * corrupted".
 */
#include "speech/tts/pockettts/PocketTTSError.h"

namespace VoxLattice {

PocketTTSError PocketTTSError::downloadFailed(const std::string& detail) {
  return {Kind::downloadFailed, detail, "Download failed: " + detail};
}

PocketTTSError PocketTTSError::corruptedModel(const std::string& detail) {
  return {Kind::corruptedModel, detail, "Model " + detail + " is corrupted"};
}

PocketTTSError PocketTTSError::modelNotFound(const std::string& detail) {
  return {Kind::modelNotFound, detail, "Model " + detail + " not found"};
}

PocketTTSError PocketTTSError::processingFailed(const std::string& detail) {
  return {Kind::processingFailed, detail, "Processing failed: " + detail};
}

}  // namespace VoxLattice
