#pragma once
// A recording's worth of whole-file diarization input without any model: who speaks when
// becomes the windows' local speaker activity (10 s windows every 2 s, 589 frames, three
// local slots, as segmentation reports them) and one embedding per window and local
// speaker: a 256-value direction per speaker plus noise, and 128 PLDA-space values (the
// speaker's mean, drawn with the between-speaker variances psi, plus unit within-speaker
// noise).
//
//   auto scene = voxl::testing::makeOfflineDiarizationScene({{0, 0.0, 12.0}, {1, 12.0, 30.0}}, 30.0);
//   scene.segmentation.numChunks;  // 15
//   scene.embeddings[0].rho128;    // 128 values, speaker 0's mean plus noise
//
// Deterministic for a given seed.

#include <cstdint>
#include <vector>

#include "speech/diarization-offline/SegmentationOutput.h"
#include "speech/diarization-offline/TimedEmbedding.h"

namespace voxl::testing {

struct SceneTurn {
  int speaker;   // from 0
  double start;  // seconds
  double end;
};

struct OfflineDiarizationScene {
  VoxLattice::SegmentationOutput segmentation;
  std::vector<VoxLattice::TimedEmbedding> embeddings;
  std::vector<double> psi;  // 128 between-speaker variances
};

struct SceneOptions {
  double embeddingNoise = 0.3;    // standard deviation per value of the 256-value directions
  double minActiveSeconds = 1.0;  // least activity in a window that earns an embedding
  std::uint64_t seed = 1;
  // When not negative, the last speaker is a near twin of the one before: its direction and
  // PLDA mean are that speaker's plus this much noise (relative to a speaker's own spread).
  double twinDistance = -1.0;
};

// Turns must not overlap; silence where none is given.
OfflineDiarizationScene makeOfflineDiarizationScene(const std::vector<SceneTurn>& turns, double durationSeconds,
                                                    const SceneOptions& options = {});

// Random turns of 1 to maxTurnSeconds among `speakers` speakers, back to back, over the
// duration; never the same speaker twice in a row.
std::vector<SceneTurn> randomTurns(int speakers, double durationSeconds, double maxTurnSeconds, std::uint64_t seed);

}  // namespace voxl::testing
