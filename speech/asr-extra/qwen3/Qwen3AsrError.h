/*
 * Carries one Kind per failure alongside the message, so callers can branch on kind() rather than
 * parse what(). Each factory builds the message from its fixed prefix and the given text, and
 * keeps that text unprefixed as detail(). The constructor is private, so the factories are the
 * only way to make one.
 */
#pragma once
// The error type of the Qwen3 recogniser and its model bundle.
//
//   throw Qwen3AsrError::generationFailed("Models not loaded");
//   // what(): "Generation failed: Models not loaded"

#include <stdexcept>
#include <string>

namespace VoxLattice {

class Qwen3AsrError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary, invalidInput };

  static Qwen3AsrError modelNotFound(const std::string& text) {
    return {Kind::modelNotFound, "Qwen3-ASR model not found: " + text, text};
  }
  static Qwen3AsrError encoderFailed(const std::string& text) {
    return {Kind::encoderFailed, "Audio encoder failed: " + text, text};
  }
  static Qwen3AsrError decoderFailed(const std::string& text) {
    return {Kind::decoderFailed, "Decoder failed: " + text, text};
  }
  static Qwen3AsrError generationFailed(const std::string& text) {
    return {Kind::generationFailed, "Generation failed: " + text, text};
  }
  // No detail: the message is fixed and detail() returns an empty string.
  static Qwen3AsrError invalidVocabulary() { return {Kind::invalidVocabulary, "Invalid vocabulary file", ""}; }
  static Qwen3AsrError invalidInput(const std::string& text) {
    return {Kind::invalidInput, "Invalid input: " + text, text};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  Qwen3AsrError(Kind kind, const std::string& message, std::string detail)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
