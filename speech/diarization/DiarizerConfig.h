#pragma once
// Settings of the chunked diarizer, and the locations of its two compiled models.
//
//   DiarizerConfig config;            // the defaults: 10 s chunks, no overlap
//   config.debugMode = true;          // results also carry the speakers and timings
//   DiarizerManager diarizer(config);
//
// The record itself checks nothing; the diarizer refuses settings it cannot run
// (a chunk step of zero or less, chunks longer than the models take).

#include <cstdint>
#include <filesystem>

namespace VoxLattice {

struct DiarizerConfig {
  // Base cosine-distance threshold: the speaker database joins below 1.2 times it and
  // refines a speaker's embedding below 0.8 times it.
  float clusteringThreshold = 0.7f;
  // Shortest reported segment; also the least speech that creates a speaker.
  float minSpeechDuration = 1.0f;
  // Handed to the speaker database, which carries it.
  float minEmbeddingUpdateDuration = 2.0f;
  float minSilenceGap = 0.5f;     // carried only
  std::int64_t numClusters = -1;  // carried only
  // Active segmentation frames a chunk's speaker slot needs before it is embedded.
  float minActiveFramesCount = 10.0f;
  // Results also carry the speaker database and the stage timings.
  bool debugMode = false;
  float chunkDuration = 10.0f;  // seconds, rounded to whole seconds before use
  float chunkOverlap = 0.0f;    // seconds, rounded to whole seconds before use

  static const DiarizerConfig& defaultConfig();

  friend bool operator==(const DiarizerConfig&, const DiarizerConfig&) = default;
};

// Compiled segmentation and embedding models; nothing in the diarization core reads it.
struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;

  friend bool operator==(const ModelPaths&, const ModelPaths&) = default;
};

}  // namespace VoxLattice
