#pragma once
// The generic synthesis error; the English lexicon cache raises it.
//
//   throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
//   // what(): "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class TTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static TTSError downloadFailed(const std::string& text) { return {Kind::downloadFailed, "Download failed: " + text}; }
  static TTSError corruptedModel(const std::string& text) {
    return {Kind::corruptedModel, "Model " + text + " is corrupted"};
  }
  static TTSError modelNotFound(const std::string& text) {
    return {Kind::modelNotFound, "Model " + text + " not found"};
  }
  static TTSError processingFailed(const std::string& text) {
    return {Kind::processingFailed, "Processing failed: " + text};
  }

  Kind kind() const { return kind_; }

 private:
  TTSError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace VoxLattice
