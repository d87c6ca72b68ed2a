/*
 * Builds a centroid-linkage merge tree without a distance matrix by keeping, for each active node,
 * only its nearest active node with a smaller id (candidate) and their squared distance (mindist).
 * CentroidDissimilarity stores point rows and merged centroids and computes distances.
 * BinaryMinHeap orders nodes by mindist_, which it reads by reference, so each change to a node's
 * mindist must be followed by sifting that node. ActiveNodes lists live ids in ascending order.
 * run takes the smallest valid pair, merges it into a new node and records it; stale candidates
 * are refreshed only when they reach the heap top.
 */
#include "speech/diarization-offline/internal/CentroidLinkage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/dsp/Vector.h"

namespace VoxLattice {

namespace {

// A distance came out as not-a-number.
struct NotANumber {};

// Squared distances between nodes. Every node's values (the points' rows, copied, and the
// centroids of new nodes) sit in blocks of four nodes, interleaved (value k of node v at
// block v / 4, position 4k + v % 4), so one distance pass serves four nodes per load.
class CentroidDissimilarity {
 public:
  // blockCount_ rounds the 2n - 1 nodes up to whole blocks of four, e.g. n = 3 gives 5 nodes, 2
  // blocks and 8 slots; unused slots stay 0, and their distances are computed but never read.
  CentroidDissimilarity(const double* features, std::int32_t n, std::int32_t d)
      : d_(static_cast<std::size_t>(d)),
        blockCount_((2 * static_cast<std::size_t>(n) - 1 + 3) / 4),
        values_(blockCount_ * 4 * d_, 0.0),
        sizes_(2 * static_cast<std::size_t>(n) - 1, 0),
        blocks_(blockCount_),
        query_(d_) {
    for (std::size_t b = 0; b < blockCount_; ++b) blocks_[b] = values_.data() + b * 4 * d_;
    for (std::int32_t v = 0; v < n; ++v) {
      sizes_[static_cast<std::size_t>(v)] = 1;
      const double* row = features + static_cast<std::size_t>(v) * d_;
      for (std::size_t k = 0; k < d_; ++k) at(v, k) = row[k];
    }
  }

  std::int32_t size(std::int32_t node) const { return sizes_[static_cast<std::size_t>(node)]; }
  const double* block(std::size_t b) const { return blocks_[b]; }
  const double* const* blocks() const { return blocks_.data(); }

  // Node `made` becomes the merger of a and b: its centroid and size.
  void merge(std::int32_t a, std::int32_t b, std::int32_t made) {
    const double sizeA = size(a);
    const double sizeB = size(b);
    const double total = sizeA + sizeB;
    // The new centroid is the size-weighted mean of both centroids, so it equals the mean of all
    // points under the merged node; e.g. sizes 2 and 1 give size 3.
    for (std::size_t k = 0; k < d_; ++k) at(made, k) = std::fma(at(a, k), sizeA, at(b, k) * sizeB) / total;
    sizes_[static_cast<std::size_t>(made)] = size(a) + size(b);
  }

  // D(x, every node of the given blocks), four per block, into out. Each value is the sum
  // over k in order of fused (x_k - v_k)^2 terms.
  void distances(std::int32_t x, const double* const* blockList, std::size_t count, double* out) {
    // Node x's values lie across its block with stride 4, so they are gathered into the contiguous
    // query_ first.
    for (std::size_t k = 0; k < d_; ++k) query_[k] = at(x, k);
    platform::dsp::squaredDistancesFusedBlocks(query_.data(), blockList, count, d_, out);
  }

 private:
  double& at(std::int32_t node, std::size_t k) {
    const auto v = static_cast<std::size_t>(node);
    // E.g. d = 2, node 5: block 1 starts at 8, and value k = 1 sits at 8 + 4 + 1 = 13.
    return values_[(v / 4) * 4 * d_ + 4 * k + v % 4];
  }

