#pragma once
// One speaker embedding: one local speaker of one segmentation window, with the frames
// its mask covered and the embedding's PLDA transform.

#include <cstdint>
#include <vector>

namespace VoxLattice {

struct TimedEmbedding {
  std::int64_t chunkIndex = 0;      // window the embedding belongs to
  std::int64_t speakerIndex = 0;    // local speaker slot within that window
  std::int64_t startFrame = 0;      // first frame of the window where the mask is active
  std::int64_t endFrame = 0;        // last frame (inclusive) where the mask is active
  std::vector<float> frameWeights;  // the per-frame mask weights used
  double startTime = 0.0;           // seconds: start of frame startFrame in the recording
  double endTime = 0.0;             // seconds: end of frame endFrame in the recording
  std::vector<float> embedding256;  // the speaker embedding, 256 values
  std::vector<double> rho128;       // its 128-value PLDA transform
};

}  // namespace VoxLattice
