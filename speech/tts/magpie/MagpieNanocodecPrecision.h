#pragma once
// The codec decoder variant a Magpie store tries first.
//
//   auto precision = magpieNanocodecPrecision("fp32Pal");   // MagpieNanocodecPrecision::fp32Pal
//   nanocodecFile(MagpieNanocodecPrecision::fp16);           // "nanocodec_decoder_v2.mlmodelc"

#include <optional>
#include <string_view>

namespace VoxLattice {

enum class MagpieNanocodecPrecision { fp16, fp32, fp32Pal };

// "fp16", "fp32", "fp32Pal".
std::string_view rawValue(MagpieNanocodecPrecision precision);
// Exactly one of the three raw values; absent otherwise.
std::optional<MagpieNanocodecPrecision> magpieNanocodecPrecision(std::string_view rawValue);
// "nanocodec_decoder_v2.mlmodelc" (fp16), "..._v3..." (fp32), "..._v4..." (fp32Pal).
std::string_view nanocodecFile(MagpieNanocodecPrecision precision);

}  // namespace VoxLattice
