/*
 * Merges the token lists of two neighbouring chunks into one list. mergeChunks tries its cases in
 * order: an empty list returns the other list, lists that do not overlap in time are joined end to
 * end, and otherwise each list is narrowed to a window of tokens near the other. Matching tokens
 * are looked for in those windows, first as one contiguous run and then through SequenceMatcher's
 * longest common subsequence. mergeUsingMatches then stitches the two lists at the matched pairs,
 * and without matches both lists are cut at a midpoint. The merger keeps no state between calls.
 */
#include "speech/asr/ChunkTokenMerger.h"

#include <cassert>
#include <cmath>

#include "speech/asr/ASRConstants.h"
#include "speech/asr/SequenceMatcher.h"

namespace VoxLattice {
namespace {

// Every token counts as exactly one frame long here; the token's duration field plays no part in
// the merge.
constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;

double startOf(const ChunkToken& token) { return token.timestamp * kFrameSeconds; }

// The index is the token's position in its whole list, so mergeUsingMatches can map a window
// position back to a position in the full list.
IndexedToken indexed(std::size_t index, const ChunkToken& token) {
  const double start = startOf(token);
  return {index, token, start, start + kFrameSeconds};
}

}  // namespace

std::vector<ChunkToken> ChunkTokenMerger::mergeChunks(const std::vector<ChunkToken>& left,
                                                      const std::vector<ChunkToken>& right) const {
  // A copy of the non-empty side is returned unchanged, so merging into an empty running list just
  // takes the first chunk.
  if (left.empty()) return right;
  if (right.empty()) return left;

  // First and last by position: the lists need not be sorted by time.
  const double leftEnd = left.back().timestamp * kFrameSeconds + kFrameSeconds;
  const double rightStart = startOf(right.front());
  // No overlap in time means plain concatenation, e.g. left last token at frame 100 ends at 8.08
  // s, right first token at frame 110 starts at 8.8 s.
  if (leftEnd <= rightStart) {
    std::vector<ChunkToken> joined = left;
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }

  const double overlap = overlapSeconds_;
  // Left window: tokens ending after rightStart - overlap, e.g. with overlap 2.0 and right start
  // 8.0 s, every left token ending after 6.0 s.
  std::vector<IndexedToken> leftWindow;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const IndexedToken candidate = indexed(i, left[i]);
    if (candidate.end > rightStart - overlap) leftWindow.push_back(candidate);
  }
  // Right window: tokens starting before leftEnd + overlap, so both windows reach overlap seconds
  // past the point where the lists meet.
  std::vector<IndexedToken> rightWindow;
  for (std::size_t i = 0; i < right.size(); ++i) {
    const IndexedToken candidate = indexed(i, right[i]);
    if (candidate.start < leftEnd + overlap) rightWindow.push_back(candidate);
  }

  // With overlap 2.0 the tolerance is 1.0 s: the same id 12 frames apart (0.96 s) matches, 13
  // frames apart (1.04 s) does not, because the test is strict.
  const double tolerance = overlap * 0.5;
  const auto sameToken = [tolerance](const IndexedToken& a, const IndexedToken& b) {
    return a.token.token == b.token.token && std::fabs(a.start - b.start) < tolerance;
  };

  // Cut where the two lists meet; tokens on the other side of the boundary are dropped from
  // both lists.
  const auto midpointCut = [&] {
    // Example: left {(1,0),(2,100)}, right {(3,95),(4,200)}: leftEnd 8.08 s, rightStart 7.6 s,
    // boundary 7.84 s; left keeps frame 0 and drops frame 100 (8.0 s), right drops frame 95 (7.6
    // s) and keeps frame 200.
    const double boundary = (leftEnd + rightStart) * 0.5;
    std::vector<ChunkToken> merged;
    for (const ChunkToken& token : left) {
      if (startOf(token) < boundary) merged.push_back(token);
    }
    for (const ChunkToken& token : right) {
      if (startOf(token) >= boundary) merged.push_back(token);
    }
    return merged;
  };

  // Fewer than two tokens in either window is too little to match, so no matching is tried.
  if (leftWindow.size() < 2 || rightWindow.size() < 2) return midpointCut();

