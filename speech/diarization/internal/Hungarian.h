#pragma once
// Minimum-cost assignment on a square integer cost matrix: the O(n^3) Hungarian method
// with potentials (shortest augmenting paths).

#include <cstdint>
#include <span>
#include <vector>

namespace VoxLattice::internal {

// `costSquare` holds n x n costs row after row. Returns, per row, the column assigned
// to it (0-based). Among equal reduced costs the lowest column wins.
std::vector<std::int64_t> solveAssignment(std::span<const std::int64_t> costSquare, std::size_t n);

}  // namespace VoxLattice::internal
