#pragma once
// Agglomerative clustering with centroid linkage over raw arrays: the merge tree of n
// points, built bottom-up with memory linear in n (no distance matrix).
//
//   std::vector<double> tree(4 * (n - 1));
//   int status = fastcluster_compute_centroid_linkage(features, n, d, tree.data(), tree.size());
//   // row s: smaller node id, larger node id, Euclidean distance of the two centroids, size
//
// Points are nodes 0 ... n-1; merge s makes node n + s. Heights may fall from one row to
// the next (centroid linkage has inversions).

#include <cstddef>
#include <cstdint>

namespace VoxLattice {

// Status codes, checked in this order: 1 a null pointer; n = 0 returns 0 and writes
// nothing; 1 d = 0; 2 n or d of 2^31 or more; 3 an output capacity below 4n - 4 values;
// n = 1 returns 0 and writes nothing. While running: 4 out of memory; 5 a distance that is
// not a number, or another standard exception; 255 any other exception. 0 is success.
std::int32_t fastcluster_compute_centroid_linkage(const double* features, std::uint64_t n, std::uint64_t d,
                                                  double* output, std::uint64_t outputCapacity);

}  // namespace VoxLattice
