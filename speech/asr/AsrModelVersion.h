#pragma once
// The Parakeet recogniser versions and the constants each one's decoder needs.
//
//   AsrModelVersion v = AsrModelVersion::v3;
//   blankId(v);             // 8192
//   decoderLayers(v);       // 2
//   repo(v);                // Repo::parakeetV3
//   caseName(v);            // "v3"

#include <array>
#include <string_view>

#include "speech/foundation/Repo.h"

namespace VoxLattice {

enum class AsrModelVersion { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };

inline constexpr std::array<AsrModelVersion, 5> kAllAsrModelVersions = {
    AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m, AsrModelVersion::ctcZhCn,
    AsrModelVersion::tdtJa};

// The joint model's blank token: 1024, 8192, 1024, 7000, 3072.
int blankId(AsrModelVersion version);
// LSTM layers of the decoder model: 1 for tdtCtc110m, 2 otherwise.
int decoderLayers(AsrModelVersion version);
// Width of one encoder frame: 512 for tdtCtc110m, 1024 otherwise.
int encoderHiddenSize(AsrModelVersion version);
// Whether the encoder is fused into the preprocessor model (tdtCtc110m only).
bool hasFusedEncoder(AsrModelVersion version);
// Whether the version decodes with CTC only (ctcZhCn only); such a set is not TDT-decoded.
bool isCtcOnly(AsrModelVersion version);
// The repository the version's files come from.
Repo repo(AsrModelVersion version);
// The case's name as written in messages: "v2", "v3", "tdtCtc110m", "ctcZhCn", "tdtJa".
std::string_view caseName(AsrModelVersion version);

}  // namespace VoxLattice
