/*
 * Tests VBxClustering on synthetic speakers: PLDA-space rows scattered around per-speaker means
 * drawn with variances psi, and 256-value embeddings around a per-speaker direction. They cover
 * single and empty warm starts, sparse labels, and the iteration limit and ELBO stopping rule.
 * They also cover a psi of the wrong length, refusal of 32-bit-overflowing sizes, and k-means
 * re-clustering when the active speaker count leaves the bounds.
 */
#include "speech/diarization-offline/VBxClustering.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>

#include "speech/asr/ASRError.h"
#include "testing/OutputCapture.h"

namespace VoxLattice {
namespace {

using VbxRows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;
// The dimension of every rho row and of psi.
constexpr std::size_t kDim = 128;

// PLDA-space rows: each speaker a mean drawn with variances psi, plus unit noise.
struct Speakers {
  VbxRows rho;
  VbxRows embeddings;  // 256 values along a per-speaker direction
  Labels truth;
  std::vector<double> psi;
};

// Rows are grouped by speaker in the order of perSpeaker, and truth holds each row's speaker
// index. A fixed seed makes every test deterministic.
Speakers speakers(const std::vector<int>& perSpeaker, std::uint64_t seed = 1) {
  std::mt19937_64 engine(seed);
  std::normal_distribution<double> normal;
  Speakers out;
  // psi falls from 40.05 at dimension 0 to about 0.051 at dimension 127, so a few dimensions carry
  // most of the speaker variance.
  for (std::size_t d = 0; d < kDim; ++d) out.psi.push_back(40.0 * std::exp(-static_cast<double>(d) / 12.0) + 0.05);
  for (std::size_t s = 0; s < perSpeaker.size(); ++s) {
    std::vector<double> mean(kDim);
    std::vector<double> direction(256);
    for (std::size_t d = 0; d < kDim; ++d) mean[d] = normal(engine) * std::sqrt(out.psi[d]);
    for (double& v : direction) v = normal(engine);
    for (int i = 0; i < perSpeaker[s]; ++i) {
      std::vector<double> row(kDim);
      for (std::size_t d = 0; d < kDim; ++d) row[d] = mean[d] + normal(engine);
      out.rho.push_back(row);
      std::vector<double> embedding(256);
      for (std::size_t k = 0; k < 256; ++k) embedding[k] = direction[k] + 0.3 * normal(engine);
      out.embeddings.push_back(embedding);
      out.truth.push_back(static_cast<std::int64_t>(s));
    }
  }
  return out;
}

TEST(VBxClustering, oneWarmStartClusterOrNone) {
  const Speakers data = speakers({6});
  const VBxClustering vbx(OfflineDiarizerConfig(), data.psi);
  // Six identical labels of 3 are clamped into the single column 0, and no labels gives a uniform
  // start with K = 1. Either way, every responsibility is exactly 1.
  for (const Labels& start : {Labels(6, 3), Labels{}}) {
    SCOPED_TRACE(start.size());
    const VBxOutput out = vbx.refine(data.rho, start);
    EXPECT_EQ(out.numClusters, 1);
    EXPECT_EQ(out.pi, std::vector<double>{1.0});
    ASSERT_EQ(out.gamma.size(), 6u);
    for (const auto& row : out.gamma) EXPECT_EQ(row, std::vector<double>{1.0});
    EXPECT_EQ(out.hardClusters, std::vector<Labels>{Labels(6, 0)});
    EXPECT_TRUE(out.centroids.empty());
    EXPECT_FALSE(out.wasAdjusted);
  }
  // With no rows, refine returns before reading labels or psi.
  EXPECT_EQ(vbx.refine({}, {}).numClusters, 0);  // no rows: the empty output
}

TEST(VBxClustering, separatesTwoSpeakersFromSparseLabels) {
  // Labels 0 and 5: two speakers, label 5 standing for speaker 1.
  const Speakers data = speakers({5, 5});
  // Multiplying by 5 gives labels 0 and 5; refine clamps 5 into column 1, so the truth labels come
  // back.
  Labels start = data.truth;
  for (auto& label : start) label *= 5;
  const VBxOutput out = VBxClustering(OfflineDiarizerConfig(), data.psi).refine(data.rho, start);
  EXPECT_EQ(out.numClusters, 2);
  EXPECT_EQ(out.hardClusters, std::vector<Labels>{data.truth});
  ASSERT_EQ(out.pi.size(), 2u);
  EXPECT_NEAR(out.pi[0] + out.pi[1], 1.0, 1e-12);
  for (const auto& row : out.gamma) EXPECT_NEAR(row[0] + row[1], 1.0, 1e-12);
  EXPECT_FALSE(out.elbos.empty());
}

TEST(VBxClustering, iterationLimitAndStoppingRule) {
  const Speakers data = speakers({4, 4, 4});
  std::vector<double> flat;
  for (const auto& row : data.rho) flat.insert(flat.end(), row.begin(), row.end());
  std::vector<double> start(12 * 3, 0.0);
  // Labels cycle 0, 1, 2 across rows while the speakers form blocks of four, so every start
  // cluster mixes all three speakers.
  for (std::size_t t = 0; t < 12; ++t) start[t * 3 + (t % 3)] = 1.0;  // a poor start, so it takes a while
  // Runs with Fa 0.07, Fb 0.8 and smoothing 7 on the same start each time.
  const auto run = [&](std::int64_t limit, double epsilon) {
    return VBxClustering::runVBx(flat, 12, kDim, data.psi, start, 3, limit, epsilon, 0.07, 0.8, 7.0);
  };
  // An enormous tolerance would stop at the second iteration, but the limit of 1 ends the run
  // first.
  EXPECT_EQ(run(1, 1e300).elbos.size(), 1u);  // no test after the first iteration
  EXPECT_TRUE(run(0, 1.0).elbos.empty());
  const std::vector<double> all = run(12, 0.0).elbos;  // a tolerance of 0 never stops
  ASSERT_EQ(all.size(), 12u);
  // Any tolerance stops at the first iteration whose change (up or down) is below it.
  for (std::size_t i = 1; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    // A tolerance just above change i guarantees a stop at step i or earlier. expected finds the
    // first qualifying step, and the stopped run must match that prefix of the full run exactly.
    const double epsilon = std::nextafter(std::abs(all[i] - all[i - 1]), INFINITY);
    std::size_t expected = 1;
    while (!(std::abs(all[expected] - all[expected - 1]) < epsilon)) ++expected;
    const std::vector<double> stopped = run(12, epsilon).elbos;
    EXPECT_EQ(stopped.size(), expected + 1);
    EXPECT_EQ(stopped, std::vector<double>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(expected + 1)));
  }
}

TEST(VBxClustering, psiOfAnotherLengthFallsBackToOnes) {
  const Speakers data = speakers({4, 4});
  voxl::testing::OutputCapture capture(STDERR_FILENO);
  // A 64-value psi against 128-dimensional rows falls back to ones, so its output must equal an
  // explicit run with ones.
  const VBxOutput out =
      VBxClustering(OfflineDiarizerConfig(), std::vector<double>(64, 2.0)).refine(data.rho, data.truth);
  const VBxOutput ones =
      VBxClustering(OfflineDiarizerConfig(), std::vector<double>(kDim, 1.0)).refine(data.rho, data.truth);
  EXPECT_EQ(out.gamma, ones.gamma);
  EXPECT_EQ(out.elbos, ones.elbos);
  EXPECT_NE(capture.text().find("[WARN] [VoxLattice.OfflineVBx] PLDA psi dimension (64) mismatches rho dimension "
                                "(128); falling back to identity\n"),
            std::string::npos);
}

TEST(VBxClustering, sizesBeyond32BitsAreRefused) {
  const std::vector<double> none;
  // 2^31 is one above the largest 32-bit signed value.
  constexpr std::int64_t kBig = std::int64_t{1} << 31;
  struct Case {
    std::int64_t frames, speakers, dimension;
    const char* message;
  };
  const Case cases[] = {
      {kBig, kBig, kBig, "ASR processing failed: VBx frame count exceeds supported range"},
      {1, kBig, kBig, "ASR processing failed: VBx speaker count exceeds supported range"},
      {1, 1, kBig, "ASR processing failed: VBx feature dimension exceeds supported range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      // The empty spans are never read, because the size checks throw before the length check.
      VBxClustering::runVBx(none, c.frames, c.dimension, none, none, c.speakers, 1, 1e-4, 0.07, 0.8, 7.0);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST(VBxClustering, boundsOutsideTheActiveCountReclusterWithKMeans) {
  const Speakers data = speakers({6, 6});
  VBxClustering vbx(OfflineDiarizerConfig(), data.psi);
  vbx.setKMeansSeed(5);

  // One warm-start cluster, bounds 2 to 4: k-means into 2 over the embeddings.
  const Labels one(12, 0);
  // No exact count, bounds 2 to 4. The single warm-start cluster leaves one active speaker, so
  // k-means targets 2.
  const VBxOutput forced = vbx.refineWithConstraints(data.rho, data.embeddings, one, SpeakerCountConstraints{{}, 2, 4});
  EXPECT_TRUE(forced.wasAdjusted);
  EXPECT_EQ(forced.originalClusterCount, 1);
  EXPECT_EQ(forced.numClusters, 2);
  EXPECT_EQ(forced.centroids.size(), 2u);
  // The first and last rows come from different speakers and must get different labels.
  EXPECT_EQ(forced.hardClusters[0][0] == forced.hardClusters[0][11], false);
  for (const auto& row : forced.gamma) EXPECT_EQ(row.size(), 1u);  // VBx's own columns stay

  // Bounds that hold leave the result alone.
  const VBxOutput kept =
      vbx.refineWithConstraints(data.rho, data.embeddings, data.truth, SpeakerCountConstraints{{}, 1, 3});
  EXPECT_FALSE(kept.wasAdjusted);
  EXPECT_TRUE(kept.centroids.empty());
  EXPECT_EQ(kept.hardClusters, std::vector<Labels>{data.truth});
}

TEST(VBxClustering, boundsAreComparedWithTheSpeakersVBxKeeps) {
  // One speaker split by the warm start into two clusters: VBx empties the second one, so
  // exactly two speakers must come from re-clustering even though the warm start had two.
  const Speakers data = speakers({12});
  Labels start(12, 0);
  // Only the last row starts in a second cluster, which VBx is expected to empty.
  start[11] = 1;
  VBxClustering vbx(OfflineDiarizerConfig(), data.psi);
  vbx.setKMeansSeed(5);
  const VBxOutput plain = vbx.refine(data.rho, start);
  ASSERT_EQ(plain.pi.size(), 2u);
  ASSERT_LE(plain.pi[1], VBxClustering::kActiveWeight);

  // Exact count 2: one active speaker is below the bound, so originalClusterCount is 1 even though
  // K was 2.
  const VBxOutput out = vbx.refineWithConstraints(data.rho, data.embeddings, start, SpeakerCountConstraints{2, 2, 2});
  EXPECT_TRUE(out.wasAdjusted);
  EXPECT_EQ(out.originalClusterCount, 1);
  EXPECT_EQ(out.centroids.size(), 2u);
}

}  // namespace
}  // namespace VoxLattice
