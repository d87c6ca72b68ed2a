#pragma once
// A whole recording's log-mel features, computed once, handed out as model chunks with
// left and right context on the same grid as the diarizer's streaming path: chunk k has
// its core at mel frames [k * core, (k + 1) * core), the first chunk no left context and
// every later one the configured left context, and every chunk the full right context
// after its core. Frames at the end that cannot be followed by a complete right context
// never form a core.
//
//   SortformerFeatureLoader loader(config, samples);
//   while (auto chunk = loader.next()) run(chunk->chunkFeatures, chunk->chunkLength, ...);
//
// Features: 16 kHz, 128 bands, FFT 512, hop 160, symmetric window 400, pre-emphasis
// 0.97, floor 2^-24 added, centre-padded; frame-major, melFeatures values per frame.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speech/foundation/SortformerConfig.h"

namespace VoxLattice {

class SortformerFeatureLoader {
 public:
  struct Chunk {
    std::vector<float> chunkFeatures;  // frames [start - leftOffset, end + rightOffset), frame-major
    std::int64_t chunkLength = 0;      // frames in chunkFeatures
    std::int64_t leftOffset = 0;       // left-context frames before the core
    std::int64_t rightOffset = 0;      // right-context frames after the core
  };

  // `audio`: 16 kHz mono samples. Throws SortformerError::configurationError for a
  // configuration validate() refuses.
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  // The next chunk; absent once the recording has no complete chunk left (and from then on).
  std::optional<Chunk> next();

  // Chunks next() yields when the right context is not empty.
  std::int64_t numChunks() const { return numChunks_; }
  std::int64_t featLength() const { return featLength_; }
  std::int64_t featSeqLength() const { return featSeqLength_; }
  const std::vector<float>& featSeq() const { return featSeq_; }

 private:
  std::int64_t numChunks_ = 0;
  std::int64_t lc_ = 0;        // left-context frames
  std::int64_t rc_ = 0;        // right-context frames
  std::int64_t chunkLen_ = 0;  // core frames
  std::int64_t melFeatures_ = 0;
  std::vector<float> featSeq_;
  std::int64_t featLength_ = 0;     // valid frames
  std::int64_t featSeqLength_ = 0;  // frames in featSeq_, padding included
  std::int64_t startFeat_ = 0;      // first core frame of the next chunk
  std::int64_t endFeat_ = 0;        // end of the last chunk's core
};

}  // namespace VoxLattice
