#pragma once
// Matchers of two token sequences, generic over the element type, with a function that says
// whether a left and a right element match.
//
//   auto matches = SequenceMatcher::findLongestCommonSubsequence(
//       left, right, [](const Token& a, const Token& b) { return a.id == b.id; });
//   // one SequenceMatch of length 1 per matched pair, ascending in both indices

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace VoxLattice {

// One match of two sequences: `length` elements from `leftStartIndex` in the left (earlier)
// sequence match those from `rightStartIndex` in the right (later) one.
struct SequenceMatch {
  int leftStartIndex = 0;
  int rightStartIndex = 0;
  int length = 0;

  bool operator==(const SequenceMatch&) const = default;
};

namespace SequenceMatcher {

// One longest common subsequence of `left` and `right`, as matches of length 1 in ascending
// order of both indices. Where the table ties, the walk back steps along the right sequence,
// so [A, B] against [B, A] pairs left 1 with right 0. Empty when either sequence is empty.
// `matcher(leftElement, rightElement)` is asked again for each pair the walk back visits.
template <class LeftSequence, class RightSequence, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const LeftSequence& left, const RightSequence& right,
                                                        Matcher&& matcher) {
  const std::size_t m = left.size();
  const std::size_t n = right.size();
  if (m == 0 || n == 0) return {};

  const std::size_t width = n + 1;
  std::vector<int> table((m + 1) * width, 0);
  const auto cell = [&](std::size_t i, std::size_t j) -> int& { return table[i * width + j]; };
  for (std::size_t i = 1; i <= m; ++i) {
    for (std::size_t j = 1; j <= n; ++j) {
      cell(i, j) =
          matcher(left[i - 1], right[j - 1]) ? cell(i - 1, j - 1) + 1 : std::max(cell(i - 1, j), cell(i, j - 1));
    }
  }

  std::vector<SequenceMatch> matches;
  for (std::size_t i = m, j = n; i > 0 && j > 0;) {
    if (matcher(left[i - 1], right[j - 1])) {
      matches.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
      --i;
      --j;
    } else if (cell(i - 1, j) > cell(i, j - 1)) {
      --i;
    } else {
      --j;
    }
  }
  std::reverse(matches.begin(), matches.end());
  return matches;
}

// The longest run, of at least 2 and at most maxOverlap elements, that ends `previous` and
// starts `current`. A one-element overlap is never reported.
template <class LeftSequence, class RightSequence, class Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(const LeftSequence& previous, const RightSequence& current,
                                                   int maxOverlap, Matcher&& matcher) {
  const int p = static_cast<int>(previous.size());
  const int c = static_cast<int>(current.size());
  if (std::min(p, maxOverlap) <= 1 || std::min(c, maxOverlap) <= 1) return std::nullopt;
  for (int length = std::min({p, c, maxOverlap}); length >= 2; --length) {
    bool all = true;
    for (int i = 0; i < length && all; ++i)
      all = matcher(previous[static_cast<std::size_t>(p - length + i)], current[static_cast<std::size_t>(i)]);
    if (all) return SequenceMatch{p - length, 0, length};
  }
  return std::nullopt;
}

// A run of at least 2 elements shared by the last maxSearchLength elements of `previous`
// and `current` starting below boundarySearchFrames. The longest run wins, then the earliest
// start in `previous`, then the earliest start in `current`.
template <class LeftSequence, class RightSequence, class Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(const LeftSequence& previous, const RightSequence& current,
                                                       int maxSearchLength, int boundarySearchFrames,
                                                       Matcher&& matcher) {
  const int p = static_cast<int>(previous.size());
  const int c = static_cast<int>(current.size());
  if (p <= 1 || c <= 1) return std::nullopt;
  for (int length = std::min(c, maxSearchLength); length >= 2; --length) {
    for (int j = std::max(0, p - maxSearchLength); j <= p - length; ++j) {
      for (int k = 0; k < std::min(c - length + 1, boundarySearchFrames); ++k) {
        bool all = true;
        for (int i = 0; i < length && all; ++i)
          all = matcher(previous[static_cast<std::size_t>(j + i)], current[static_cast<std::size_t>(k + i)]);
        if (all) return SequenceMatch{j, k, length};
      }
    }
  }
  return std::nullopt;
}

}  // namespace SequenceMatcher
}  // namespace VoxLattice
