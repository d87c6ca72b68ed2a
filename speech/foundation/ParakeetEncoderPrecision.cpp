#include "speech/foundation/ParakeetEncoderPrecision.h"

#include "speech/foundation/ModelNames.h"

namespace VoxLattice {

std::string_view rawValue(ParakeetEncoderPrecision precision) {
  return precision == ParakeetEncoderPrecision::int4 ? "int4" : "int8";
}

std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw) {
  for (ParakeetEncoderPrecision precision : kAllParakeetEncoderPrecisions) {
    if (rawValue(precision) == raw) return precision;
  }
  return std::nullopt;
}

std::string_view encoderFileName(ParakeetEncoderPrecision precision) {
  return precision == ParakeetEncoderPrecision::int4 ? ModelNames::ASR::encoderInt4File : ModelNames::ASR::encoderFile;
}

}  // namespace VoxLattice
