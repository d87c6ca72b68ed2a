/*
 * Spots a keyword's token sequence in a CTC log-probability matrix by dynamic programming over
 * frames and counts of placed tokens, and decodes greedily. fillRow is the shared recurrence: each
 * cell either places the next token on the current frame or copies the row above. Backtrack and
 * lastMatch travel with the score, so the frame of the last placement needs no backward pass.
 * fillDPTable keeps every row; fillLastColumn keeps two rolling rows and column N.
 */
#include "speech/vocabulary/CtcDPAlgorithm.h"

#include <algorithm>
#include <limits>

#include "speech/vocabulary/ContextBiasingConstants.h"

namespace VoxLattice {
namespace CtcDPAlgorithm {
namespace {

// Unreachable cells hold the lowest finite float rather than minus infinity, so a score built on
// one still divides to a number, as the invalid-token test expects.
constexpr float kLowest = -3.4028235e38f;
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// One step of the recurrence: row `t` (cur*) from row t-1 (prev*) for one frame.
void fillRow(const std::vector<float>& frame, const std::vector<std::int64_t>& keywordTokens, std::int64_t t,
             const float* prevDp, const std::int64_t* prevBack, const std::int64_t* prevLast, float* dp,
             std::int64_t* back, std::int64_t* last) {
  dp[0] = 0.0f;  // a keyword may start at any frame
  for (size_t j = 0; j < keywordTokens.size(); ++j) {
    const std::int64_t token = keywordTokens[j];
    const float fromPrevious = prevDp[j];
    const float stay = prevDp[j + 1];
    // place records frame t-1, 0-based, with last one past it; skip inherits the row above,
    // keeping the earlier placement and its frames.
    auto place = [&](float score) {
      dp[j + 1] = score;
      back[j + 1] = t - 1;
      last[j + 1] = t;
    };
    auto skip = [&] {
      dp[j + 1] = stay;
      back[j + 1] = prevBack[j + 1];
      last[j + 1] = prevLast[j + 1];
    };
    if (token == ContextBiasingConstants::wildcardTokenId) {
      // The wildcard costs nothing, so it takes fromPrevious outright; on a tie it moves to the
      // current frame.
      if (fromPrevious >= stay) {
        place(fromPrevious);
      } else {
        skip();
      }
    } else if (token >= 0 && token < static_cast<std::int64_t>(frame.size())) {
      // With log-probabilities at most 0, frame plus stay never beats stay, so the cell changes
      // only when frame plus fromPrevious strictly exceeds stay; token 2 at -0.5 on frames 7 and 9
      // stays on frame 7.
      const float placed = frame[static_cast<size_t>(token)] + std::max(fromPrevious, stay);
      if (stay < placed) {
        place(placed);
      } else {
        skip();
      }
    } else {
      // An invalid token leaves its cell at the initial values.
      dp[j + 1] = kLowest;
      back[j + 1] = 0;
      last[j + 1] = 0;
    }
  }
}

// The keyword's last column of the tables (dp, backtrack, lastMatch at j = N) for every
// frame, filled with two rolling rows: the same values as fillDPTable without its T x N
// tables.
struct LastColumn {
  std::vector<float> dp;
  std::vector<std::int64_t> backtrack, lastMatch;
};

LastColumn fillLastColumn(const CtcLogProbs& logProbs, const std::vector<std::int64_t>& keywordTokens) {
  const size_t frames = logProbs.size();
  const size_t tokens = keywordTokens.size();
  std::vector<float> prevDp(tokens + 1, kLowest), dp(tokens + 1, kLowest);
  std::vector<std::int64_t> prevBack(tokens + 1, 0), back(tokens + 1, 0), prevLast(tokens + 1, 0), last(tokens + 1, 0);
  prevDp[0] = 0.0f;
  LastColumn column;
  column.dp.assign(frames + 1, kLowest);
  column.backtrack.assign(frames + 1, 0);
  column.lastMatch.assign(frames + 1, 0);
  // With no tokens column N is column 0, which fillRow sets to 0 on every row.
  column.dp[0] = tokens == 0 ? 0.0f : kLowest;
  for (size_t t = 1; t <= frames; ++t) {
    fillRow(logProbs[t - 1], keywordTokens, static_cast<std::int64_t>(t), prevDp.data(), prevBack.data(),
            prevLast.data(), dp.data(), back.data(), last.data());
    column.dp[t] = dp[tokens];
    column.backtrack[t] = back[tokens];
    column.lastMatch[t] = last[tokens];
    // Swapping suffices because fillRow writes every cell 0..N of its output row, so no stale
    // value survives.
    std::swap(prevDp, dp);
    std::swap(prevBack, back);
    std::swap(prevLast, last);
  }
  return column;
}

}  // namespace

DPTables fillDPTable(const CtcLogProbs& logProbs, const std::vector<std::int64_t>& keywordTokens) {
  const size_t frames = logProbs.size();
  const size_t tokens = keywordTokens.size();
  DPTables tables;
  tables.dp.assign(frames + 1, std::vector<float>(tokens + 1, kLowest));
  tables.backtrack.assign(frames + 1, std::vector<std::int64_t>(tokens + 1, 0));
  tables.lastMatch.assign(frames + 1, std::vector<std::int64_t>(tokens + 1, 0));
  tables.dp[0][0] = 0.0f;
  for (size_t t = 1; t <= frames; ++t)
    fillRow(logProbs[t - 1], keywordTokens, static_cast<std::int64_t>(t), tables.dp[t - 1].data(),
            tables.backtrack[t - 1].data(), tables.lastMatch[t - 1].data(), tables.dp[t].data(),
            tables.backtrack[t].data(), tables.lastMatch[t].data());
  return tables;
}

std::int64_t nonWildcardCount(const std::vector<std::int64_t>& keywordTokens) {
  return std::count_if(keywordTokens.begin(), keywordTokens.end(),
                       [](std::int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; });
}

Match ctcWordSpotConstrained(const CtcLogProbs& logProbs, const std::vector<std::int64_t>& keywordTokens,
                             std::int64_t searchStartFrame, std::int64_t searchEndFrame) {
  const auto frames = static_cast<std::int64_t>(logProbs.size());
  const std::int64_t s = std::max<std::int64_t>(0, searchStartFrame);
  const std::int64_t e = std::min(frames, searchEndFrame);
  const auto tokens = static_cast<std::int64_t>(keywordTokens.size());
  // Each token needs its own frame: three tokens in [4, 6) give minus infinity at frame 4.
  if (tokens == 0 || e <= s || e - s < tokens) return {kMinusInfinity, s, s};
  const CtcLogProbs window(logProbs.begin() + s, logProbs.begin() + e);
  const DPTables tables = fillDPTable(window, keywordTokens);
  size_t best = 0;
  float bestScore = kLowest;
  // Rows before N cannot hold all N tokens; the strict comparison keeps the earliest best row, and
  // if none beats kLowest, best stays 0 and the start falls back to s.
  for (size_t t = static_cast<size_t>(tokens); t <= window.size(); ++t) {
    if (tables.dp[t][static_cast<size_t>(tokens)] > bestScore) {
      bestScore = tables.dp[t][static_cast<size_t>(tokens)];
      best = t;
    }
  }
  const std::int64_t count = nonWildcardCount(keywordTokens);
  // Tokens placed at -0.1, -0.2 and -0.3 give -0.6 / 3 = -0.2; an all-wildcard keyword keeps its
  // raw sum.
  const float score = count >= 1 ? bestScore / static_cast<float>(count) : bestScore;
  return {score, s + tables.backtrack[best][static_cast<size_t>(tokens)],
          s + tables.lastMatch[best][static_cast<size_t>(tokens)]};
}

std::vector<Match> ctcWordSpotMultiple(const CtcLogProbs& logProbs, const std::vector<std::int64_t>& keywordTokens,
                                       float minScore, bool mergeOverlap) {
  std::vector<Match> matches;
  if (keywordTokens.empty() || logProbs.empty()) return matches;
  const size_t frames = logProbs.size();
  const size_t tokens = keywordTokens.size();
  if (frames < tokens) return matches;
  const LastColumn column = fillLastColumn(logProbs, keywordTokens);
  const std::int64_t count = nonWildcardCount(keywordTokens);
  const float divisor = count > 0 ? static_cast<float>(count) : 1.0f;
  auto normalised = [&](size_t t) { return column.dp[t] / divisor; };
  // Each cell of column N is at least the one above it, so next < score holds only at t = frames,
  // where next is kLowest; hence at most one match, in whole-matrix frames.
  for (size_t t = tokens; t <= frames; ++t) {
    const float score = normalised(t);
    const float previous = t > tokens ? normalised(t - 1) : kLowest;
    const float next = t < frames ? normalised(t + 1) : kLowest;
    if (previous <= score && next < score && score >= minScore) {
      matches.push_back({score, column.backtrack[t], column.lastMatch[t]});
    }
  }
  // Sorted by start, a match starting at or before the kept one's end is folded in: the end
  // extends, and a strictly higher score also takes over score and start.
  if (mergeOverlap && matches.size() > 1) {
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.startFrame < b.startFrame; });
    std::vector<Match> merged{matches.front()};
    for (size_t i = 1; i < matches.size(); ++i) {
      Match& kept = merged.back();
      const Match& candidate = matches[i];
      if (candidate.startFrame <= kept.endFrame) {
        const bool candidateWins = candidate.score > kept.score;
        kept.endFrame = std::max(kept.endFrame, candidate.endFrame);
        if (candidateWins) {
          kept.score = candidate.score;
          kept.startFrame = candidate.startFrame;
        }
      } else {
        merged.push_back(candidate);
      }
    }
    matches = std::move(merged);
  }
  return matches;
}

}  // namespace CtcDPAlgorithm

// max_element returns the first of equal maxima, so ties go to the lowest id. An empty frame
// leaves previous untouched and so separates nothing, while a blank frame does.
std::string ctcGreedyDecode(const CtcLogProbs& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId) {
  std::vector<std::int64_t> ids;
  std::int64_t previous = -1;
  for (const auto& frame : logProbs) {
    if (frame.empty()) continue;
    const auto best = static_cast<std::int64_t>(std::max_element(frame.begin(), frame.end()) - frame.begin());
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

}  // namespace VoxLattice
