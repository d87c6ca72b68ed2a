/*
 * Solves the square assignment problem one row at a time: each row grows a shortest-path tree over
 * the columns, using potentials u for rows and v for columns, then flips the matches along the
 * path it found; p[j] is the row matched to column j.
 */
#include "speech/diarization/internal/Hungarian.h"

#include <algorithm>
#include <cassert>

namespace VoxLattice::internal {

std::vector<std::int64_t> solveAssignment(std::span<const std::int64_t> cost, std::size_t n) {
  assert(cost.size() == n * n && "the cost matrix must hold n x n values");
  if (n == 0) return {};
  constexpr std::int64_t kInf = 0x1FFF'FFFF'FFFF'FFFF;
  // 1-based rows and columns; column 0 is the virtual start of each augmenting path.
  std::vector<std::int64_t> u(n + 1, 0), v(n + 1, 0);
  std::vector<std::size_t> p(n + 1, 0), way(n + 1, 0);
  std::vector<std::int64_t> minv(n + 1);
  std::vector<char> used(n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = p[j0];
      std::int64_t delta = kInf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const std::int64_t cur = cost[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks back along way, moving each row on the path to its next column, so the new row ends up
    // matched and every earlier row stays matched.
    do {
      const std::size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  // Example: costs {4, 1, 2, 3} give {1, 0}, a total of 1 + 2 = 3 instead of 4 + 3 = 7.
  std::vector<std::int64_t> result(n, -1);
  for (std::size_t j = 1; j <= n; ++j) {
    if (p[j] != 0) result[p[j] - 1] = static_cast<std::int64_t>(j - 1);
  }
  return result;
}

}  // namespace VoxLattice::internal
