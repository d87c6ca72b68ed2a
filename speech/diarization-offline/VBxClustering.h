#pragma once
// Variational Bayes clustering (VBx) of the embeddings' PLDA features, started from the
// warm-start labels, with k-means re-clustering when the speaker count falls outside the
// bounds the caller asked for.
//
//   VBxClustering vbx(config, pldaPhi);
//   VBxOutput out = vbx.refineWithConstraints(rho, embeddings, warmStartLabels, constraints);
//   out.hardClusters[0];  // one label per row
//
// Each speaker is a Gaussian in PLDA space; responsibilities and prior weights are
// re-estimated until the evidence lower bound changes by less than the tolerance. All
// arithmetic is in double precision; the products go through BLAS.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/SpeakerCountConstraints.h"
#include "speech/diarization-offline/VBxOutput.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class VBxClustering {
 public:
  // Weight above which a speaker counts as active (the speakers that get a centroid).
  static constexpr double kActiveWeight = 1e-7;

  struct RunResult {
    std::vector<double> gamma;  // T x K, row-major
    std::vector<double> pi;     // K
    std::vector<double> elbos;  // one per iteration run
  };

  // phiParameters: the PLDA between-speaker variances, one per feature dimension.
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> phiParameters);
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> phiParameters, AppLogger logger);

  // rhoFeatures and trainingEmbeddings in the same order, initialClusters one label per row.
  // When constraints are given and the number of active speakers lies outside them, the
  // labels and centroids come from k-means of the training embeddings.
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<std::int64_t>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints) const;
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<std::int64_t>& initialClusters) const;

  // The iterations over flat T x D features and a T x K start. Throws
  // ASRError::processingFailed when T, K or D does not fit a 32-bit integer.
  static RunResult runVBx(std::span<const double> features, std::int64_t frameCount, std::int64_t dimension,
                          std::span<const double> phi, std::span<const double> initialGamma, std::int64_t speakerCount,
                          std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);
  static std::vector<std::vector<double>> reshapeGamma(std::span<const double> gamma, std::int64_t frameCount,
                                                       std::int64_t speakerCount);

  const std::vector<double>& phiParameters() const { return phi_; }
  // The seed of the k-means re-clustering; absent (the default) seeds from the kernel.
  void setKMeansSeed(std::optional<std::uint64_t> seed) { kMeansSeed_ = seed; }

 private:
  OfflineDiarizerConfig config_;
  std::vector<double> phi_;
  AppLogger logger_{"OfflineVBx"};
  std::optional<std::uint64_t> kMeansSeed_;
};

}  // namespace VoxLattice
