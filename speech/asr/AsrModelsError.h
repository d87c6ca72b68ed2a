#pragma once
// The error type of the Parakeet model set (also raised by the vocabulary CTC model loader
// and the generic Parakeet bundle loader).
//
//   throw AsrModelsError::loadingFailed("Failed to load decoder model");
//   // what(): "Failed to load ASR models: Failed to load decoder model"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace VoxLattice {

class AsrModelsError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

  // "ASR model '<name>' not found at: <path>".
  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location);
  // "Failed to download ASR models: <text>".
  static AsrModelsError downloadFailed(const std::string& text);
  // "Failed to load ASR models: <text>".
  static AsrModelsError loadingFailed(const std::string& text);
  // "Failed to compile ASR models: <text>. Try deleting the models and re-downloading."
  static AsrModelsError modelCompilationFailed(const std::string& text);

  Kind kind() const { return kind_; }
  // The case's text (for modelNotFound: the model's name).
  const std::string& detail() const { return detail_; }

 private:
  AsrModelsError(Kind kind, const std::string& message, std::string detail)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
