/*
 * Runs VBx over flat double arrays and wraps it for row vectors. refine flattens the features and
 * builds a one-hot start from the warm-start labels. It then runs the iterations and labels each
 * row with its most responsible speaker. runVBx alternates two steps: estimating each speaker's
 * mean posterior (alpha, invL) from the responsibilities, then recomputing responsibilities and
 * prior weights. It records one ELBO per iteration and stops once two consecutive ELBOs differ by
 * less than epsilon. refineWithConstraints counts the speakers that keep weight and, when that
 * count is outside the bounds, replaces labels and centroids with k-means of the training
 * embeddings.
 */
#include "speech/diarization-offline/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <string>

#include "platform/dsp/Blas.h"
#include "speech/asr/ASRError.h"
#include "speech/diarization-offline/KMeansClustering.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {

namespace {

using platform::dsp::Transpose;

// The natural log of 2π, used in the normalising term of G.
constexpr double kLog2Pi = 1.8378770664093453;

// Rows or totals that sum to zero, a negative value, NaN or infinity are replaced by uniform
// weights instead of being divided.
bool usable(double sum) { return sum > 0.0 && std::isfinite(sum); }

// Negative sizes fail this check too, so runVBx also refuses them.
bool fitsInt32(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::int32_t>::max(); }

// A default-constructed result for no rows or empty features; the tests expect numClusters 0.
VBxOutput emptyOutput() { return {}; }

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> phiParameters)
    : config_(std::move(config)), phi_(std::move(phiParameters)) {}

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> phiParameters, AppLogger logger)
    : config_(std::move(config)), phi_(std::move(phiParameters)), logger_(std::move(logger)) {}

