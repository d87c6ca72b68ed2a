#pragma once
// Joins the tokens of neighbouring chunks of a chunked transcription. Neighbouring chunks
// share `overlapSeconds` of audio, so words spoken there are usually recognised twice with
// slightly different times. The merge finds tokens both lists recognised in the overlap (the
// same id starting less than overlapSeconds / 2 apart), first as one contiguous run, then as a
// longest common subsequence, and stitches the lists at those matches; a matched token keeps
// the left list's timing. Without matches it cuts both lists at the middle of their overlap,
// dropping from each list the tokens on the other side of that point.
//
//   ChunkTokenMerger merger(/*overlapSeconds=*/2.0);
//   std::vector<ChunkToken> merged = merger.mergeChunks(soFar, nextChunk);
//
// Merging keeps no state; the caller merges chunks in order and sorts the final list by
// timestamp.

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "speech/asr/ChunkToken.h"

namespace VoxLattice {

// A token of a merge window: its position in its whole list and its span in seconds (every
// token lasts one encoder frame for the merge).
struct IndexedToken {
  std::size_t index = 0;
  ChunkToken token;
  double start = 0.0;  // timestamp * 0.08
  double end = 0.0;    // start + 0.08
};

class ChunkTokenMerger {
 public:
  // A pair of positions (left window, right window) of two matched tokens.
  using MatchPair = std::pair<std::size_t, std::size_t>;

  explicit ChunkTokenMerger(double overlapSeconds = 2.0) : overlapSeconds_(overlapSeconds) {}

  // The merged list of `left` (everything merged so far) and `right` (the next chunk). Never
  // fails; an empty list gives back the other one.
  std::vector<ChunkToken> mergeChunks(const std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right) const;

  // Stitches the two lists at `matches`, which must be non-empty, ascending in both positions
  // and inside the windows. Between two matches the longer of the two gaps is kept (the left
  // one on a tie); left tokens after the last match and right tokens before the first are
  // dropped.
  static std::vector<ChunkToken> mergeUsingMatches(std::span<const MatchPair> matches,
                                                   std::span<const IndexedToken> overlapLeft,
                                                   std::span<const IndexedToken> overlapRight,
                                                   const std::vector<ChunkToken>& left,
                                                   const std::vector<ChunkToken>& right);

  double overlapSeconds() const { return overlapSeconds_; }

 private:
  double overlapSeconds_;
};

}  // namespace VoxLattice
