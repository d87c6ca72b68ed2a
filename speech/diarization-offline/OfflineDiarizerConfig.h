#pragma once
// Settings of whole-file diarization, in six groups (segmentation, embedding, clustering,
// variational clustering, post-processing, export), with the community preset of each.
//
//   OfflineDiarizerConfig config;                       // the community preset
//   config.clusteringThreshold() = 0.7;                 // flat name of clustering.threshold
//   config = config.withSpeakers(std::int64_t{3});      // exactly three speakers
//   config.validate();                                  // throws OfflineDiarizationError
//   config.samplesPerWindow();                          // 160000
//
// Group fields may be set freely; whatever consumes a configuration calls validate()
// once before any work.

#include <cstdint>
#include <optional>
#include <string>

namespace VoxLattice {

// Whether an embedding may be reused for a window whose speaker mask is similar.
struct EmbeddingSkipStrategy {
  enum class Kind { none, maskSimilarity };
  Kind kind = Kind::none;
  float threshold = 0.0f;  // maskSimilarity only

  static EmbeddingSkipStrategy none() { return {}; }
  static EmbeddingSkipStrategy maskSimilarity(float similarityThreshold) {
    return {Kind::maskSimilarity, similarityThreshold};
  }
  bool operator==(const EmbeddingSkipStrategy&) const = default;
};

struct OfflineDiarizerConfig {
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    std::int64_t sampleRate = 16000;     // Hz of the audio the pipeline works on
    double minDurationOn = 0.0;          // seconds; with minSegmentDurationSeconds, the shortest turn kept
    double minDurationOff = 0.0;         // seconds; with minGapDurationSeconds, the longest pause bridged
    double stepRatio = 0.2;              // hop between windows as a fraction of the window
    float speechOnsetThreshold = 0.5f;   // probability
    float speechOffsetThreshold = 0.5f;  // probability, not above the onset

    static Segmentation community() { return {}; }
    bool operator==(const Segmentation&) const = default;
  };

  struct Embedding {
    std::int64_t batchSize = 32;             // embeddings per model call
    bool excludeOverlap = true;              // leave overlapped frames out of a speaker's mask
    double minSegmentDurationSeconds = 1.0;  // shortest mask activity and shortest kept turn
    EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

    static Embedding community() { return {}; }
    bool operator==(const Embedding&) const = default;
  };

  struct Clustering {
    double threshold = 0.6;     // warm-start cut, a cosine similarity
    double warmStartFa = 0.07;  // Fa scale of the variational clustering
    double warmStartFb = 0.8;   // Fb scale of the variational clustering
    std::optional<std::int64_t> minSpeakers;
    std::optional<std::int64_t> maxSpeakers;
    std::optional<std::int64_t> numSpeakers;

    static Clustering community() { return {}; }
    bool operator==(const Clustering&) const = default;
  };

  struct VBx {
    std::int64_t maxIterations = 20;
    double convergenceTolerance = 0.0001;  // stop when the bound changes by less

    static VBx community() { return {}; }
    bool operator==(const VBx&) const = default;
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;  // gaps up to this between turns of one speaker are merged
    bool exclusiveSegments = true;       // remove overlap between output turns

    static PostProcessing community() { return {}; }
    bool operator==(const PostProcessing&) const = default;
  };

  struct Export {
    std::optional<std::string> embeddingsPath;  // absent: no embedding export

    static Export none() { return {}; }
    bool operator==(const Export&) const = default;
  };

  // All nineteen flat settings, in the order of the flat form; the speaker counts are absent.
  struct FlatSettings {
    double clusteringThreshold = 0.6;
    double Fa = 0.07;
    double Fb = 0.8;
    double windowDuration = 10.0;
    std::int64_t sampleRate = 16000;
    double segmentationStepRatio = 0.2;
    std::int64_t embeddingBatchSize = 32;
    bool embeddingExcludeOverlap = true;
    EmbeddingSkipStrategy embeddingSkipStrategy = EmbeddingSkipStrategy::none();
    double minSegmentDuration = 1.0;
    double minGapDuration = 0.1;
    bool exclusiveSegments = true;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    double segmentationMinDurationOn = 0.0;
    double segmentationMinDurationOff = 0.0;
    std::int64_t maxVBxIterations = 20;
    double convergenceTolerance = 0.0001;
    std::optional<std::string> embeddingExportPath;
  };

  // Largest window validate() accepts, in samples: a batch of 32 windows stays allocatable.
  static constexpr std::int64_t kMaxSamplesPerWindow = std::int64_t{1} << 24;

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  Export export_;  // "export" is a keyword

  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentationGroup, Embedding embeddingGroup, Clustering clusteringGroup,
                        VBx vbxGroup, PostProcessing postProcessingGroup, Export exportGroup);
  explicit OfflineDiarizerConfig(const FlatSettings& flat);

  // The community presets of the six groups.
  static OfflineDiarizerConfig defaultConfig() { return {}; }

  // Flat names of single fields, for reading and writing.
  double& clusteringThreshold() { return clustering.threshold; }
  double clusteringThreshold() const { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double Fa() const { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  double Fb() const { return clustering.warmStartFb; }
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  std::int64_t& sampleRate() { return segmentation.sampleRate; }
  std::int64_t sampleRate() const { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
  std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
  const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
  std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
  const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }

  // windowDurationSeconds x sampleRate truncated toward zero; 0 when that product is not a
  // number, and held to the 64-bit range (validate() refuses windows outside 1...2^24).
  std::int64_t samplesPerWindow() const;
  // stepRatio x samplesPerWindow() truncated toward zero, at least 1.
  std::int64_t samplesPerStep() const;

  // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) naming the
  // first rule broken.
  void validate() const;

  // A copy with the given bounds and no exact count.
  OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
  // A copy with the exact count and no bounds.
  OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

  bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace VoxLattice
