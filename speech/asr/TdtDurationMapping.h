#pragma once
// Maps the joint model's duration bin to a number of encoder frames.
//
//   TdtDurationMapping::mapDurationBin(2, {0, 1, 2, 3, 4});  // 2
//   TdtDurationMapping::mapDurationBin(5, {0, 1, 2, 3, 4});  // throws "Duration bin index out of range: 5"

#include <span>

namespace VoxLattice::TdtDurationMapping {

// The element of `durationBins` at `binIndex`; throws ASRError::processingFailed
// ("Duration bin index out of range: <index>") for an index outside the list.
int mapDurationBin(int binIndex, std::span<const int> durationBins);

}  // namespace VoxLattice::TdtDurationMapping
