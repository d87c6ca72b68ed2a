#pragma once
// The chunk lengths for which a Nemotron streaming model repository exists.
//
//   auto size = VoxLattice::nemotronChunkSizeFromRawValue(560);   // NemotronChunkSize::ms560
//   subdirectory(*size);   // "nemotron_coreml_560ms", the hub folder of its files
//   repo(*size);           // Repo::nemotronStreaming560

#include <array>
#include <optional>
#include <string>

#include "speech/foundation/Repo.h"

namespace VoxLattice {

enum class NemotronChunkSize { ms1120 = 1120, ms560 = 560, ms160 = 160, ms80 = 80 };

inline constexpr std::array<NemotronChunkSize, 4> kAllNemotronChunkSizes = {
    NemotronChunkSize::ms1120, NemotronChunkSize::ms560, NemotronChunkSize::ms160, NemotronChunkSize::ms80};

// The length in milliseconds.
int rawValue(NemotronChunkSize size);
// Exactly 80, 160, 560 or 1120; any other value gives none.
std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int milliseconds);
// "nemotron_coreml_<ms>ms".
std::string subdirectory(NemotronChunkSize size);
Repo repo(NemotronChunkSize size);

}  // namespace VoxLattice
