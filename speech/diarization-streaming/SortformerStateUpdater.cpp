/*
 * Keeps the streaming diarization state up to date after each model step. streamingUpdate checks
 * the state against its lengths and stores the model's fresh FIFO predictions. It cuts the chunk
 * into left context, core and right context, returns the core's predictions as confirmed and the
 * right context's as tentative, and appends the core to the FIFO. An overfull FIFO moves its
 * oldest rows to the speaker cache and feeds a running mean of silent embeddings. An overfull
 * cache is compressed by scoring each row per speaker and keeping the best spkcacheLen, with
 * unused slots taking the silence mean.
 */
#include "speech/diarization-streaming/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "speech/foundation/SortformerError.h"

namespace VoxLattice {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float kPositiveInfinity = std::numeric_limits<float>::infinity();

std::size_t idx(std::int64_t value) { return static_cast<std::size_t>(value); }

std::string count(std::int64_t value) { return std::to_string(value); }

// NaN ranks below everything, so that sorting stays a strict weak order.
float rankable(float score) { return std::isnan(score) ? kNegativeInfinity : score; }

}  // namespace

// Works on its own copy of the configuration, validated once here so that the methods below can
// rely on its sizes.
SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {
  config_.validate();
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t d = config_.preEncoderDims;
  const std::int64_t s = state.spkcacheLength;
  const std::int64_t f = state.fifoLength;
  const auto predCount = static_cast<std::int64_t>(preds.size());
  const auto chunkCount = static_cast<std::int64_t>(chunk.size());
  // The FIFO and cache must hold exactly length * preEncoderDims values each, and the silence mean
  // at least one row. A state whose vectors were cleared fails here.
  if (s < 0 || f < 0 || leftContext < 0 || rightContext < 0 || static_cast<std::int64_t>(state.fifo.size()) != f * d ||
      static_cast<std::int64_t>(state.spkcache.size()) != s * d ||
      static_cast<std::int64_t>(state.meanSilenceEmbedding.size()) < d)
    throw SortformerError::invalidState("streaming state does not match its lengths or was cleaned up");

  // 1. The model's fresh predictions of the FIFO rows it was given.
  if (f > 0) {
    // The predictions run cache rows, then FIFO rows, then chunk rows. With 4 speakers, 2 cache
    // rows and 1 FIFO row, the FIFO's predictions are values 8 to 11.
    if (predCount < n * (s + f))
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for FIFO in streaming update: " + count(n * (s + f)) + " > " + count(predCount));
    // These replace any earlier FIFO predictions with the model's new ones for the same rows.
    state.fifoPreds.emplace(preds.begin() + n * s, preds.begin() + n * (s + f));
  }

  // 2. The core rows of the chunk.
  const std::int64_t rows = chunkCount / d;
  // The integer division above drops a trailing partial row of the chunk.
  const std::int64_t core = rows - leftContext - rightContext;
  // core < 0 means the two contexts alone need more rows than the chunk has.
  if (core < 0 || chunkCount < (leftContext + core) * d)
    throw SortformerError::insufficientChunkLength(
        "Not enough chunk embeddings for streaming update: " +
        count((leftContext + std::max<std::int64_t>(core, 0)) * d + (core < 0 ? rightContext * d : 0)) + " > " +
        count(chunkCount));
  const auto coreEmbeddings = chunk.subspan(idx(leftContext * d), idx(core * d));

  // 3. Confirmed and tentative predictions.
  const std::int64_t p = s + f + leftContext;
  // Both branches mean there are too few predictions. The message tells whether only the right
  // context's predictions are short or the core's are too.
  if (predCount < n * (p + core + rightContext)) {
    if (predCount >= n * (p + core))
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for tentative predictions in streaming update: " +
          count(n * (p + core + rightContext)) + " > " + count(predCount));
    throw SortformerError::insufficientPredsLength(
        "Not enough predictions for chunk in streaming update: " + count(n * (p + core)) + " > " + count(predCount));
  }
  // With p = 4, a core of 13 rows, a right context of 7 and 4 speakers, confirmed takes values 16
  // to 67 and tentative takes 68 to 95.
  StreamingUpdateResult result(
      std::vector<float>(preds.begin() + n * p, preds.begin() + n * (p + core)),
      std::vector<float>(preds.begin() + n * (p + core), preds.begin() + n * (p + core + rightContext)), n);

  // 4. The core joins the FIFO.
  state.fifo.insert(state.fifo.end(), coreEmbeddings.begin(), coreEmbeddings.end());
  state.fifoLength += core;
  // fifoPreds is unset only when the state had no FIFO rows this step and none were tracked
  // before. The confirmed predictions then start it.
  if (state.fifoPreds) {
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());
  } else {
    state.fifoPreds = result.confirmed;
  }

  // 5. An overfull FIFO moves its oldest rows to the cache.
  if (state.fifoLength > config_.fifoLen) {
    std::vector<float>& fifoPreds = *state.fifoPreds;
    // At least spkcacheUpdatePeriod rows move, or the whole overflow when that is larger, but
    // never more than the FIFO holds. With fifoLen 40, a period of 20 and 53 rows, 20 rows move
    // and 33 stay.
    const std::int64_t pop = std::min(
        state.fifoLength, std::max<std::int64_t>(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    const std::vector<float> poppedEmbeddings(state.fifo.begin(), state.fifo.begin() + pop * d);
    // Clipped to the predictions actually held, which may cover fewer rows than the embeddings.
    const std::vector<float> poppedPreds(fifoPreds.begin(),
                                         fifoPreds.begin() + std::min<std::int64_t>(pop * n, fifoPreds.size()));
    // The silence mean is fed from these embeddings and predictions before the rows leave the
    // FIFO.
    updateSilenceProfile(state, poppedEmbeddings, poppedPreds, pop);
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + pop * d);
    fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + static_cast<std::int64_t>(poppedPreds.size()));
    state.fifoLength -= pop;

    state.spkcache.insert(state.spkcache.end(), poppedEmbeddings.begin(), poppedEmbeddings.end());
    state.spkcacheLength += pop;
    // Cache predictions are extended only once tracking has begun at the first overflow below.
    if (state.spkcachePreds)
      state.spkcachePreds->insert(state.spkcachePreds->end(), poppedPreds.begin(), poppedPreds.end());
    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        // From now on the cache's predictions are tracked: the model's predictions of the
        // cached rows it was given, then the rows just moved.
        std::vector<float> cachePreds(preds.begin(), preds.begin() + n * s);
        cachePreds.insert(cachePreds.end(), poppedPreds.begin(), poppedPreds.end());
        state.spkcachePreds = std::move(cachePreds);
      }
      // Brings the cache back down to spkcacheLen rows.
      compressSpkcache(state);
    }
  }
  return result;
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
  std::vector<float> out(values.size());
  // Applies the logistic function to each value. A very negative value gives 0 once exp overflows
  // to infinity.
  std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
  return out;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t d = config_.preEncoderDims;
  const auto embCount = static_cast<std::int64_t>(embs.size());
  const auto predCount = static_cast<std::int64_t>(preds.size());
  const auto meanCount = static_cast<std::int64_t>(state.meanSilenceEmbedding.size());
  // A row is silent when its speaker probabilities sum to less than silenceThreshold. Prediction
  // values beyond the end of the span count as zero.
  for (std::int64_t row = 0; row < frameCount; ++row) {
    float sum = 0.0f;
    for (std::int64_t k = 0; k < n && row * n + k < predCount; ++k) sum += preds[idx(row * n + k)];
    if (!(sum < config_.silenceThreshold)) continue;  // NaN is not silence
    const auto previous = static_cast<float>(state.silenceFrameCount);
    for (std::int64_t j = 0; j < d && j < meanCount && row * d + j < embCount; ++j) {
      float& mean = state.meanSilenceEmbedding[idx(j)];
      // Keeps a running mean over all silent rows seen. A mean of 1.0 from 3 rows and a new value
      // of 5.0 give (3 + 5) / 4 = 2.0.
      mean = (mean * previous + embs[idx(row * d + j)]) / (previous + 1.0f);
    }
    ++state.silenceFrameCount;
  }
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  // Nothing happens until cache predictions are tracked, nor while the cache still fits.
  if (!state.spkcachePreds) return;
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t d = config_.preEncoderDims;
  const std::int64_t capacity = config_.spkcacheLen;
  const std::int64_t silenceSlots = config_.spkcacheSilFramesPerSpk;
  const std::int64_t t = state.spkcacheLength;
  const std::vector<float>& preds = *state.spkcachePreds;
  if (t <= capacity) return;
  if (static_cast<std::int64_t>(preds.size()) != t * n || static_cast<std::int64_t>(state.spkcache.size()) != t * d ||
      static_cast<std::int64_t>(state.meanSilenceEmbedding.size()) < d)
    throw SortformerError::invalidState("speaker cache does not match its length or was cleaned up");

  // Per-speaker budgets, truncated toward zero.
  const std::int64_t budget = capacity / n - silenceSlots;
  // With spkcacheLen 188, 4 speakers and 3 silence slots, the budget is 188 / 4 - 3 = 44. A
  // strongBoostRate of 0.75 then gives 33 rows per speaker.
  const auto strong = static_cast<std::int64_t>(config_.strongBoostRate * static_cast<float>(budget));
  const auto weak = static_cast<std::int64_t>(config_.weakBoostRate * static_cast<float>(budget));
  const auto minPos = static_cast<std::int64_t>(config_.minPosScoresRate * static_cast<float>(budget));

  std::vector<float> scores = getLogPredScores(preds, t);
  disableLowScores(preds, scores, t, minPos);
  // The rows just added beyond the capacity get a small bonus (-inf stays -inf).
  for (std::int64_t row = capacity; row < t; ++row)
    for (std::int64_t k = 0; k < n; ++k) scores[idx(row * n + k)] += config_.scoresBoostLatest;
  // Rows in the strong top get 2 ln 2 and then compete again for the weak bonus of ln 2, so the
  // best rows can collect both.
  if (strong > 0) boostTopKScores(scores, t, std::min(t, strong), 2.0f);
  if (weak > 0) boostTopKScores(scores, t, std::min(t, weak), 1.0f);
  // Silence slots score +inf, so each speaker's group ends with them.
  scores.insert(scores.end(), idx(silenceSlots * n), kPositiveInfinity);

  // Positions span the t real rows plus the silence rows, and capacity slots are filled.
  const auto [rows, disabled] = getTopKIndices(scores, t + silenceSlots, capacity);
  std::vector<float> cache(idx(capacity * d));
  std::vector<float> cachePreds(idx(capacity * n), 0.0f);
  for (std::int64_t slot = 0; slot < capacity; ++slot) {
    float* embedding = cache.data() + slot * d;
    // Slots without a chosen row take the silence mean and keep zero predictions.
    if (disabled[idx(slot)]) {
      std::copy_n(state.meanSilenceEmbedding.begin(), d, embedding);
      continue;
    }
    const std::int64_t row = rows[idx(slot)];
    std::copy_n(state.spkcache.begin() + row * d, d, embedding);
    std::copy_n(preds.begin() + row * n, n, cachePreds.begin() + slot * n);
  }
  // The new cache holds exactly capacity rows, grouped by speaker and in time order within each
  // group, in the order getTopKIndices returns them.
  state.spkcache = std::move(cache);
  state.spkcachePreds = std::move(cachePreds);
  state.spkcacheLength = capacity;
}