  std::size_t d_;
  std::size_t blockCount_;
  std::vector<double> values_;
  std::vector<std::int32_t> sizes_;
  std::vector<const double*> blocks_;
  std::vector<double> query_;
};

// Indexed binary min-heap of node ids keyed by their mindist.
class BinaryMinHeap {
 public:
  // keys_ aliases the caller's mindist vector, which must outlive the heap. The heap starts with
  // nodes 1 ... n-1, since node 0 has no node below it and so no candidate; positions_ covers ids
  // up to 2n - 3, the largest that ever enters, as the root is never inserted.
  BinaryMinHeap(const std::vector<double>& keys, std::int32_t n)
      : keys_(keys),
        nodes_(static_cast<std::size_t>(n) - 1),
        positions_(2 * static_cast<std::size_t>(n) - 2, 0),
        count_(n - 1) {
    for (std::int32_t p = 0; p < count_; ++p) place(p, p + 1);
    for (std::int32_t p = (n - 1) / 2 - 1; p >= 0; --p) siftDown(p);
  }

  std::int32_t top() const { return nodes_[0]; }
  std::int32_t position(std::int32_t node) const { return positions_[static_cast<std::size_t>(node)]; }

  void siftUp(std::int32_t p) {
    while (p > 0) {
      const std::int32_t q = (p - 1) / 2;
      if (!(key(p) < key(q))) break;
      swap(p, q);
      p = q;
    }
  }

  void siftDown(std::int32_t p) {
    for (;;) {
      const std::int32_t l = 2 * p + 1;
      const std::int32_t r = l + 1;
      if (l >= count_) return;
      std::int32_t child;
      // Stops once the parent is no greater than both children, so equal keys are not swapped;
      // between equal children the left one is taken.
      if (key(l) >= key(p)) {
        if (r >= count_ || key(p) <= key(r)) return;
        child = r;
      } else {
        child = (r < count_ && key(r) < key(l)) ? r : l;
      }
      swap(p, child);
      p = child;
    }
  }

  // The last element fills the freed slot and moves down if its key is larger than the removed
  // node's, otherwise up.
  void remove(std::int32_t node) {
    --count_;
    const std::int32_t p = position(node);
    if (p == count_) return;  // it was the last element
    const std::int32_t last = nodes_[static_cast<std::size_t>(count_)];
    place(p, last);
    if (keys_[static_cast<std::size_t>(last)] > keys_[static_cast<std::size_t>(node)]) {
      siftDown(p);
    } else {
      siftUp(p);
    }
  }

  // Node `fresh` takes the heap position of `old`; the caller sifts.
  void replace(std::int32_t old, std::int32_t fresh) { place(position(old), fresh); }

 private:
  double key(std::int32_t p) const { return keys_[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(p)])]; }
  void place(std::int32_t p, std::int32_t node) {
    nodes_[static_cast<std::size_t>(p)] = node;
    positions_[static_cast<std::size_t>(node)] = p;
  }
  void swap(std::int32_t p, std::int32_t q) {
    const std::int32_t np = nodes_[static_cast<std::size_t>(p)];
    const std::int32_t nq = nodes_[static_cast<std::size_t>(q)];
    place(p, nq);
    place(q, np);
  }

  const std::vector<double>& keys_;
  std::vector<std::int32_t> nodes_;      // position -> node
  std::vector<std::int32_t> positions_;  // node -> position
  std::int32_t count_;
};

// The active nodes in ascending id order; a removed node's successor is 0.
class ActiveNodes {
 public:
  // All 2n ids start in the list, including ids not made yet; scans stop at a bound below them, so
  // those never show up. A successor of 0 marks a removed node, as no listed node has successor 0.
  explicit ActiveNodes(std::int32_t n) : successor_(2 * static_cast<std::size_t>(n)), predecessor_(successor_.size()) {
    for (std::size_t k = 0; k < successor_.size(); ++k) {
      successor_[k] = static_cast<std::int32_t>(k + 1);
      predecessor_[k] = static_cast<std::int32_t>(k) - 1;
    }
  }

