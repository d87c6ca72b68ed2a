/*
 * Builds a synthetic offline diarization input from speaker turns: segmentation chunks of a 10 s
 * window every 2 s, 589 frames and three local slots each, plus one embedding per slot active long
 * enough in a chunk. Each speaker gets a random 256-value direction and a 128-value mean drawn
 * with the per-dimension variances in psi; a chunk's embeddings are these plus noise, so one
 * speaker's embeddings agree across chunks. twinDistance can make the last speaker a near copy of
 * the one before it. All randomness comes from one seeded engine, so a seed and its inputs always
 * give the same scene.
 */
#include "testing/OfflineDiarizationScene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace voxl::testing {

namespace {

constexpr double kWindowSeconds = 10.0;
constexpr double kStepSeconds = 2.0;
constexpr std::int64_t kFrames = 589;
constexpr std::int64_t kSlots = 3;
constexpr std::size_t kEmbeddingSize = 256;
constexpr std::size_t kRhoSize = 128;

// Turns are half-open [start, end); where turns overlap the first listed wins, and -1 means
// silence.
int speakerAt(const std::vector<SceneTurn>& turns, double t) {
  for (const SceneTurn& turn : turns) {
    if (t >= turn.start && t < turn.end) return turn.speaker;
  }
  return -1;
}

}  // namespace

