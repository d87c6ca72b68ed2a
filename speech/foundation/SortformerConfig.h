#pragma once
// The streaming configuration of the Sortformer diarizer: chunk geometry, FIFO and speaker
// cache sizes, the fixed audio and feature constants and the cache-compression constants,
// with one named preset per published model.
//
//   SortformerConfig config = SortformerConfig::balancedV2_1();
//   config.chunkMelFrames();                                  // (6 + 1 + 7) * 8 = 112
//   config.isCompatible(SortformerConfig::fastV2_1());        // false: the FIFO differs
//
// A model's input shapes follow from chunkMelFrames(), fifoLen and spkcacheLen, so a
// configuration must match the model file it is used with.
//
// The fields from chunkLen on (but the audio and feature constants and maxIndex) may be
// changed after construction; whatever consumes a configuration calls validate(), which
// holds them to the same rules clamped() enforces, and to the bounds the models and the
// cache compression rely on.
//
//   SortformerConfig custom = SortformerConfig::clamped({.modelVariant = std::nullopt, .chunkLen = 0});
//   custom.chunkLen;  // 1

#include <optional>

#include "speech/foundation/SortformerVariant.h"

namespace VoxLattice {

struct SortformerConfig {
  // Which published model file this configuration belongs to; none for a custom configuration.
  std::optional<ModelNames::Sortformer::Variant> modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
  int numSpeakers = 4;              // speaker slots of the model (columns of every prediction row)
  int preEncoderDims = 512;         // width of one pre-encoder embedding frame
  int subsamplingFactor = 8;        // mel frames per model frame
  int chunkLen = 6;                 // core model frames per chunk
  int chunkLeftContext = 1;         // left-context model frames per chunk
  int chunkRightContext = 7;        // right-context (look-ahead) model frames per chunk
  int fifoLen = 40;                 // FIFO capacity in model frames
  int spkcacheLen = 188;            // speaker-cache capacity in model frames
  int spkcacheUpdatePeriod = 31;    // least number of frames moved from the FIFO to the cache at once
  int spkcacheSilFramesPerSpk = 3;  // silence slots per speaker kept in a compressed cache
  bool debugMode = false;
  int sampleRate = 16000;            // Hz
  int melWindow = 400;               // samples
  int melStride = 160;               // samples
  int melFeatures = 128;             // mel bands per frame
  float silenceThreshold = 0.2f;     // speaker probabilities summing below this mark a silent frame
  float predScoreThreshold = 0.25f;  // probability floor of the cache-compression scores
  float scoresBoostLatest = 0.05f;   // score bonus of the newest frames during compression
  float strongBoostRate = 0.75f;     // share of per-speaker cache slots with the strong bonus
  float weakBoostRate = 1.5f;        // share of per-speaker cache slots with the weak bonus
  float minPosScoresRate = 0.5f;     // share of slots that must hold positive scores
  int maxIndex = 99999;              // marks an unfilled slot in top-K selection (beyond any real position)

  // Seconds per model frame, computed in single precision: 0.08 with the defaults.
  float frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
  }
  // Mel frames of one chunk's model input.
  int chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
  // Mel frames one chunk advances.
  int coreFrames() const { return chunkLen * subsamplingFactor; }

  // True when both configurations give the model the same input shapes: equal
  // chunkMelFrames(), fifoLen and spkcacheLen. Nothing else is compared.
  bool isCompatible(const SortformerConfig& other) const;

  // Throws SortformerError::configurationError naming the first broken rule and the value:
  // positive speaker count, embedding width and subsampling; the audio and feature
  // constants of the diarizer's log-mel front end (16000 Hz, window 400, hop 160, 128
  // bands); chunkLen >= 1; non-negative contexts, FIFO and silence slots;
  // spkcacheLen >= (spkcacheSilFramesPerSpk + 1) * numSpeakers; chunkLen <=
  // spkcacheUpdatePeriod <= fifoLen + chunkLen; finite thresholds with predScoreThreshold
  // in (0, 1]; boost rates that are finite, non-negative and give whole slot counts;
  // every position of the cache compression's top-K selection below maxIndex; model
  // arrays whose sizes fit 32-bit lengths.
  void validate() const;

  // The configuration that `settings` describes, with its modelVariant and the fields from
  // chunkLen on taken as given (the speaker count, embedding width, subsampling, audio and
  // feature constants and maxIndex take their defaults) and three values clamped:
  //   chunkLen = max(1, chunkLen);
  //   spkcacheLen = max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4);
  //   spkcacheUpdatePeriod = max(chunkLen, min(fifoLen + chunkLen, spkcacheUpdatePeriod)).
  static SortformerConfig clamped(const SortformerConfig& settings);

  bool operator==(const SortformerConfig&) const = default;

  // Presets, one per published model; each built once on first use.
  static const SortformerConfig& defaultConfig();  // the same as fastV2_1
  static const SortformerConfig& fastV2();
  static const SortformerConfig& fastV2_1();
  static const SortformerConfig& balancedV2();
  static const SortformerConfig& balancedV2_1();
  static const SortformerConfig& highContextV2();
  static const SortformerConfig& highContextV2_1();
};

}  // namespace VoxLattice
