/*
 * Looks up a joint duration bin in the caller's bin table and rejects any negative or past-the-end
 * index with a processing failure.
 */
#include "speech/asr/TdtDurationMapping.h"

#include <string>

#include "speech/asr/ASRError.h"

namespace VoxLattice::TdtDurationMapping {

int mapDurationBin(int binIndex, std::span<const int> durationBins) {
  if (binIndex < 0 || static_cast<std::size_t>(binIndex) >= durationBins.size())
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(binIndex));
  return durationBins[static_cast<std::size_t>(binIndex)];
}

}  // namespace VoxLattice::TdtDurationMapping