OfflineDiarizationScene makeOfflineDiarizationScene(const std::vector<SceneTurn>& turns, double durationSeconds,
                                                    const SceneOptions& options) {
  std::mt19937_64 engine(options.seed);
  std::normal_distribution<double> normal;
  OfflineDiarizationScene scene;
  scene.psi.resize(kRhoSize);
  // Large variances on the first dimensions, falling off, as a trained PLDA model has them.
  for (std::size_t d = 0; d < kRhoSize; ++d) scene.psi[d] = 40.0 * std::exp(-static_cast<double>(d) / 12.0) + 0.05;

  int speakers = 0;
  // The count is the highest speaker id plus one, so ids that never speak still get vectors.
  for (const SceneTurn& turn : turns) speakers = std::max(speakers, turn.speaker + 1);
  std::vector<std::vector<double>> directions(static_cast<std::size_t>(speakers), std::vector<double>(kEmbeddingSize));
  std::vector<std::vector<double>> means(static_cast<std::size_t>(speakers), std::vector<double>(kRhoSize));
  for (int s = 0; s < speakers; ++s) {
    for (double& v : directions[static_cast<std::size_t>(s)]) v = normal(engine);
    for (std::size_t d = 0; d < kRhoSize; ++d)
      means[static_cast<std::size_t>(s)][d] = normal(engine) * std::sqrt(scene.psi[d]);
  }
  // A negative twinDistance turns this off; 0 makes the last speaker's direction and mean equal to
  // the previous speaker's.
  if (options.twinDistance >= 0.0 && speakers >= 2) {
    const auto last = static_cast<std::size_t>(speakers - 1);
    for (std::size_t j = 0; j < kEmbeddingSize; ++j) {
      directions[last][j] = directions[last - 1][j] + options.twinDistance * normal(engine);
    }
    for (std::size_t d = 0; d < kRhoSize; ++d) {
      means[last][d] = means[last - 1][d] + options.twinDistance * normal(engine) * std::sqrt(scene.psi[d]);
    }
  }

  VoxLattice::SegmentationOutput& out = scene.segmentation;
  const double frame = kWindowSeconds / static_cast<double>(kFrames);
  // ceil(duration / 2 s), at least 1: 7 s gives 4 chunks at offsets 0, 2, 4 and 6 s.
  const auto chunks = static_cast<std::int64_t>(std::max(1.0, std::ceil(durationSeconds / kStepSeconds)));
  out.numChunks = chunks;
  out.numFrames = kFrames;
  out.numSpeakers = kSlots;
  out.frameDuration = frame;
  for (std::int64_t k = 0; k < chunks; ++k) {
    const double offset = static_cast<double>(k) * kStepSeconds;
    out.chunkOffsets.push_back(offset);
    VoxLattice::FrameMatrix weights(kSlots, std::vector<float>(static_cast<std::size_t>(kFrames * kSlots), 0.0f));
    std::map<int, std::int64_t> slots;  // speaker -> local slot, in order of first activity
    std::vector<std::int64_t> activeFrames(kSlots, 0);
    for (std::int64_t f = 0; f < kFrames; ++f) {
      // Frames are sampled at their centres, each 10 / 589 s long; time past durationSeconds
      // counts as silence.
      const double t = offset + (static_cast<double>(f) + 0.5) * frame;
      const int speaker = t < durationSeconds ? speakerAt(turns, t) : -1;
      if (speaker < 0) continue;
      auto slot = slots.find(speaker);
      if (slot == slots.end()) {
        // Slots go to speakers in order of first activity; a fourth speaker in a chunk is left out
        // of that chunk.
        if (static_cast<std::int64_t>(slots.size()) == kSlots) continue;
        slot = slots.emplace(speaker, static_cast<std::int64_t>(slots.size())).first;
      }
      weights.frame(static_cast<std::size_t>(f))[static_cast<std::size_t>(slot->second)] = 1.0f;
      ++activeFrames[static_cast<std::size_t>(slot->second)];
    }
    // Every log-probability is zero, seven values per frame.
    out.logProbs.emplace_back(7, std::vector<float>(static_cast<std::size_t>(kFrames * 7), 0.0f));
    for (const auto& [speaker, slot] : slots) {
      // A slot active for less than minActiveSeconds gets no embedding: 0.5 s needs 30 frames of
      // about 0.017 s.
      if (static_cast<double>(activeFrames[static_cast<std::size_t>(slot)]) * frame < options.minActiveSeconds)
        continue;
      VoxLattice::TimedEmbedding embedding;
      embedding.chunkIndex = k;
      embedding.speakerIndex = slot;
      embedding.embedding256.resize(kEmbeddingSize);
      for (std::size_t j = 0; j < kEmbeddingSize; ++j) {
        embedding.embedding256[j] = static_cast<float>(directions[static_cast<std::size_t>(speaker)][j] +
                                                       options.embeddingNoise * normal(engine));
      }
      embedding.rho128.resize(kRhoSize);
      for (std::size_t d = 0; d < kRhoSize; ++d) {
        // rho adds unit-variance noise to the speaker's mean.
        embedding.rho128[d] = means[static_cast<std::size_t>(speaker)][d] + normal(engine);
      }
      // An embedding spans its chunk's whole window.
      embedding.startTime = offset;
      embedding.endTime = offset + kWindowSeconds;
      scene.embeddings.push_back(std::move(embedding));
    }
    out.speakerWeights.push_back(std::move(weights));
  }
  return scene;
}

std::vector<SceneTurn> randomTurns(int speakers, double durationSeconds, double maxTurnSeconds, std::uint64_t seed) {
  std::mt19937_64 engine(seed);
  // Turn lengths are uniform between 1 s and maxTurnSeconds, or exactly 1 s when that is below 1.
  std::uniform_real_distribution<double> length(1.0, std::max(1.0, maxTurnSeconds));
  std::uniform_int_distribution<int> next(1, std::max(1, speakers - 1));
  std::vector<SceneTurn> turns;
  int speaker = 0;
  for (double t = 0.0; t < durationSeconds;) {
    // The last turn is cut at durationSeconds.
    const double end = std::min(durationSeconds, t + length(engine));
    turns.push_back({speaker, t, end});
    // A step of 1 ... speakers - 1 modulo speakers moves to another speaker when there are at
    // least two.
    speaker = (speaker + next(engine)) % speakers;  // never the same speaker twice in a row
    t = end;
  }
  return turns;
}

}  // namespace voxl::testing