  std::int32_t start() const { return start_; }
  std::int32_t next(std::int32_t node) const { return successor_[static_cast<std::size_t>(node)]; }
  bool isActive(std::int32_t node) const { return successor_[static_cast<std::size_t>(node)] != 0; }

  void remove(std::int32_t node) {
    const std::int32_t after = successor_[static_cast<std::size_t>(node)];
    if (node == start_) {
      start_ = after;
    } else {
      successor_[static_cast<std::size_t>(predecessor_[static_cast<std::size_t>(node)])] = after;
    }
    predecessor_[static_cast<std::size_t>(after)] = predecessor_[static_cast<std::size_t>(node)];
    successor_[static_cast<std::size_t>(node)] = 0;
  }

 private:
  std::vector<std::int32_t> successor_;
  std::vector<std::int32_t> predecessor_;
  std::int32_t start_ = 0;
};

struct Merge {
  std::int32_t first;
  std::int32_t second;
  double distance;
};

class CentroidLinkage {
 public:
  CentroidLinkage(const double* features, std::int32_t n, std::int32_t d)
      : n_(n),
        dissimilarity_(features, n, d),
        active_(n),
        mindist_(2 * static_cast<std::size_t>(n) - 2, 0.0),
        candidate_(2 * static_cast<std::size_t>(n) - 2, 0),
        scanIds_(2 * static_cast<std::size_t>(n)),
        scanSlots_(scanIds_.size()),
        scanBlocks_(scanIds_.size() / 4 + 1),
        scanDistances_(4 * scanBlocks_.size()) {}

  void run(double* output) {
    initialCandidates();
    BinaryMinHeap heap(mindist_, n_);
    std::vector<Merge> merges;
    merges.reserve(static_cast<std::size_t>(n_) - 1);
    const std::int32_t root = 2 * n_ - 2;
    for (std::int32_t i = n_; i <= root; ++i) {
      std::int32_t a = heap.top();
      // A top whose candidate was merged away is rescanned and only sifted down: nodes made since
      // have ids above a, so the active nodes below a are a subset of those it was last compared
      // with, and its mindist can only grow.
      while (!active_.isActive(candidate(a))) {
        nearestBelow(a, a);
        heap.siftDown(heap.position(a));
        a = heap.top();
      }
      const std::int32_t b = candidate(a);
      active_.remove(a);
      active_.remove(b);
      // Distances stay squared until output; merge s here makes node i = n + s.
      merges.push_back({a, b, mindist(a)});
      // The last merge makes the root, which needs no centroid, candidate or heap slot.
      if (i == root) break;

      dissimilarity_.merge(a, b, i);
      // The heap holds every active node except the lowest id. If b was not the lowest, start v is
      // below b and b leaves the heap; if b was the lowest, the new lowest v leaves instead. a was
      // always in the heap, and new node i takes its slot.
      const std::int32_t v = active_.start();
      nearestBelow(i, i);
      heap.remove(v < b ? b : v);
      heap.replace(a, i);
      // i inherits a's slot along with a's old key, so its fresh mindist decides whether it moves
      // up or down.
      if (mindist(i) <= mindist(a)) {
        heap.siftUp(heap.position(i));
      } else {
        heap.siftDown(heap.position(i));
      }
    }
    // The smaller id goes first; sizes of merged-away nodes are kept, so size(lo) + size(hi) is
    // still the new node's point count.
    for (std::size_t s = 0; s < merges.size(); ++s) {
      const Merge& merge = merges[s];
      const std::int32_t lo = std::min(merge.first, merge.second);
      const std::int32_t hi = std::max(merge.first, merge.second);
      double* row = output + 4 * s;
      row[0] = lo;
      row[1] = hi;
      row[2] = std::sqrt(merge.distance);
      row[3] = dissimilarity_.size(lo) + dissimilarity_.size(hi);
    }
  }

