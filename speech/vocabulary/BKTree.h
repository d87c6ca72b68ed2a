#pragma once
// A Burkhard-Keller tree of vocabulary terms keyed by the edit distance of their
// lower-cased texts: finds every term within a small distance of a word without
// comparing against every term. Aliases are not indexed.
//
//   BKTree tree(terms);
//   for (auto& hit : tree.search("corvalen", 2)) hit.term.text();

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/vocabulary/CustomVocabularyTerm.h"

namespace VoxLattice {

class BKTree {
 public:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;                     // term.textLowercased()
    std::map<int, std::unique_ptr<Node>> children;  // by distance from normalizedText
  };
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    int distance;
  };

  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every term whose key lies within maxDistance of the lower-cased query; the root's
  // result first, the rest in no fixed order.
  std::vector<SearchResult> search(std::string_view query, int maxDistance) const;

  bool isEmpty() const { return root_ == nullptr; }
  size_t count() const { return termCount_; }

 private:
  std::unique_ptr<Node> root_;
  size_t termCount_;
};

}  // namespace VoxLattice
