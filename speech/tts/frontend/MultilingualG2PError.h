#pragma once
// The errors of the multilingual grapheme-to-phoneme model.

#include <stdexcept>
#include <string>

namespace VoxLattice {

class MultilingualG2PError : public std::runtime_error {
 public:
  enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

  // "Failed to load multilingual G2P CoreML model: <detail>"
  static MultilingualG2PError modelLoadFailed(const std::string& detail) {
    return {Kind::modelLoadFailed, "Failed to load multilingual G2P CoreML model: " + detail, detail};
  }
  // "Multilingual G2P encoder prediction failed."
  static MultilingualG2PError encoderPredictionFailed() {
    return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed.", {}};
  }
  // "Multilingual G2P decoder prediction failed."
  static MultilingualG2PError decoderPredictionFailed() {
    return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed.", {}};
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  MultilingualG2PError(Kind kind, const std::string& message, std::string detail)
      : std::runtime_error(message), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace VoxLattice