// Validates the sizes, normalises the start into gamma, and precomputes rho and G once. It then
// iterates until maxIterations or convergence. gamma, pi and one ELBO per finished iteration come
// back in RunResult.
VBxClustering::RunResult VBxClustering::runVBx(std::span<const double> features, std::int64_t frameCount,
                                               std::int64_t dimension, std::span<const double> phi,
                                               std::span<const double> initialGamma, std::int64_t speakerCount,
                                               std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                               double initSmoothing) {
  // The checks run in the order frames, speakers, dimension, so the first oversized value decides
  // the message.
  if (!fitsInt32(frameCount)) throw ASRError::processingFailed("VBx frame count exceeds supported range");
  if (!fitsInt32(speakerCount)) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
  if (!fitsInt32(dimension)) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
  const auto T = static_cast<std::size_t>(frameCount);
  const auto K = static_cast<std::size_t>(speakerCount);
  const auto D = static_cast<std::size_t>(dimension);
  // Longer inputs are accepted; only the first T*D, T*K and D values are read.
  if (features.size() < T * D || initialGamma.size() < T * K || phi.size() < D) {
    throw ASRError::processingFailed("VBx inputs are shorter than their dimensions");
  }
  // With K = 0 the uniform weight is 0, but the early return below skips the iterations in that
  // case.
  const double uniform = K > 0 ? 1.0 / static_cast<double>(K) : 0.0;

  RunResult result;
  std::vector<double>& gamma = result.gamma;
  // Only the first T*K start values are copied, row-major.
  gamma.assign(initialGamma.begin(), initialGamma.begin() + static_cast<std::ptrdiff_t>(T * K));

  // Softmax of the scaled start, then every row normalised.
  if (initSmoothing >= 0.0 && T > 0) {
    // Subtracting the row maximum keeps exp from overflowing. With smoothing 7, a row {1, 0}
    // becomes exp(0) and exp(-7), about {0.99909, 0.00091} after normalising. A negative smoothing
    // skips this step.
    for (std::size_t t = 0; t < T; ++t) {
      double* row = gamma.data() + t * K;
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < K; ++k) m = std::max(m, initSmoothing * row[k]);
      double sum = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        row[k] = std::exp(initSmoothing * row[k] - m);
        sum += row[k];
      }
      const double scale = 1.0 / sum;
      for (std::size_t k = 0; k < K; ++k) row[k] = usable(sum) ? row[k] * scale : uniform;
    }
  }
  // After the softmax each row already sums to 1. This pass matters when the softmax is skipped,
  // and it turns rows with an unusable sum into uniform rows.
  for (std::size_t t = 0; t < T; ++t) {
    double* row = gamma.data() + t * K;
    double sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) sum += row[k];
    const double scale = 1.0 / sum;
    for (std::size_t k = 0; k < K; ++k) row[k] = usable(sum) ? row[k] * scale : uniform;
  }
  // Prior weights start uniform and are first updated after the first responsibility pass.
  result.pi.assign(K, uniform);

  std::vector<double> phiFloor(D);
  // Variances are floored at 1e-12. rho scales each feature by the square root of its variance,
  // and G[t] is the log density of x under a unit-variance Gaussian.
  for (std::size_t d = 0; d < D; ++d) phiFloor[d] = std::max(phi[d], 1e-12);
  std::vector<double> rho(T * D);
  std::vector<double> G(T);
  for (std::size_t t = 0; t < T; ++t) {
    const double* x = features.data() + t * D;
    double squares = 0.0;
    for (std::size_t d = 0; d < D; ++d) {
      rho[t * D + d] = x[d] * std::sqrt(phiFloor[d]);
      squares += x[d] * x[d];
    }
    G[t] = -0.5 * (squares + static_cast<double>(D) * kLog2Pi);
  }

  // Nothing to iterate over; BLAS also refuses leading dimensions of 0.
  if (T == 0 || K == 0 || D == 0) return result;

  // The ratio Fa/Fb scales both the posterior precision and alpha.
  const double ratio = Fa / Fb;
  const std::vector<double> ones(T, 1.0);
  std::vector<double> counts(K);
  std::vector<double> invL(K * D);
  std::vector<double> alpha(K * D);
  std::vector<double> c(K);
  std::vector<double> logP(T * K);
  std::vector<double> logPi(K);
  std::vector<double> row(K);
  // The reservation is capped at 4096, so a huge iteration limit does not allocate up front. More
  // ELBOs simply grow the vector.
  result.elbos.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(maxIterations, 0, 4096)));

  // Each iteration uses the responsibilities left by the previous one, or the normalised start on
  // the first pass.
  for (std::int64_t iteration = 0; iteration < maxIterations; ++iteration) {
    // N = gamma^T 1, the responsibility mass of each speaker.
    platform::dsp::dgemv(Transpose::yes, T, K, 1.0, gamma.data(), K, ones.data(), 0.0, counts.data());
    // invL[k,d] = 1 / (1 + Fa/Fb · N_k · phi_d). For Fa 0.07, Fb 0.8, N_k 10 and phi_d 1, that is
    // 1/1.875 ≈ 0.533. A denominator at or below 1e-12 gives 1e12 instead.
    for (std::size_t k = 0; k < K; ++k) {
      for (std::size_t d = 0; d < D; ++d) {
        const double denominator = 1.0 + ratio * counts[k] * phiFloor[d];
        invL[k * D + d] = denominator <= 1e-12 ? 1e12 : 1.0 / denominator;
      }
    }
    // alpha = (gamma^T rho) * invL * Fa / Fb.
    platform::dsp::dgemm(Transpose::yes, Transpose::no, K, D, T, 1.0, gamma.data(), K, rho.data(), D, 0.0, alpha.data(),
                         D);
    // Element-wise over the K x D block: posterior mean = projected mass × invL × Fa/Fb.
    for (std::size_t i = 0; i < K * D; ++i) alpha[i] = alpha[i] * invL[i] * ratio;
    // c[k] is the per-speaker constant -0.5·Σ_d (alpha² + invL)·phi_d, shared by every row.
    for (std::size_t k = 0; k < K; ++k) {
      double sum = 0.0;
      for (std::size_t d = 0; d < D; ++d) {
        const double a = alpha[k * D + d];
        sum += (a * a + invL[k * D + d]) * phiFloor[d];
      }
      c[k] = -0.5 * sum;
    }
    // log p = Fa * (rho alpha^T + c + G).
    platform::dsp::dgemm(Transpose::no, Transpose::yes, T, K, D, 1.0, rho.data(), D, alpha.data(), D, 0.0, logP.data(),
                         K);
    // Priors are floored at 1e-8 before the log, so an emptied speaker keeps a finite log prior of
    // about -18.4 and does not produce NaN.
    for (std::size_t k = 0; k < K; ++k) logPi[k] = std::log(std::max(result.pi[k], 1e-8));

    double L = 0.0;
    // Each row is a log-sum-exp: responsibilities are the normalised exponentials, and L
    // accumulates each row's log normaliser.
    for (std::size_t t = 0; t < T; ++t) {
      double m = -std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < K; ++k) {
        row[k] = Fa * (logP[t * K + k] + c[k] + G[t]) + logPi[k];
        m = std::max(m, row[k]);
      }
      double sum = 0.0;
      for (std::size_t k = 0; k < K; ++k) {
        row[k] = std::exp(row[k] - m);
        sum += row[k];
      }
      double* g = gamma.data() + t * K;
      if (usable(sum)) {
        const double scale = 1.0 / sum;
        for (std::size_t k = 0; k < K; ++k) g[k] = row[k] * scale;
        L += m + std::log(sum);
      } else {
        for (std::size_t k = 0; k < K; ++k) g[k] = uniform;
        L += m;
      }
    }

    // The new priors are the column sums of the updated gamma, normalised to total 1.
    platform::dsp::dgemv(Transpose::yes, T, K, 1.0, gamma.data(), K, ones.data(), 0.0, result.pi.data());
    double total = 0.0;
    for (const double p : result.pi) total += p;
    const double scale = 1.0 / total;
    for (double& p : result.pi) p = usable(total) ? p * scale : uniform;

    double logInvL = 0.0;
    double sumInvL = 0.0;
    double sumAlpha = 0.0;
    for (std::size_t i = 0; i < K * D; ++i) {
      logInvL += std::log(invL[i]);
      sumInvL += invL[i];
      sumAlpha += alpha[i] * alpha[i];
    }
    // ELBO = L + Fb/2 · Σ(log invL − invL − alpha² + 1) over all K·D entries, using the alpha and
    // invL of this iteration.
    const double elbo = L + (Fb / 2.0) * (logInvL - sumInvL - sumAlpha + static_cast<double>(K * D));
    result.elbos.push_back(elbo);
    // The test starts at the second ELBO and compares absolute change, so a drop stops the loop as
    // well as a rise. An epsilon of 0 never stops it, and a NaN change fails the test.
    if (iteration > 0 && std::abs(elbo - result.elbos[result.elbos.size() - 2]) < epsilon) break;
  }
  return result;
}