  // The longest contiguous run of matching pairs; of equal runs the first found is kept.
  // Windows hold a few dozen tokens, so the cubic search is cheap.
  std::vector<MatchPair> bestRun;
  // Each matching start pair is extended along the diagonal while tokens keep matching; the strict
  // comparison below keeps the earliest run among runs of equal length.
  for (std::size_t i = 0; i < leftWindow.size(); ++i) {
    for (std::size_t j = 0; j < rightWindow.size(); ++j) {
      if (!sameToken(leftWindow[i], rightWindow[j])) continue;
      std::vector<MatchPair> run;
      for (std::size_t k = 0;
           i + k < leftWindow.size() && j + k < rightWindow.size() && sameToken(leftWindow[i + k], rightWindow[j + k]);
           ++k) {
        run.emplace_back(i + k, j + k);
      }
      if (run.size() > bestRun.size()) bestRun = std::move(run);
    }
  }
  // Integer division sets the bar: a left window of 3 or 2 accepts a run of one pair, a window of
  // 5 needs two pairs; shorter runs fall through to the subsequence search.
  if (!bestRun.empty() && bestRun.size() >= leftWindow.size() / 2) {
    return mergeUsingMatches(bestRun, leftWindow, rightWindow, left, right);
  }

  // Only each match's start positions are taken as pairs, and they are handed to
  // mergeUsingMatches, which expects them to ascend in both windows.
  const std::vector<SequenceMatch> common =
      SequenceMatcher::findLongestCommonSubsequence(leftWindow, rightWindow, sameToken);
  // No token in common within the tolerance means the lists are cut at their midpoint.
  if (common.empty()) return midpointCut();
  std::vector<MatchPair> pairs;
  pairs.reserve(common.size());
  for (const SequenceMatch& match : common) {
    pairs.emplace_back(static_cast<std::size_t>(match.leftStartIndex), static_cast<std::size_t>(match.rightStartIndex));
  }
  return mergeUsingMatches(pairs, leftWindow, rightWindow, left, right);
}

std::vector<ChunkToken> ChunkTokenMerger::mergeUsingMatches(std::span<const MatchPair> matches,
                                                            std::span<const IndexedToken> overlapLeft,
                                                            std::span<const IndexedToken> overlapRight,
                                                            const std::vector<ChunkToken>& left,
                                                            const std::vector<ChunkToken>& right) {
  // If assertions are compiled out, an empty match list falls back to joining the lists end to
  // end.
  assert(!matches.empty() && "mergeUsingMatches needs at least one match");
  if (matches.empty()) {
    std::vector<ChunkToken> joined = left;
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }

  // Whole-list positions of the matched tokens.
  std::vector<std::size_t> leftPositions, rightPositions;
  leftPositions.reserve(matches.size());
  rightPositions.reserve(matches.size());
  for (const MatchPair& pair : matches) {
    assert(pair.first < overlapLeft.size() && pair.second < overlapRight.size() && "match outside the windows");
    // Window positions are translated through IndexedToken::index into positions in the whole
    // lists, which is where the copying below works.
    leftPositions.push_back(overlapLeft[pair.first].index);
    rightPositions.push_back(overlapRight[pair.second].index);
  }

  // Left tokens before the first match are kept unchanged; right tokens before the first match are
  // never copied.
  std::vector<ChunkToken> merged(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(leftPositions.front()));
  for (std::size_t k = 0; k < matches.size(); ++k) {
    // A matched token keeps the left list's timing; its right twin is dropped.
    merged.push_back(left[leftPositions[k]]);
    // After the last match the loop stops; the tail of the result comes from the right list only.
    if (k + 1 == matches.size()) break;

    const std::size_t leftFrom = leftPositions[k] + 1, leftTo = leftPositions[k + 1];
    const std::size_t rightFrom = rightPositions[k] + 1, rightTo = rightPositions[k + 1];
    // A gap is zero when the next match is not further along that list, so an out-of-order pair
    // copies nothing.
    const std::size_t leftGap = leftTo > leftFrom ? leftTo - leftFrom : 0;
    const std::size_t rightGap = rightTo > rightFrom ? rightTo - rightFrom : 0;
    // Example: left 1,3 adjacent (left gap 0) and right 1,9,3 (right gap 1) insert the right token
    // 9 between the two matches.
    if (rightGap > leftGap) {
      merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(rightFrom),
                    right.begin() + static_cast<std::ptrdiff_t>(rightTo));
    } else if (leftGap > 0) {
      merged.insert(merged.end(), left.begin() + static_cast<std::ptrdiff_t>(leftFrom),
                    left.begin() + static_cast<std::ptrdiff_t>(leftTo));
    }
  }
  // Right tokens after the last match end the list; left tokens after it are dropped.
  merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(rightPositions.back() + 1), right.end());
  return merged;
}

}  // namespace VoxLattice
