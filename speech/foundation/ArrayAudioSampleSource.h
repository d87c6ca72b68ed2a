/*
 * Serves samples from a vector owned by the source, with the vector's size as the bound that
 * copyRange checks each read against.
 */
#pragma once
// A sample source over samples already in memory.
//
//   const VoxLattice::ArrayAudioSampleSource source(std::move(samples));

#include <vector>

#include "speech/foundation/AudioSampleSource.h"

namespace VoxLattice {

class ArrayAudioSampleSource final : public AudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> values) : samples(std::move(values)) {}

  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    copyRange(samples.data(), sampleCount(), destination, offset, count);
  }

  // The vector is const, so the samples never change after construction, and the class cannot be
  // assigned to.
  const std::vector<float> samples;
};

}  // namespace VoxLattice
