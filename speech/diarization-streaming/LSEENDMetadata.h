#pragma once
// The geometry of an LS-EEND model, stored by the model's creator as the JSON text of
// its "config" metadata entry (keys in snake case: "chunk_size", "n_heads", ...; keys
// spelled like the fields, "chunkSize", are accepted too).
//
//   auto metadata = LSEENDMetadata::fromJson(R"({"chunk_size": 10, ...})");
//   metadata.melFrames();  // mel frames of one model input
//
// The metadata comes from a model folder, so it is checked before use: every size must
// be positive (context and delay may be 0), the heads must divide the units, and no
// size may be so large that the arrays built from it could not be had.

#include <cstdint>
#include <string>
#include <string_view>

namespace VoxLattice {

struct LSEENDMetadata {
  std::int64_t chunkSize = 0;      // output frames per model call
  float frameDurationSeconds = 0;  // seconds per output frame
  std::int64_t maxSpeakers = 0;    // speaker columns of the output
  std::int64_t sampleRate = 0;     // audio rate of the model (Hz)
  std::int64_t maxNspks = 0;       // speaker slots of the decoder state
  std::int64_t hopLength = 0;      // samples between mel frames
  std::int64_t winLength = 0;      // analysis window (samples)
  std::int64_t nMels = 0;          // mel bands per frame
  std::int64_t contextSize = 0;    // mel frames of context on each side of a chunk
  std::int64_t subsampling = 0;    // mel frames per output frame
  std::int64_t convDelay = 0;      // output frames the model lags its input
  std::int64_t nUnits = 0;         // model width
  std::int64_t nHeads = 0;         // retention heads
  std::int64_t encNLayers = 0;
  std::int64_t decNLayers = 0;
  std::int64_t convKernelSize = 0;  // frames of the encoder convolution cache

  // Decodes and validates; throws LSEENDError::initializationFailed naming the key or
  // rule and the value found.
  static LSEENDMetadata fromJson(std::string_view json);
  // The JSON text with snake-case keys.
  std::string toJson() const;
  // Throws LSEENDError::initializationFailed naming the first broken rule.
  void validate() const;

  // (chunkSize - 1) * subsampling + 2 * contextSize + 1.
  std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  // The smallest power of two not below winLength (0 for winLength <= 0).
  std::int64_t nFFT() const;
  std::int64_t headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }
  // Samples per model call: hopLength * subsampling * chunkSize.
  std::int64_t samplesPerChunk() const { return hopLength * subsampling * chunkSize; }

  friend bool operator==(const LSEENDMetadata&, const LSEENDMetadata&) = default;
};

}  // namespace VoxLattice