 private:
  double& mindist(std::int32_t node) { return mindist_[static_cast<std::size_t>(node)]; }
  std::int32_t& candidate(std::int32_t node) { return candidate_[static_cast<std::size_t>(node)]; }

  // For each point i, the nearest point below it (the first on ties).
  void initialCandidates() {
    for (std::int32_t i = 1; i < n_; ++i) {
      // Rounds i up to whole blocks: e.g. i = 5 computes distances to nodes 0 ... 7, of which only
      // j < 5 are read; strict < below keeps the lowest j on ties.
      const std::size_t blocks = (static_cast<std::size_t>(i) + 3) / 4;
      dissimilarity_.distances(i, dissimilarity_.blocks(), blocks, scanDistances_.data());
      std::int32_t best = 0;
      for (std::int32_t j = 0; j < i; ++j) {
        const double distance = scanDistances_[static_cast<std::size_t>(j)];
        // Any NaN distance ends the whole run, which the entry function reports as status 5.
        if (std::isnan(distance)) throw NotANumber{};
        if (distance < scanDistances_[static_cast<std::size_t>(best)]) best = j;
      }
      candidate(i) = best;
      mindist(i) = scanDistances_[static_cast<std::size_t>(best)];
    }
  }

  // The candidate and mindist of x: the nearest active node below `bound`, scanning from
  // the start of the active list (the first in list order on ties). The distances to the
  // blocks holding those nodes are computed together, then read in list order.
  void nearestBelow(std::int32_t x, std::int32_t bound) {
    std::size_t count = 0;
    std::size_t blocks = 0;
    std::size_t lastBlock = SIZE_MAX;
    // Ids come in ascending order, so each block is appended once, when its first active node
    // appears; scanSlots_ maps each id to its place in the four-per-block output.
    for (std::int32_t v = active_.start(); v < bound; v = active_.next(v)) {
      const std::size_t b = static_cast<std::size_t>(v) / 4;
      if (b != lastBlock) {
        scanBlocks_[blocks++] = dissimilarity_.block(b);
        lastBlock = b;
      }
      scanIds_[count] = v;
      scanSlots_[count] = 4 * (blocks - 1) + static_cast<std::size_t>(v) % 4;
      ++count;
    }
    dissimilarity_.distances(x, scanBlocks_.data(), blocks, scanDistances_.data());
    std::size_t best = 0;
    double bestDistance = 0.0;
    for (std::size_t j = 0; j < count; ++j) {
      const double distance = scanDistances_[scanSlots_[j]];
      if (std::isnan(distance)) throw NotANumber{};
      if (j == 0 || distance < bestDistance) {
        best = j;
        bestDistance = distance;
      }
    }
    candidate(x) = scanIds_[best];
    mindist(x) = bestDistance;
  }

  std::int32_t n_;
  CentroidDissimilarity dissimilarity_;
  ActiveNodes active_;
  std::vector<double> mindist_;
  std::vector<std::int32_t> candidate_;
  std::vector<std::int32_t> scanIds_;
  std::vector<std::size_t> scanSlots_;
  std::vector<const double*> scanBlocks_;
  std::vector<double> scanDistances_;
};

}  // namespace

std::int32_t fastcluster_compute_centroid_linkage(const double* features, std::uint64_t n, std::uint64_t d,
                                                  double* output, std::uint64_t outputCapacity) {
  if (features == nullptr || output == nullptr) return 1;
  if (n == 0) return 0;
  if (d == 0) return 1;
  // n = 0 has returned before 4 * n - 4, where the unsigned subtraction would wrap; the 2^31 bound
  // lets n and d be cast to int32 below.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
  if (n >= kLimit || d >= kLimit) return 2;
  if (outputCapacity < 4 * n - 4) return 3;
  if (n == 1) return 0;
  try {
    CentroidLinkage linkage(features, static_cast<std::int32_t>(n), static_cast<std::int32_t>(d));
    linkage.run(output);
    return 0;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const NotANumber&) {
    return 5;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}

}  // namespace VoxLattice
