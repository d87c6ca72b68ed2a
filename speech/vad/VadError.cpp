/*
 * Builds each error kind with its fixed message. modelProcessingFailed and invalidConfiguration
 * put their detail into the message and also keep it as detail(), while tooManyStreams puts its
 * limit only in the message.
 */
#include "speech/vad/VadError.h"

namespace VoxLattice {

VadError VadError::notInitialized() { return {Kind::notInitialized, "VAD system not initialized"}; }
VadError VadError::modelLoadingFailed() { return {Kind::modelLoadingFailed, "Failed to load VAD model"}; }
VadError VadError::modelProcessingFailed(const std::string& detail) {
  return {Kind::modelProcessingFailed, "Model processing failed: " + detail, detail};
}
VadError VadError::invalidConfiguration(const std::string& detail) {
  return {Kind::invalidConfiguration, "Invalid VAD configuration: " + detail, detail};
}
VadError VadError::tooManyStreams(std::size_t limit) {
  return {Kind::tooManyStreams,
          "Too many open VAD streams (limit " + std::to_string(limit) + "); close a stream before opening another"};
}

}  // namespace VoxLattice
