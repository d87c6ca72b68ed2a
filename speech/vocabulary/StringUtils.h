#pragma once
// Edit distance between short texts: Levenshtein with unit costs over user-perceived
// characters (extended grapheme clusters), canonically equivalent characters equal.
//
//   StringUtils::levenshteinDistance("kitten", "sitting");  // 3
//   StringUtils::trimmed("\u00a0 Quorvalen\n");            // "Quorvalen"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice::StringUtils {

int levenshteinDistance(std::string_view a, std::string_view b);

// The text without Unicode white space and line breaks at either end.
std::string trimmed(std::string_view text);

// The same over any element type with equality.
template <typename T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
  const size_t m = a.size();
  const size_t n = b.size();
  if (m == 0) return static_cast<int>(n);
  if (n == 0) return static_cast<int>(m);
  // Two rows of the (m+1) x (n+1) table are enough.
  std::vector<int> previous(n + 1);
  std::vector<int> current(n + 1);
  for (size_t j = 0; j <= n; ++j) previous[j] = static_cast<int>(j);
  for (size_t i = 1; i <= m; ++i) {
    current[0] = static_cast<int>(i);
    for (size_t j = 1; j <= n; ++j) {
      const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[n];
}

}  // namespace VoxLattice::StringUtils
