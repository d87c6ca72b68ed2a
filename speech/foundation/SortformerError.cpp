/*
 * Builds each error kind through a factory that pairs the Kind with a fixed prefix. The private
 * constructor joins prefix and detail into what() and keeps the detail on its own. notInitialized
 * and invalidAudioData pass an empty detail, so their whole message is the prefix.
 */
#include "speech/foundation/SortformerError.h"

namespace VoxLattice {

SortformerError SortformerError::modelLoadFailed(const std::string& message) {
  // The braced return reaches the private constructor, which is allowed because this is a member
  // function.
  return {Kind::modelLoadFailed, "Failed to load Sortformer model: ", message};
}
SortformerError SortformerError::preprocessorFailed(const std::string& message) {
  return {Kind::preprocessorFailed, "Preprocessor failed: ", message};
}
SortformerError SortformerError::inferenceFailed(const std::string& message) {
  return {Kind::inferenceFailed, "Inference failed: ", message};
}
SortformerError SortformerError::invalidState(const std::string& message) {
  return {Kind::invalidState, "Invalid state: ", message};
}
SortformerError SortformerError::configurationError(const std::string& message) {
  return {Kind::configurationError, "Configuration error: ", message};
}
SortformerError SortformerError::insufficientChunkLength(const std::string& message) {
  return {Kind::insufficientChunkLength, "Insufficient chunk length: ", message};
}
SortformerError SortformerError::insufficientPredsLength(const std::string& message) {
  return {Kind::insufficientPredsLength, "Insufficient preds length: ", message};
}
SortformerError SortformerError::notInitialized() {
  return {Kind::notInitialized, "Sortformer diarizer not initialized. Call initialize() first.", ""};
}
SortformerError SortformerError::invalidAudioData() {
  return {Kind::invalidAudioData, "Invalid audio data provided.", ""};
}

}  // namespace VoxLattice
