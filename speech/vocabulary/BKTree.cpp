/*
 * Builds a BK-tree over the lower-cased texts of vocabulary terms and searches it. Each child is
 * filed under its edit distance from its parent. Search uses the triangle inequality: with query
 * distance d at a node, only children filed within [d - max, d + max] can hold matches, so other
 * subtrees are skipped.
 */
#include "speech/vocabulary/BKTree.h"

#include <algorithm>

#include "speech/vocabulary/StringUtils.h"
#include "speech/vocabulary/UnicodeText.h"

namespace VoxLattice {

// Every term is counted, duplicates too; an equal key sits at distance 0 and chains below its
// twin.
BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(terms.size()) {
  // Inserting one by one gives the same tree as bucketing by distance from each node.
  for (const auto& term : terms) {
    auto node = std::make_unique<Node>(Node{term, term.textLowercased(), {}});
    if (!root_) {
      root_ = std::move(node);
      continue;
    }
    Node* at = root_.get();
    for (;;) {
      // Walks down the edge labelled with this distance until that slot is free.
      const int distance = StringUtils::levenshteinDistance(node->normalizedText, at->normalizedText);
      auto& child = at->children[distance];
      if (!child) {
        child = std::move(node);
        break;
      }
      at = child.get();
    }
  }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
  std::vector<SearchResult> results;
  // A negative limit returns nothing.
  if (!root_ || maxDistance < 0) return results;
  const std::string key = unicode::lowercased(query);
  // An explicit stack, depth-first, so the root's result comes first.
  std::vector<const Node*> stack{root_.get()};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    const int d = StringUtils::levenshteinDistance(key, node->normalizedText);
    if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
    // Children filed outside [d - max, d + max] cannot be within max of the query.
    const int low = std::max(0, d - maxDistance);
    const int high = d + maxDistance;
    for (auto it = node->children.lower_bound(low); it != node->children.end() && it->first <= high; ++it) {
      stack.push_back(it->second.get());
    }
  }
  return results;
}

}  // namespace VoxLattice
