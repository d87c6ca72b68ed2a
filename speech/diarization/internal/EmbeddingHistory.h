#pragma once
// Helpers shared by the speaker record and the speaker utilities for the bounded
// history of segment embeddings.

#include <optional>
#include <span>
#include <vector>

#include "speech/diarization/Speaker.h"

namespace VoxLattice::internal {

float sumOfSquares(std::span<const float> values);

// Removes exactly one entry: the one with the earliest timestamp (the first of them on
// a tie). After a merge the history runs latest first, so the entry at position 0 is
// then the newest, not the oldest.
void dropOldest(std::vector<RawEmbedding>& history);

// The embeddings of `history` (or the vectors given) that have the first one's length,
// averaged and normalised; absent when there is none or the first is empty.
std::optional<std::vector<float>> normalisedMean(std::span<const std::vector<float>> embeddings);
std::optional<std::vector<float>> normalisedMean(std::span<const RawEmbedding> history);

// The 50-entry (or `capacity`) bound of a merged history: when longer, sorted latest
// first (stable) and cut.
void keepLatest(std::vector<RawEmbedding>& history, std::size_t capacity);

}  // namespace VoxLattice::internal
