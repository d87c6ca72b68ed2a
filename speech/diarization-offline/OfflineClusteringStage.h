#pragma once
// The clustering stage of whole-file diarization, from the extracted embeddings to the
// cluster of every window's local speakers: the embeddings with finite values are
// clustered (centroid linkage as the warm start, then VBx with the configured speaker
// count), every embedding goes to its nearest centroid, and the windows' local speakers
// take their embeddings' clusters.
//
//   auto clusters = OfflineClusteringStage::run(segmentation, embeddings, plda.phiParameters(), config);
//   reconstruction.buildSegments(segmentation, clusters.chunkAssignments, clusters.centroids);

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/SegmentationOutput.h"
#include "speech/diarization-offline/TimedEmbedding.h"

namespace VoxLattice {

struct OfflineClusteringStage {
  struct Result {
    std::size_t trainingCount = 0;                            // embeddings that took part in clustering
    std::vector<std::vector<double>> centroids;               // one per cluster; the id is the position
    std::vector<std::int64_t> assignments;                    // the cluster of every embedding
    std::vector<std::vector<std::int64_t>> chunkAssignments;  // per window, per local speaker
  };

  // `phi` holds the PLDA between-speaker variances VBx works with; `kMeansSeed` seeds the
  // k-means re-clustering (absent: from the kernel). Throws
  // OfflineDiarizationError::processingFailed when no embedding has finite values.
  static Result run(const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings,
                    const std::vector<double>& phi, const OfflineDiarizerConfig& config,
                    std::optional<std::uint64_t> kMeansSeed = std::nullopt);
};

}  // namespace VoxLattice
