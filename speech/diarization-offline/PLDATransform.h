#pragma once
// Speaker embeddings (256 values) into the 128-value PLDA space the variational clustering
// works in, through the PldaRho model, 32 embeddings per call. It also carries psi, the
// PLDA model's between-speaker variances, which the clustering takes as its phi.
//
//   PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
//   auto rho = plda.transform(embeddings);        // one 128-value row per embedding
//   VBxClustering vbx(config, plda.phiParameters());
//
// Model: input "embeddings" float32 [n, 256] (n 1...32), output "rho" float32 [n, 128].
// Copies share the model and the buffer pool of the warm-up input.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/MLModel.h"
#include "speech/foundation/ANEMemoryOptimizer.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class PLDATransform {
 public:
  static constexpr std::int64_t embeddingDimension = 256;
  static constexpr std::int64_t rhoDimension = 128;
  static constexpr std::int64_t maxBatchSize = 32;

  // Does not touch the model.
  PLDATransform(std::shared_ptr<const platform::ml::MLModel> pldaRhoModel, std::vector<double> psi);

  // psi, unchanged (whatever its length).
  const std::vector<double>& phiParameters() const { return psi_; }

  // One row of 128 values per embedding, in order. Every embedding must have 256 values
  // (OfflineDiarizationError::invalidConfiguration, before any model call). An empty list
  // makes no model call. Model errors pass through; an output "rho" that is missing or
  // not float32 [n, 128] is OfflineDiarizationError::processingFailed.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
  // The same for one embedding.
  std::vector<double> transform(std::span<const float> embedding) const;

  // Cosine similarity of two 128-value vectors; 0 for other lengths or a zero vector.
  static double score(std::span<const double> a, std::span<const double> b);

  // One model call on up to 32 embeddings of 256 values.
  std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> embeddings) const;

 private:
  void performWarmup() const;

  std::shared_ptr<const platform::ml::MLModel> pldaRhoModel_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_{"OfflinePLDA"};
};

}  // namespace VoxLattice
