/*
 * Builds each AsrModelsError case from its kind, a fixed message prefix around the caller's text,
 * and a detail that keeps the bare text, or for modelNotFound the model's name.
 */
#include "speech/asr/AsrModelsError.h"

namespace VoxLattice {

AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const std::filesystem::path& location) {
  // The path appears only in the message; detail() returns just the name.
  return {Kind::modelNotFound, "ASR model '" + name + "' not found at: " + location.string(), name};
}
AsrModelsError AsrModelsError::downloadFailed(const std::string& text) {
  return {Kind::downloadFailed, "Failed to download ASR models: " + text, text};
}
AsrModelsError AsrModelsError::loadingFailed(const std::string& text) {
  return {Kind::loadingFailed, "Failed to load ASR models: " + text, text};
}
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& text) {
  // This is the only case that appends advice after the caller's text.
  return {Kind::modelCompilationFailed,
          "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading.", text};
}

}  // namespace VoxLattice
