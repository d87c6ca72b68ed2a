/*
 * Maps each chunk size to its millisecond value, its folder name and its repository. The raw value
 * is the enum's underlying integer, so a lookup by milliseconds scans the list of all sizes for an
 * equal value.
 */
#include "speech/asr-streaming/NemotronChunkSize.h"

namespace VoxLattice {

int rawValue(NemotronChunkSize size) { return static_cast<int>(size); }

std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int milliseconds) {
  for (const NemotronChunkSize size : kAllNemotronChunkSizes)
    if (rawValue(size) == milliseconds) return size;
  return std::nullopt;
}

std::string subdirectory(NemotronChunkSize size) { return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms"; }

Repo repo(NemotronChunkSize size) {
  switch (size) {
    case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
    case NemotronChunkSize::ms160: return Repo::nemotronStreaming160;
    case NemotronChunkSize::ms80: return Repo::nemotronStreaming80;
    // ms1120 falls through to the return after the switch, so every path, including ms1120,
    // returns a repository.
    case NemotronChunkSize::ms1120: break;
  }
  return Repo::nemotronStreaming1120;
}

}  // namespace VoxLattice