// Negative sizes count as 0. Filling stops at the first row that would run past the data, and any
// later rows stay empty.
std::vector<std::vector<double>> VBxClustering::reshapeGamma(std::span<const double> gamma, std::int64_t frameCount,
                                                             std::int64_t speakerCount) {
  const auto T = static_cast<std::size_t>(std::max<std::int64_t>(frameCount, 0));
  const auto K = static_cast<std::size_t>(std::max<std::int64_t>(speakerCount, 0));
  std::vector<std::vector<double>> rows(T);
  for (std::size_t t = 0; t < T && (t + 1) * K <= gamma.size(); ++t) {
    rows[t].assign(gamma.begin() + static_cast<std::ptrdiff_t>(t * K),
                   gamma.begin() + static_cast<std::ptrdiff_t>((t + 1) * K));
  }
  return rows;
}

// Flattens rhoFeatures, derives K and a one-hot start from the labels, and runs runVBx with
// smoothing 7.0. Each row's label is the column with the largest responsibility.
VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
  const std::size_t T = rhoFeatures.size();
  if (T == 0) return emptyOutput();
  // The dimension is taken from the first row only.
  const std::size_t D = rhoFeatures.front().size();
  if (D == 0) {
    logger_.error("VBx received empty feature vectors");
    return emptyOutput();
  }

  // A variance vector of another length is replaced by ones, not truncated or padded.
  std::vector<double> phi = phi_;
  if (phi.size() != D) {
    logger_.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                    std::to_string(D) + "); falling back to identity");
    phi.assign(D, 1.0);
  }

  // K is the number of distinct labels, at least 1. A std::map keeps the logged histogram in label
  // order.
  std::map<std::int64_t, std::size_t> histogram;
  for (const std::int64_t label : initialClusters) ++histogram[label];
  const std::size_t K = std::max<std::size_t>(histogram.size(), 1);
  std::string histogramText = "[";
  for (const auto& [label, count] : histogram) {
    if (histogramText.size() > 1) histogramText += ", ";
    histogramText += std::to_string(label) + ": " + std::to_string(count);
  }
  logger_.debug("VBx warm start clusters: " + std::to_string(K) + " histogram: " + histogramText + "]");

  // Rows of another length than the first (outside the contract) are cut or zero-padded.
  std::vector<double> features(T * D, 0.0);
  for (std::size_t t = 0; t < T; ++t) {
    std::copy_n(rhoFeatures[t].begin(), std::min(D, rhoFeatures[t].size()),
                features.begin() + static_cast<std::ptrdiff_t>(t * D));
  }

  std::vector<double> start(T * K, 0.0);
  if (!initialClusters.empty()) {
    // Rows without a label keep an all-zero start, which the softmax in runVBx turns into a
    // uniform row. Labels beyond T are ignored.
    for (std::size_t j = 0; j < initialClusters.size() && j < T; ++j) {
      // Labels are clamped into 0..K−1 by value, not mapped by rank. For example, labels 0 and 5
      // give K = 2, and 5 lands in column 1.
      const std::int64_t k = std::clamp<std::int64_t>(initialClusters[j], 0, static_cast<std::int64_t>(K) - 1);
      start[j * K + static_cast<std::size_t>(k)] = 1.0;
    }
  } else {
    // With no labels, K is 1 and every start weight is 1.0.
    std::fill(start.begin(), start.end(), 1.0 / static_cast<double>(K));
  }

  RunResult run;
  try {
    // Fa and Fb come from the clustering config and the iteration limit and tolerance from the vbx
    // config. 7.0 is the softmax smoothing of the start.
    run = runVBx(features, static_cast<std::int64_t>(T), static_cast<std::int64_t>(D), phi, start,
                 static_cast<std::int64_t>(K), config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                 config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
  } catch (const std::exception& error) {
    // On a failed run the result falls back to the start itself, uniform priors and no ELBOs.
    logger_.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
    run.gamma = start;
    run.pi.assign(K, 1.0 / static_cast<double>(K));
    run.elbos.clear();
  }

  VBxOutput out;
  out.gamma = reshapeGamma(run.gamma, static_cast<std::int64_t>(T), static_cast<std::int64_t>(K));
  std::vector<std::int64_t> labels(T, 0);
  // Ties go to the lowest column index.
  for (std::size_t t = 0; t < T; ++t) {
    const std::vector<double>& r = out.gamma[t];
    std::size_t best = 0;
    for (std::size_t k = 1; k < r.size(); ++k) {
      if (r[k] > r[best]) best = k;
    }
    labels[t] = static_cast<std::int64_t>(best);
  }
  if (run.pi.empty()) {
    logger_.debug("VBx mixture weights unavailable");
  } else {
    const auto [lo, hi] = std::minmax_element(run.pi.begin(), run.pi.end());
    logger_.debug("VBx mixture weights \u2013 min: " + shortestNumberText(*lo) + ", max: " + shortestNumberText(*hi) +
                  ", count: " + std::to_string(run.pi.size()));
  }
  out.pi = std::move(run.pi);
  out.hardClusters = {std::move(labels)};
  // numClusters is the warm-start count K, even if some speakers end with almost no weight.
  out.numClusters = static_cast<std::int64_t>(K);
  out.elbos = std::move(run.elbos);
  return out;
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<std::int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
  VBxOutput out = refine(rhoFeatures, initialClusters);
  if (!constraints) return out;
  // The speakers that survive are those with weight left (the ones that get a centroid),
  // not the warm-start count: VBx may empty some of them.
  std::int64_t active = out.numClusters;
  if (!out.pi.empty()) {
    // Speakers whose prior is at or below kActiveWeight are not counted.
    active = std::count_if(out.pi.begin(), out.pi.end(), [](double p) { return p > kActiveWeight; });
  }
  // Inside the bounds the VBx result is returned unchanged.
  if (constraints->minSpeakers <= active && active <= constraints->maxSpeakers) return out;
  // The target is the nearer violated bound: the minimum when too few speakers remain, otherwise
  // the maximum.
  const std::int64_t target = active < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
  logger_.info("Speaker count " + std::to_string(active) + " outside bounds [" +
               std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
               "]; re-clustering to " + std::to_string(target));
  // Only labels and centroids are replaced. gamma, pi and elbos stay as VBx produced them.
  KMeansClustering::Result kmeans =
      KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, kMeansSeed_);
  out.hardClusters = {std::move(kmeans.clusters)};
  out.centroids = std::move(kmeans.centroids);
  out.numClusters = target;
  out.wasAdjusted = true;
  out.originalClusterCount = active;
  return out;
}

}  // namespace VoxLattice
