#pragma once
// Which encoder of the Parakeet v3 model set to load: the 8-bit or the 4-bit one.
//
//   auto precision = parakeetEncoderPrecisionFromRawValue("int4");  // int4
//   encoderFileName(*precision);                                     // "EncoderInt4.mlmodelc"

#include <array>
#include <optional>
#include <string_view>

namespace VoxLattice {

enum class ParakeetEncoderPrecision { int8, int4 };

inline constexpr std::array<ParakeetEncoderPrecision, 2> kAllParakeetEncoderPrecisions = {
    ParakeetEncoderPrecision::int8, ParakeetEncoderPrecision::int4};

// "int8" or "int4".
std::string_view rawValue(ParakeetEncoderPrecision precision);

// The precision whose raw value is exactly `raw`, or none.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw);

// "Encoder.mlmodelc" for int8, "EncoderInt4.mlmodelc" for int4.
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

}  // namespace VoxLattice
