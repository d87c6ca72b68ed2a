#pragma once
// The error type of the Cohere recogniser: every case carries one text, shown after
// the case's prefix.
//
//   throw CohereAsrError::invalidInput("Audio too short to extract mel features");
//   // what(): "Invalid input: Audio too short to extract mel features"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class CohereAsrError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

  static CohereAsrError modelNotFound(const std::string& text) {
    return {Kind::modelNotFound, "Model not found: ", text};
  }
  static CohereAsrError encodingFailed(const std::string& text) {
    return {Kind::encodingFailed, "Encoding failed: ", text};
  }
  static CohereAsrError decodingFailed(const std::string& text) {
    return {Kind::decodingFailed, "Decoding failed: ", text};
  }
  static CohereAsrError invalidInput(const std::string& text) { return {Kind::invalidInput, "Invalid input: ", text}; }
  static CohereAsrError generationFailed(const std::string& text) {
    return {Kind::generationFailed, "Generation failed: ", text};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  CohereAsrError(Kind kind, const char* prefix, const std::string& text)
      : std::runtime_error(prefix + text), kind_(kind), detail_(text) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