// Each score is log p for the speaker, plus log(1 - p) for every other speaker, plus ln 2. p is
// raised to at least predScoreThreshold in the first log and capped at 1 - predScoreThreshold in
// the others. Two speakers at (0.9, 0.1) score about 2 ln 0.9 + ln 2 = 0.48 and 2 ln 0.1 + ln 2 =
// -3.91.
std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
  const std::int64_t n = config_.numSpeakers;
  const float threshold = config_.predScoreThreshold;
  const float ln2 = std::log(2.0f);
  std::vector<float> scores(idx(frameCount * n));
  std::vector<float> negative(idx(n));
  for (std::int64_t row = 0; row < frameCount; ++row) {
    float negativeSum = 0.0f;
    for (std::int64_t k = 0; k < n; ++k) {
      const float p = preds[idx(row * n + k)];
      const float positive = std::log(std::clamp(p, threshold, std::numeric_limits<float>::max()));
      negative[idx(k)] = std::log(1.0f - std::min(std::max(p, 0.0f), 1.0f - threshold));
      scores[idx(row * n + k)] = positive - negative[idx(k)] + ln2;
      negativeSum += negative[idx(k)];
    }
    // Adding the row's whole negative sum cancels the speaker's own term subtracted above.
    for (std::int64_t k = 0; k < n; ++k) scores[idx(row * n + k)] += negativeSum;
  }
  return scores;
}

void SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float>& scores,
                                              std::int64_t frameCount, std::int64_t minPosScores) const {
  const std::int64_t n = config_.numSpeakers;
  std::vector<std::int64_t> positives(idx(n), 0);
  // First counts, per speaker, the rows that are both above 0.5 and positively scored.
  for (std::int64_t row = 0; row < frameCount; ++row)
    for (std::int64_t k = 0; k < n; ++k)
      if (preds[idx(row * n + k)] > 0.5f && scores[idx(row * n + k)] > 0.0f) ++positives[idx(k)];
  for (std::int64_t row = 0; row < frameCount; ++row) {
    for (std::int64_t k = 0; k < n; ++k) {
      float& score = scores[idx(row * n + k)];
      // Rows at or below 0.5 are always excluded.
      if (preds[idx(row * n + k)] <= 0.5f) {
        score = kNegativeInfinity;
      } else if (score <= 0.0f && positives[idx(k)] >= minPosScores) {
        score = kNegativeInfinity;
      }
    }
  }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
  const std::int64_t n = config_.numSpeakers;
  // -scale * ln 0.5 equals scale * ln 2, about 0.69 per unit of scale.
  const float bonus = -scaleFactor * std::log(0.5f);
  std::vector<std::int64_t> rows;
  rows.reserve(idx(frameCount));
  for (std::int64_t speaker = 0; speaker < n; ++speaker) {
    rows.clear();
    for (std::int64_t row = 0; row < frameCount; ++row)
      if (rankable(scores[idx(row * n + speaker)]) != kNegativeInfinity) rows.push_back(row);
    const auto take = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(rows.size())));
    std::partial_sort(rows.begin(), rows.begin() + take, rows.end(), [&](std::int64_t a, std::int64_t b) {
      const float sa = scores[idx(a * n + speaker)], sb = scores[idx(b * n + speaker)];
      // The higher score comes first, and equal scores favour the earlier row.
      return sa != sb ? sa > sb : a < b;
    });
    for (std::ptrdiff_t i = 0; i < take; ++i) scores[idx(rows[idx(i)] * n + speaker)] += bonus;
  }
}

