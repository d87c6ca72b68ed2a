#pragma once
// Cleans one text chunk for the Supertonic-3 models and turns it into a fixed-length
// sequence of character ids with its mask.
//
//   Supertonic3UnicodeProcessor::preprocess("Hello world", "en");  // "<en>Hello world.</en>"
//   Supertonic3UnicodeProcessor processor(indexer);  // from "unicode_indexer.json"
//   auto encoded = processor.encode({"Hello"}, {"en"});
//   encoded.ids[0];   // 128 ids: table[scalar] for each scalar, then 0
//   encoded.mask[0];  // one row of 128 floats: 1.0 under the characters, 0.0 after

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VoxLattice {

class Supertonic3UnicodeProcessor {
 public:
  struct Encoded {
    std::vector<std::vector<std::int64_t>> ids;         // per text: textTFixed ids
    std::vector<std::vector<std::vector<float>>> mask;  // per text: one row of textTFixed
  };

  // indexer[v] is the id of the scalar with value v; scalars past its end get -1.
  explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer);

  // NFKD, emoji removed, dashes, quotes and brackets simplified, "@" spelt out, blanks
  // before punctuation removed, white space collapsed and trimmed, a closing "." added
  // when the text does not end in a closing mark; then "<lang>" + text + "</lang>".
  // Never fails.
  static std::string preprocess(std::string_view text, std::string_view lang);

  // texts and languages of equal length. Throws Supertonic3Error::unsupportedLanguage
  // for the first code outside the available languages (exact comparison). Only the
  // first textTFixed scalars of each processed text are encoded.
  Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;

  // One row of maxLen floats per length: 1.0 below min(length, maxLen), else 0.0.
  // Negative lengths are a caller error (asserted; they give rows of zeros).
  static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths,
                                                           std::int64_t maxLen);

  const std::vector<std::int64_t>& indexer() const { return indexer_; }

 private:
  std::vector<std::int64_t> indexer_;
};

}  // namespace VoxLattice
