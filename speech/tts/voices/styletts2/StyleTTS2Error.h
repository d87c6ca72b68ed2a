/*
 * Declares the single exception type of the StyleTTS2 voice: a std::runtime_error that also
 * carries a Kind, so callers can branch on the category of failure without parsing what(). The
 * constructor is private, so instances come only from the static factories, which take the details
 * of each failure as arguments.
 */
#pragma once
// The one error type of the StyleTTS2 voice.
//
//   throw StyleTTS2Error::noBucketAvailable(300);
//   // what(): "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace VoxLattice {

class StyleTTS2Error : public std::runtime_error {
 public:
  // The categories a catch site can test through kind().
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedReferenceAudio,
    textTooLong,
    noBucketAvailable,
    phonemizationFailed,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
  };

  static StyleTTS2Error modelFileNotFound(const std::string& name);
  static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
  static StyleTTS2Error downloadFailed(const std::string& text);
  static StyleTTS2Error unsupportedReferenceAudio(const std::string& text);
  static StyleTTS2Error textTooLong(std::int64_t tokenCount, std::int64_t maxLength);
  static StyleTTS2Error noBucketAvailable(std::int64_t tokenCount);
  static StyleTTS2Error phonemizationFailed(const std::string& text);
  static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
  static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                           const std::string& got);
  static StyleTTS2Error notInitialized();

  // "[1, 768, 64]"
  static std::string shapeText(const std::vector<std::int64_t>& values);

  Kind kind() const { return kind_; }

 private:
  // Private, so every error goes through a factory that sets the Kind and the message together.
  StyleTTS2Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace VoxLattice