std::pair<std::vector<std::int64_t>, std::vector<bool>> SortformerStateUpdater::getTopKIndices(
    std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const {
  // A non-positive k yields two empty vectors.
  if (k < 1) return {};
  const std::int64_t n = config_.numSpeakers;
  const std::int64_t total = frameCount * n;
  // Flattened position speaker * frameCount + row; `scores` is row-major.
  auto scoreAt = [&](std::int64_t position) {
    // With 10 frames, position 23 is speaker 2, row 3.
    return rankable(scores[idx((position % frameCount) * n + position / frameCount)]);
  };
  std::vector<std::int64_t> positions(idx(total));
  std::iota(positions.begin(), positions.end(), 0);
  const std::int64_t selected = std::min(total, k);
  std::partial_sort(positions.begin(), positions.begin() + selected, positions.end(),
                    [&](std::int64_t a, std::int64_t b) {
                      const float sa = scoreAt(a), sb = scoreAt(b);
                      // The highest score comes first, and ties go to the lower position, so
                      // earlier speakers and rows win.
                      return sa != sb ? sa > sb : a < b;
                    });
  // Unfilled slots carry a marker beyond every real position and sort last. maxIndex is
  // that marker whenever the configuration is valid; a larger cache would otherwise
  // collide with it.
  const std::int64_t unfilled = std::max<std::int64_t>(config_.maxIndex, total);
  std::vector<std::int64_t> chosen(idx(k), unfilled);
  for (std::int64_t i = 0; i < selected; ++i)
    if (scoreAt(positions[idx(i)]) != kNegativeInfinity) chosen[idx(i)] = positions[idx(i)];
  // Ascending positions group the slots by speaker and by row within each speaker, with unfilled
  // slots at the end.
  std::sort(chosen.begin(), chosen.end());

  std::vector<std::int64_t> rows(idx(k), 0);
  std::vector<bool> disabled(idx(k), false);
  const std::int64_t firstSilenceRow = frameCount - config_.spkcacheSilFramesPerSpk;
  for (std::int64_t slot = 0; slot < k; ++slot) {
    const std::int64_t position = chosen[idx(slot)];
    const std::int64_t row = position == unfilled ? -1 : position % frameCount;
    // Rows from firstSilenceRow on are the appended silence rows, so their slots are disabled like
    // unfilled ones.
    if (row < 0 || row >= firstSilenceRow) {
      disabled[idx(slot)] = true;
    } else {
      rows[idx(slot)] = row;
    }
  }
  return {std::move(rows), std::move(disabled)};
}

}  // namespace VoxLattice
