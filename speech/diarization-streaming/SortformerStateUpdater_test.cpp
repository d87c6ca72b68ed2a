#include "speech/diarization-streaming/SortformerStateUpdater.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "speech/foundation/SortformerError.h"

namespace VoxLattice {
namespace {

// Rows of four speaker probabilities.
std::vector<float> rows(std::int64_t count, std::vector<float> row) {
  std::vector<float> out;
  for (std::int64_t i = 0; i < count; ++i) out.insert(out.end(), row.begin(), row.end());
  return out;
}

SortformerConfig smallConfig() {
  SortformerConfig config;
  config.preEncoderDims = 2;
  config.chunkLen = 2;
  config.fifoLen = 4;
  config.spkcacheLen = 24;
  config.spkcacheUpdatePeriod = 3;
  config.spkcacheSilFramesPerSpk = 1;
  return config;
}

TEST(SortformerStreamingState, newAndCleanedUp) {
  SortformerStreamingState state(SortformerConfig::defaultConfig());
  EXPECT_EQ(state.meanSilenceEmbedding.size(), 512u);
  EXPECT_FALSE(state.fifoPreds || state.spkcachePreds);
  EXPECT_EQ(state.fifoLength + state.spkcacheLength + state.silenceFrameCount, 0);
  EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
  state.fifo = {1, 2};
  state.fifoLength = 1;
  state.cleanup();
  EXPECT_TRUE(state.fifo.empty());
  EXPECT_TRUE(state.meanSilenceEmbedding.empty());
  EXPECT_EQ(state.fifoLength, 0);

  EXPECT_EQ(StreamingUpdateResult(std::vector<float>(24), {}, 4).confirmedFrameCount(), 6);
  EXPECT_EQ(StreamingUpdateResult({}, std::vector<float>(28), 4).tentativeFrameCount(), 7);
}

TEST(SortformerStateUpdater, cutsConfirmedAndTentativeRowsAndFillsTheFifo) {
  const SortformerConfig config = smallConfig();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  state.fifo = {7, 7};
  state.fifoLength = 1;
  state.fifoPreds = rows(1, {0, 0, 0, 0});
  // Prediction rows: 1 FIFO row, then the chunk's 1 left, 2 core and 1 right rows; each
  // row's first value is its position.
  std::vector<float> preds;
  for (int r = 0; r < 5; ++r) preds.insert(preds.end(), {static_cast<float>(r), 0.9f, 0, 0});
  const std::vector<float> chunk = {10, 10, 11, 11, 12, 12, 13, 13};  // 4 rows of 2
  const auto result = updater.streamingUpdate(state, chunk, preds, 1, 1);

  EXPECT_EQ(result.confirmed, (std::vector<float>{2, 0.9f, 0, 0, 3, 0.9f, 0, 0}));
  EXPECT_EQ(result.tentative, (std::vector<float>{4, 0.9f, 0, 0}));
  EXPECT_EQ(result.numSpeakers, 4);
  EXPECT_EQ(state.fifo, (std::vector<float>{7, 7, 11, 11, 12, 12}));
  EXPECT_EQ(state.fifoLength, 3);
  // The FIFO's predictions: the model's fresh one for the old row, then the confirmed rows.
  EXPECT_EQ(*state.fifoPreds, (std::vector<float>{0, 0.9f, 0, 0, 2, 0.9f, 0, 0, 3, 0.9f, 0, 0}));

  // No right context: no tentative rows.
  const auto last = updater.streamingUpdate(state, std::vector<float>{1, 1, 2, 2}, rows(5, {0, 0, 0, 0}), 0, 0);
  EXPECT_TRUE(last.tentative.empty());
  EXPECT_EQ(last.confirmedFrameCount(), 2);
}

TEST(SortformerStateUpdater, shortModelOutputsAreReported) {
  const SortformerConfig config = smallConfig();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState withFifo(config);
  withFifo.fifo = {1, 1, 2, 2};
  withFifo.fifoLength = 2;
  const std::vector<float> chunk(2 * 4, 0.0f);  // 4 rows: 1 left, 2 core, 1 right
  struct Case {
    const char* name;
    std::size_t predCount;
    const char* message;
  };
  const Case cases[] = {
      {"FIFO", 7, "Insufficient preds length: Not enough predictions for FIFO in streaming update: 8 > 7"},
      {"chunk", 19, "Insufficient preds length: Not enough predictions for chunk in streaming update: 20 > 19"},
      {"tentative", 22,
       "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 24 > 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortformerStreamingState state = withFifo;
    try {
      updater.streamingUpdate(state, chunk, std::vector<float>(c.predCount, 0.5f), 1, 1);
      ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
      EXPECT_EQ(error.kind(), SortformerError::Kind::insufficientPredsLength);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(state.fifoLength, 2);  // nothing else changed
    EXPECT_EQ(state.fifo, withFifo.fifo);
  }
  SortformerStreamingState state(config);
  try {
    updater.streamingUpdate(state, std::vector<float>(2 * 2), std::vector<float>(40), 1, 2);
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Insufficient chunk length: Not enough chunk embeddings for streaming update: 6 > 4");
  }
}

TEST(SortformerStateUpdater, defaultGeometryMovesBatchesAndCompressesOnTheSeventh) {
  const SortformerConfig& config = SortformerConfig::defaultConfig();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  // The model calls every cached row speaker 2 and every FIFO and chunk row speaker 0.
  std::vector<std::int64_t> cacheAfterBatch;
  for (int chunkIndex = 1; chunkIndex <= 38; ++chunkIndex) {
    const std::int64_t left = chunkIndex == 1 ? 0 : 1;
    const std::int64_t chunkRows = left + 6 + 7;
    std::vector<float> preds = rows(state.spkcacheLength, {0, 0, 0.9f, 0});
    const auto rest = rows(state.fifoLength + chunkRows, {0.9f, 0, 0, 0});
    preds.insert(preds.end(), rest.begin(), rest.end());
    const std::vector<float> chunk(static_cast<std::size_t>(chunkRows * 512), static_cast<float>(chunkIndex));
    const std::int64_t cacheBefore = state.spkcacheLength;
    updater.streamingUpdate(state, chunk, preds, left, 7);

    if (chunkIndex <= 6) {
      EXPECT_EQ(state.fifoLength, 6 * chunkIndex);
    }
    if (chunkIndex == 7) {
      EXPECT_EQ(state.fifoLength, 11);  // 42 rows: 31 moved, 11 stay
      EXPECT_EQ(state.spkcacheLength, 31);
    }
    if (state.spkcacheLength != cacheBefore) cacheAfterBatch.push_back(state.spkcacheLength);
    EXPECT_LE(state.fifoLength, 40);
    EXPECT_EQ(state.spkcachePreds.has_value(), chunkIndex == 38) << chunkIndex;
  }
  EXPECT_EQ(cacheAfterBatch, (std::vector<std::int64_t>{31, 62, 93, 124, 155, 186, 188}));
  // The compression started from the model's predictions of the 186 cached rows (speaker
  // 2) plus the 31 rows just moved (speaker 0): both kinds survive it.
  ASSERT_EQ(state.spkcachePreds->size(), 188u * 4u);
  int speaker0 = 0, speaker2 = 0;
  for (std::size_t r = 0; r < 188; ++r) {
    speaker0 += (*state.spkcachePreds)[r * 4] == 0.9f;
    speaker2 += (*state.spkcachePreds)[r * 4 + 2] == 0.9f;
  }
  EXPECT_GT(speaker0, 0);
  EXPECT_GT(speaker2, 0);
  EXPECT_EQ(state.spkcache.size(), 188u * 512u);
}

// 30 cached rows, capacity 24, one silence slot per speaker (per-speaker budget 5:
// strong boost 3 rows, weak boost 7, 2 positives needed). Speaker 0 holds rows 0-13 at
// 0.9 (score ln 1.8), speaker 1 rows 14-29 at 0.8 (score ln 1.6, +0.05 for rows 24-29,
// the rows beyond the capacity); speakers 2 and 3 never pass 0.5.
//   speaker 0: rows 0-2 +2 ln 2 +ln 2, rows 3-6 +ln 2, rows 7-13 no bonus;
//   speaker 1: rows 24-26 +2 ln 2 +ln 2, rows 27-29 and 14 +ln 2, rows 15-23 no bonus.
// Four silence slots come first, then the 20 best: speaker 0 rows 0-6, speaker 1 rows
// 24-29 and 14, and six of speaker 0's equal rows 7-13 (the earlier ones).
TEST(SortformerStateUpdater, compressionKeepsEachSpeakersBestRowsThenSilenceSlots) {
  SortformerConfig config;
  config.preEncoderDims = 2;
  config.spkcacheLen = 24;
  config.spkcacheSilFramesPerSpk = 1;
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  state.spkcacheLength = 30;
  state.spkcache.clear();
  std::vector<float> preds;
  for (int r = 0; r < 30; ++r) {
    state.spkcache.insert(state.spkcache.end(), {static_cast<float>(r), 100.0f + static_cast<float>(r)});
    if (r < 14) {
      preds.insert(preds.end(), {0.9f, 0, 0, 0});
    } else {
      preds.insert(preds.end(), {0, 0.8f, 0, 0});
    }
  }
  state.spkcachePreds = preds;
  state.meanSilenceEmbedding = {-1, -1};
  updater.compressSpkcache(state);

  const std::vector<int> expectedRows = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                         12, -1, 14, 24, 25, 26, 27, 28, 29, -1, -1, -1};  // -1: silence
  ASSERT_EQ(state.spkcacheLength, 24);
  ASSERT_EQ(state.spkcache.size(), 48u);
  ASSERT_EQ(state.spkcachePreds->size(), 96u);
  for (std::size_t slot = 0; slot < expectedRows.size(); ++slot) {
    SCOPED_TRACE(slot);
    const int row = expectedRows[slot];
    const std::vector<float> embedding(state.spkcache.begin() + 2 * slot, state.spkcache.begin() + 2 * slot + 2);
    const std::vector<float> slotPreds(state.spkcachePreds->begin() + 4 * slot,
                                       state.spkcachePreds->begin() + 4 * slot + 4);
    if (row < 0) {
      EXPECT_EQ(embedding, (std::vector<float>{-1, -1}));
      EXPECT_EQ(slotPreds, (std::vector<float>{0, 0, 0, 0}));
    } else {
      EXPECT_EQ(embedding, (std::vector<float>{static_cast<float>(row), 100.0f + static_cast<float>(row)}));
      EXPECT_EQ(slotPreds, row < 14 ? (std::vector<float>{0.9f, 0, 0, 0}) : (std::vector<float>{0, 0.8f, 0, 0}));
    }
  }
}

TEST(SortformerStateUpdater, scoresAndTopKSelection) {
  SortformerConfig config;
  config.spkcacheSilFramesPerSpk = 1;
  const SortformerStateUpdater updater(config);
  // ln(max(p, .25)) - ln(1 - min(p, .75)) + ln 2 + the row's sum of the second terms.
  const auto scores = updater.getLogPredScores(std::vector<float>{0.9f, 0.0f, 0.5f, 1.0f}, 1);
  const float rowSum = std::log(0.25f) + 0.0f + std::log(0.5f) + std::log(0.25f);
  EXPECT_NEAR(scores[0], std::log(0.9f) - std::log(0.25f) + std::log(2.0f) + rowSum, 1e-5);
  EXPECT_NEAR(scores[1], std::log(0.25f) + std::log(2.0f) + rowSum, 1e-5);
  EXPECT_NEAR(scores[3], 0.0f - std::log(0.25f) + std::log(2.0f) + rowSum, 1e-5);

  // Three rows (the last a silence row) of four speakers; -inf never fills a slot.
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> topScores = {
      1.0f, -inf, -inf, -inf,  // row 0
      3.0f, 2.0f, -inf, -inf,  // row 1
      inf,  inf,  inf,  inf,   // row 2: silence
  };
  const auto [selected, disabled] = updater.getTopKIndices(topScores, 3, 8);
  // Positions speaker * 3 + row, sorted: 0, 1, 2 | 4, 5 | 8 | 11 | unfilled.
  EXPECT_EQ(selected, (std::vector<std::int64_t>{0, 1, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(disabled, (std::vector<bool>{false, false, true, false, true, true, true, true}));
  EXPECT_TRUE(updater.getTopKIndices(topScores, 3, 0).first.empty());

  EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f}), (std::vector<float>{0.5f}));
  EXPECT_TRUE(SortformerStateUpdater::applySigmoid({}).empty());
}

TEST(SortformerStateUpdater, silenceProfileAveragesRowsBelowTheThreshold) {
  const SortformerConfig config = smallConfig();  // silence below 0.2
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  const std::vector<float> embs = {2, 4, 8, 8, 4, 0, 9, 9};
  const std::vector<float> preds = {
      0.1f,          0,     0, 0,  // silent
      0.2f,          0,     0, 0,  // exactly the threshold: not silent
      0.05f,         0.05f, 0, 0,  // silent
      std::nanf(""), 0,     0, 0,  // not a number: not silent
  };
  updater.updateSilenceProfile(state, embs, preds, 4);
  EXPECT_EQ(state.silenceFrameCount, 2);
  EXPECT_EQ(state.meanSilenceEmbedding, (std::vector<float>{3, 2}));
  updater.updateSilenceProfile(state, embs, preds, 0);
  EXPECT_EQ(state.silenceFrameCount, 2);
}

}  // namespace
}  // namespace VoxLattice
