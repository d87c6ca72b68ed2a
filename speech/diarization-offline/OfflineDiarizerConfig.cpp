/*
 * Turns settings, given either as six groups or as one flat record, into a diarization
 * configuration, derives the window and hop in samples, and checks every field against its allowed
 * range. validate() runs its rules in a fixed order and throws at the first broken one, so later
 * rules rely on earlier ones: the sample count is taken only after the window was found positive
 * and finite and the rate at least 1. samplesPerStep() builds on samplesPerWindow(), and both
 * clamp rather than fail, which leaves range errors to validate(). The withSpeakers() overloads
 * return copies in which the exact speaker count and the min/max bounds exclude each other.
 */
#include "speech/diarization-offline/OfflineDiarizerConfig.h"

#include <cmath>
#include <limits>
#include <utility>

#include "speech/diarization-offline/OfflineDiarizationError.h"
#include "speech/foundation/NumberText.h"

namespace VoxLattice {

namespace {

// Truncation toward zero of a double into the 64-bit range; 0 for not-a-number.
std::int64_t truncatedCount(double value) {
  // Checked first because converting NaN to an integer is undefined, and NaN would slip past both
  // range tests below, since every comparison with it is false.
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // The cast below is defined only inside the int64 range, so anything outside saturates. For
  // example, a rate of INT64_MAX times a 10 s window is beyond 2^63 and gives INT64_MAX.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Every rule in validate() except the two batch-size rules goes through here, so their what()
// starts with "Invalid configuration: ".
[[noreturn]] void invalid(const std::string& message) { throw OfflineDiarizationError::invalidConfiguration(message); }

}  // namespace

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentationGroup, Embedding embeddingGroup,
                                             Clustering clusteringGroup, VBx vbxGroup,
                                             PostProcessing postProcessingGroup, Export exportGroup)
    : segmentation(std::move(segmentationGroup)),
      embedding(std::move(embeddingGroup)),
      clustering(std::move(clusteringGroup)),
      vbx(std::move(vbxGroup)),
      postProcessing(std::move(postProcessingGroup)),
      export_(std::move(exportGroup)) {}

// Copies each of the nineteen flat fields into its group. The speaker counts stay absent because
// the flat form has none.
OfflineDiarizerConfig::OfflineDiarizerConfig(const FlatSettings& flat) {
  clustering.threshold = flat.clusteringThreshold;
  clustering.warmStartFa = flat.Fa;
  clustering.warmStartFb = flat.Fb;
  segmentation.windowDurationSeconds = flat.windowDuration;
  segmentation.sampleRate = flat.sampleRate;
  segmentation.stepRatio = flat.segmentationStepRatio;
  embedding.batchSize = flat.embeddingBatchSize;
  embedding.excludeOverlap = flat.embeddingExcludeOverlap;
  embedding.skipStrategy = flat.embeddingSkipStrategy;
  embedding.minSegmentDurationSeconds = flat.minSegmentDuration;
  postProcessing.minGapDurationSeconds = flat.minGapDuration;
  postProcessing.exclusiveSegments = flat.exclusiveSegments;
  segmentation.speechOnsetThreshold = flat.speechOnsetThreshold;
  segmentation.speechOffsetThreshold = flat.speechOffsetThreshold;
  segmentation.minDurationOn = flat.segmentationMinDurationOn;
  segmentation.minDurationOff = flat.segmentationMinDurationOff;
  vbx.maxIterations = flat.maxVBxIterations;
  vbx.convergenceTolerance = flat.convergenceTolerance;
  export_.embeddingsPath = flat.embeddingExportPath;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  // With the community preset, 10.0 s x 16000 Hz gives 160000 samples; 2.5 s x 22050 Hz gives
  // 55125.
  return truncatedCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
  // Truncation gives 0 for a tiny ratio or a zero window, so the result is raised to 1 to keep the
  // hop moving. For example, 0.2 x 160000 gives 32000, and 0.3 x 55125 = 16537.5 gives 16537.
  const std::int64_t step = truncatedCount(segmentation.stepRatio * static_cast<double>(samplesPerWindow()));
  return step < 1 ? 1 : step;
}

void OfflineDiarizerConfig::validate() const {
  // Each rule is written so that a value that is not a number fails it.
  const double threshold = clustering.threshold;
  // Written as a negated range test so that NaN is refused. A threshold of exactly sqrt(2) passes,
  // and 0 fails.
  if (!(threshold > 0.0 && threshold <= 1.4142135623730951)) {
    invalid("clustering.threshold must be within (0, sqrt(2)], got " + shortestNumberText(threshold));
  }
  if (!(clustering.warmStartFa > 0.0 && clustering.warmStartFb > 0.0)) {
    invalid("clustering warm-start Fa/Fb must be positive (Fa=" + shortestNumberText(clustering.warmStartFa) +
            ", Fb=" + shortestNumberText(clustering.warmStartFb) + ")");
  }
  if (!(segmentation.windowDurationSeconds > 0.0)) {
    invalid("segmentation.windowDurationSeconds must be positive, got " +
            shortestNumberText(segmentation.windowDurationSeconds));
  }
  if (segmentation.sampleRate < 1) invalid("sampleRate must be positive");
  if (!(segmentation.stepRatio > 0.0 && segmentation.stepRatio <= 1.0)) {
    invalid("segmentation.stepRatio must be within (0, 1], got " + shortestNumberText(segmentation.stepRatio));
  }
  // Batch-size errors carry their own kind, invalidBatchSize, and are reached only after the
  // clustering and segmentation rules have passed.
  if (embedding.batchSize < 1) throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
  if (embedding.batchSize > 32) {
    throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  }
  if (vbx.maxIterations < 1) invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  if (!(vbx.convergenceTolerance > 0.0)) invalid("convergenceTolerance must be positive");
  // Zero is allowed for all four duration minimums; the >= form refuses NaN as well as negatives.
  if (!(embedding.minSegmentDurationSeconds >= 0.0)) invalid("embedding.minSegmentDuration must be >= 0");
  if (!(postProcessing.minGapDurationSeconds >= 0.0)) invalid("minGapDuration must be >= 0");
  if (!(segmentation.minDurationOn >= 0.0)) invalid("segmentation.minDurationOn must be >= 0");
  if (!(segmentation.minDurationOff >= 0.0)) invalid("segmentation.minDurationOff must be >= 0");
  const float onset = segmentation.speechOnsetThreshold;
  const float offset = segmentation.speechOffsetThreshold;
  if (!(onset >= 0.0f && onset <= 1.0f)) {
    invalid("speechOnsetThreshold must be within [0, 1], got " + shortestNumberText(onset));
  }
  // The offset is bounded by the onset actually set, so the default pair 0.5/0.5 passes while an
  // offset of 0.6 fails.
  if (!(offset >= 0.0f && offset <= onset)) {
    invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " + shortestNumberText(offset));
  }
  // The window becomes sample counts and a [32, 1, W] model batch: it must be finite and
  // hold at least one sample and no more than an allocatable batch allows.
  if (!std::isfinite(segmentation.windowDurationSeconds)) {
    // Infinity passes the positive check above but would saturate samplesPerWindow(), so it is
    // refused with its own message before the count is taken.
    invalid("segmentation.windowDurationSeconds must be finite, got " +
            shortestNumberText(segmentation.windowDurationSeconds));
  }
  // A count of 0 here means the window is shorter than one sample. For example, 1e-5 s at 16000 Hz
  // is 0.16, which truncates to 0.
  const std::int64_t window = samplesPerWindow();
  if (window < 1 || window > kMaxSamplesPerWindow) {
    invalid("samplesPerWindow must be within [1, " + std::to_string(kMaxSamplesPerWindow) + "], got " +
            std::to_string(window));
  }
}

// Setting bounds clears any exact count, so clustering never sees both forms; either bound may
// itself be absent.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

// Setting the exact count clears both bounds.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

}  // namespace VoxLattice
