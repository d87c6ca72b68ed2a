/*
 * Maps each codec precision to its name and its codec folder, and looks a precision up by its
 * name.
 */
#include "speech/tts/magpie/MagpieNanocodecPrecision.h"

namespace VoxLattice {

std::string_view rawValue(MagpieNanocodecPrecision precision) {
  switch (precision) {
    case MagpieNanocodecPrecision::fp16: return "fp16";
    case MagpieNanocodecPrecision::fp32: return "fp32";
    case MagpieNanocodecPrecision::fp32Pal: return "fp32Pal";
  }
  // Reached only for a value outside the three enumerators.
  return "fp32";
}

// The match is exact and case-sensitive. "FP16" or an empty string gives nullopt.
std::optional<MagpieNanocodecPrecision> magpieNanocodecPrecision(std::string_view raw) {
  for (const auto precision :
       {MagpieNanocodecPrecision::fp16, MagpieNanocodecPrecision::fp32, MagpieNanocodecPrecision::fp32Pal}) {
    if (rawValue(precision) == raw) return precision;
  }
  return std::nullopt;
}

std::string_view nanocodecFile(MagpieNanocodecPrecision precision) {
  switch (precision) {
    case MagpieNanocodecPrecision::fp16: return "nanocodec_decoder_v2.mlmodelc";
    case MagpieNanocodecPrecision::fp32: return "nanocodec_decoder_v3.mlmodelc";
    case MagpieNanocodecPrecision::fp32Pal: return "nanocodec_decoder_v4.mlmodelc";
  }
  // Reached only for a value outside the three enumerators.
  return "nanocodec_decoder_v3.mlmodelc";
}

}  // namespace VoxLattice
