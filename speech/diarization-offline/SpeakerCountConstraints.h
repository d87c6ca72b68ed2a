#pragma once
// The caller's wishes about the number of speakers (exact, minimum, maximum), turned into
// a range the clustering can honour for a given number of embeddings.
//
//   auto range = SpeakerCountConstraints::resolve(10, std::nullopt, 5, 3);
//   // warns "minSpeakers (5) > maxSpeakers (3); clamping minSpeakers to 3"
//   range.minSpeakers;  // 3, range.maxSpeakers 3, range.numSpeakers 3

#include <cstdint>
#include <optional>

namespace VoxLattice {

struct SpeakerCountConstraints {
  std::optional<std::int64_t> numSpeakers;  // present exactly when the range holds one value
  std::int64_t minSpeakers = 1;             // at least 1
  std::int64_t maxSpeakers = 1;             // at least minSpeakers

  // Never fails: every combination, n = 0 and non-positive counts included, gives
  // 1 <= minSpeakers <= maxSpeakers. An exact count overrides both bounds.
  static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                         std::optional<std::int64_t> minSpeakers,
                                         std::optional<std::int64_t> maxSpeakers);

  bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace VoxLattice
