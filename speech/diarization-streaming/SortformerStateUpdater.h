#pragma once
// The Sortformer state update after every model step: the step's speaker probabilities
// are cut into confirmed rows (the chunk's core frames, final) and tentative rows (its
// right context, predicted again by the next chunk); the core embeddings join the FIFO;
// a FIFO over capacity moves its oldest rows, in batches of at least
// spkcacheUpdatePeriod, into the speaker cache while they teach the silence profile; and
// a cache over capacity is compressed back to spkcacheLen rows that keep, per speaker,
// the frames that best characterise that speaker, followed by silence slots.
//
//   SortformerStateUpdater updater(config);
//   StreamingUpdateResult result = updater.streamingUpdate(state, embeddings, preds, 1, 7);
//   timelineRows.insert(timelineRows.end(), result.confirmed.begin(), result.confirmed.end());
//
// N = numSpeakers and D = preEncoderDims; prediction arrays hold N values per model frame,
// embedding arrays D, row-major. The updater holds nothing but its configuration.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "speech/diarization-streaming/SortformerStreamingState.h"
#include "speech/foundation/AppLogger.h"
#include "speech/foundation/SortformerConfig.h"

namespace VoxLattice {

struct StreamingUpdateResult {
  std::vector<float> confirmed;  // rows of numSpeakers probabilities: the chunk's core frames
  std::vector<float> tentative;  // the same for its right-context frames
  std::int64_t numSpeakers = 0;

  StreamingUpdateResult() = default;
  StreamingUpdateResult(std::vector<float> confirmedRows, std::vector<float> tentativeRows, std::int64_t speakers)
      : confirmed(std::move(confirmedRows)), tentative(std::move(tentativeRows)), numSpeakers(speakers) {}

  std::int64_t confirmedFrameCount() const { return static_cast<std::int64_t>(confirmed.size()) / numSpeakers; }
  std::int64_t tentativeFrameCount() const { return static_cast<std::int64_t>(tentative.size()) / numSpeakers; }
};

class SortformerStateUpdater {
 public:
  // Throws SortformerError::configurationError for a configuration validate() refuses.
  explicit SortformerStateUpdater(const SortformerConfig& config);

  const SortformerConfig& config() const { return config_; }

  // One step. `chunk`: the model's embeddings of the chunk's valid rows (leftContext
  // rows, the core, rightContext rows); `preds`: the model's whole prediction output
  // (the S cache rows it was given, then the F FIFO rows, then the chunk's rows). Changes
  // `state` in place. Throws SortformerError::insufficientPredsLength or
  // insufficientChunkLength when the model's outputs are shorter than the lengths it
  // was given call for, and invalidState for a state whose arrays disagree with their
  // lengths or that was cleaned up; a throw after the FIFO's predictions were refreshed
  // changes nothing else.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, std::int64_t leftContext,
                                        std::int64_t rightContext) const;

  // 1 / (1 + e^-x) of every value.
  static std::vector<float> applySigmoid(std::span<const float> values);

  // The steps of the update, public so that their rules can be checked one by one.

  // Folds the rows whose probabilities sum below silenceThreshold into the state's mean
  // silence embedding.
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs, std::span<const float> preds,
                            std::int64_t frameCount) const;
  // Compresses a cache of more than spkcacheLen rows (with its predictions) to exactly
  // spkcacheLen rows; nothing happens without cache predictions.
  void compressSpkcache(SortformerStreamingState& state) const;
  // Per row and speaker: ln(max(p, t)) - ln(1 - min(p, 1 - t)) + ln 2, plus the row's sum
  // of the second terms (t = predScoreThreshold).
  std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
  // Scores of probabilities up to 0.5 become -inf, and non-positive ones too for a
  // speaker with at least minPosScores positive rows.
  void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                        std::int64_t minPosScores) const;
  // Per speaker, its k best finite scores (earlier rows first on ties) gain
  // -scaleFactor * ln(0.5).
  void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
  // The k best of frameCount rows: for each slot, grouped by speaker and in time order,
  // its row and whether it is disabled (no usable score, or a silence slot: one of the
  // last spkcacheSilFramesPerSpk rows). A disabled slot's row is 0.
  std::pair<std::vector<std::int64_t>, std::vector<bool>> getTopKIndices(std::span<const float> scores,
                                                                         std::int64_t frameCount, std::int64_t k) const;

 private:
  AppLogger logger_;
  SortformerConfig config_;
};

}  // namespace VoxLattice
