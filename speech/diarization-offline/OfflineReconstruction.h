#pragma once
// The last stage of whole-file diarization: window-local speaker activity and the global
// cluster of every local speaker become timed speaker turns on one frame grid.
//
//   OfflineReconstruction reconstruction(config);
//   auto turns = reconstruction.buildSegments(segmentation, chunkClusters, centroids);
//   auto database = reconstruction.buildSpeakerDatabase(turns);   // "S1" -> mean embedding
//
// Every global frame gets as many speakers as the windows over it say on average (rounded
// half to even), chosen by votes among the clusters the windows found there. Runs of
// frames become turns "S1", "S2", ... (cluster 0, 1, ...); close turns of one speaker are
// merged, short ones dropped, and by default overlaps removed.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "speech/diarization-offline/OfflineDiarizerConfig.h"
#include "speech/diarization-offline/SegmentationOutput.h"
#include "speech/diarization/DiarizationResult.h"
#include "speech/foundation/AppLogger.h"

namespace VoxLattice {

class OfflineReconstruction {
 public:
  explicit OfflineReconstruction(OfflineDiarizerConfig config) : config_(std::move(config)) {}

  // hardClusters: per chunk, per local speaker, a cluster index or -2 for none. centroids:
  // one embedding per cluster. The result is sorted by start time.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids) const;
  // The mean embedding of each speaker id's turns.
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(
      const std::vector<TimedSpeakerSegment>& segments) const;

  // The clean-up steps of buildSegments.
  // Neighbours in start order of one speaker, at most gapThreshold seconds apart, merged.
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments, double gapThreshold) const;
  // Turns shorter than the minimum duration dropped, then overlaps removed when asked.
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  // Each turn starts at or after the end of the one kept before it; what is left too short is dropped.
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

 private:
  OfflineDiarizerConfig config_;
  AppLogger logger_{"OfflineReconstruction"};
};

}  // namespace VoxLattice
